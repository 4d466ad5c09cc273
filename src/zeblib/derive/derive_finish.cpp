// The last steps of a derived plant: the parameters import, the weighing conveyer, the timing
// of the aggregate conveyer, the concrete chute and the additional-water line. They run after
// the import because they need imported values or must not receive parameters.
#include <spdlog/spdlog.h>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/comm.h"
#include "zeblib/derive/derive.h"
#include "zeblib/derive/derive_internal.h"

namespace zeb {

using derive::di;
using derive::dout;
using derive::node;
using derive::text_of;
using derive::type_of;

namespace {

// A parameter of the parameters map as a real; null when the entry or the parameter is absent
// or empty.
Value param_real(const Map& params, std::string_view node_key, std::string_view name) {
  // Null keeps a missing parameter apart from a real 0, a difference the callers need when they
  // report gaps.
  const Value* entry = params.find(node_key);
  if (entry == nullptr || !entry->is_map()) return Value();
  const Value* v = entry->as_map().find(name);
  if (v == nullptr || v->is_null()) return Value();
  return Value(v->as_real());
}

// "AggregateScale1" -> "Aggregate_Scale1": the parameters.ini section of a scale node.
std::string scale_section(const std::string& scale_key) {
  const size_t at = scale_key.find("Scale");
  return at == std::string::npos ? scale_key : scale_key.substr(0, at) + "_" + scale_key.substr(at);
}

}  // namespace

// The parameters are read into ctx.params, translated against the structure as it stands and
// merged over it. Only nodes present by now can take part, and ctx.params stays filled for the
// steps that follow. The lubrication interval comes last because it works on the merged structure.
// Since stru is assigned anew, node pointers taken before this call are no longer valid.
void import_parameters(Structure& stru, DeriveContext& ctx) {
  ctx.params = parameters_from_ini_f(ctx.parameters_ini_fn, ctx.silo_to_bin);
  const Structure imported = from_legacy_params(stru, ctx.params);
  stru = merge_deep(stru, imported);
  apply_lubrication_interval(stru);
}

// Replaces the bin by a conveyer under the same key, so nodes that pour into "AggregateBin1" keep
// a valid sink. It has to follow the import because it copies capacity and delays from the bin and
// reads ctx.params. An absent or zero option leaves the bin as it is.
void morph_weighing_conveyer(Structure& stru, DeriveContext& ctx) {
  if (ctx.base.getint("General", "WeighingConveyer", 0) == 0) return;
  const Map* bin = node(stru, "AggregateBin1");
  if (bin == nullptr) return;
  spdlog::debug("morphing AggregateBin1 to weighing conveyer");

  // The belt is as long as the farthest silo's travel time to its end.
  Value length = 0;
  // Silos of every class are looked at, and those without a travel time are skipped. Times of 3
  // and 8 give a length of 8.
  for (const auto& [key, v] : stru) {
    if (key.find("Silo") == std::string::npos || !v.is_map()) continue;
    const Value distance = v.as_map().get("time_distance_to_conveyer_end", Value());
    if (!distance.is_null() && distance > length) length = distance;
  }
  spdlog::debug("max time_distance_to_conveyer_end is {}", length.str());
  // The floor also covers a plant where no silo has a travel time: the length would be 0 and
  // becomes 5. The result holds only if the scale has no parameters, since those replace it
  // further down.
  if (length < Value(5)) {
    spdlog::debug("length_sec too small, overriding to 5");
    length = 5;
  }

  // The gate's signals take on belt meanings: open starts the belt, close stops it, and closed
  // tells that it is not running. The last two are set only when assigned, while the other keys
  // may hold null and are partly checked below.
  Map conveyer{
      {"_type", "Conveyer"},
      {"sink", bin->get("sink", Value())},
      {"scale", bin->get("scale", Value())},
      {"sig_start", bin->get("sig_open", Value())},
      {"length_sec", length},
      {"capacity", bin->get("capacity", Value())},
      {"filling_delay", bin->get("filling_delay", Value())},
      {"close_delay", bin->get("close_delay", Value())},
  };
  const Value close = bin->get("sig_close", Value());
  if (!close.is_null()) conveyer.set("sig_stop", close);
  const Value closed = bin->get("sig_is_closed", Value());
  if (!closed.is_null()) conveyer.set("sig_is_not_running", closed);
  // This replaces the map that `bin` points to, so everything needed from the bin has to be read
  // before this line; the conveyer is then looked up afresh.
  stru.set("AggregateBin1", std::move(conveyer));

  Map& morphed = *node(stru, "AggregateBin1");
  if (type_of(morphed) != "Conveyer") return;
  morphed.set("sig_fuse_malfunction", di(ctx.base, "I_WeighingCnvMalfunction"));
  const std::string scale = text_of(morphed, "scale");
  // The presence of a parameters entry for the scale is enough to switch to its timing. Both
  // values then replace the earlier ones even if they are missing, in which case they become null
  // and are reported.
  const bool timed_by_scale = !scale.empty() && ctx.params.contains(scale);
  if (timed_by_scale) {
    // The controller's emptying check runs 2 s longer than the belt takes to run empty.
    const Value check = param_real(ctx.params, scale, "Check_Duration_Emptying_Weighing_Conveyer");
    const Value delay = param_real(ctx.params, scale, "Delay_After_Stop_Of_Weighing_Conveyer");
    // A check duration of 12 gives a belt length of 10. A missing one stays null, so the gap below
    // is raised and no length is made up.
    morphed.set("length_sec", check.is_null() ? Value() : check - Value(2));
    morphed.set("filling_delay", delay);
    for (const auto& [name, v] : {std::pair{"Check_Duration_Emptying_Weighing_Conveyer", check},
                                  std::pair{"Delay_After_Stop_Of_Weighing_Conveyer", delay}}) {
      if (v.is_null()) {
        ctx.gaps.push_back(fmt::format(
            "AggregateBin1 is a weighing conveyer weighed on {} but [{}] of parameters.ini has "
            "no {}: set it there",
            scale, scale_section(scale), name));
      }
    }
  }
  const std::pair<const char*, const char*> bin_params[] = {
      {"capacity", "Capacity"}, {"filling_delay", "Filling_Delay"}, {"close_delay", "Close_Delay"}};
  for (const auto& [key, name] : bin_params) {
    // With a scale section the filling delay comes from there (reported above).
    if (timed_by_scale && std::string_view(key) == "filling_delay") continue;
    if (morphed.get(key, Value()).is_null()) {
      ctx.gaps.push_back(fmt::format(
          "AggregateBin1 is a weighing conveyer but has no {}: set {} in [Aggregate_Bin1] of "
          "parameters.ini",
          key, name));
    }
  }
  // Without scale timing the length is at least 5, so this concerns only a check duration of 2 or
  // less: 2 gives 0 and is reported. A null length is not a number and is skipped, having been
  // reported above.
  const Value len = morphed.get("length_sec", Value());
  if (len.is_number() && len <= Value(0)) {
    ctx.gaps.push_back(fmt::format(
        "AggregateBin1 is a weighing conveyer with a belt length of {} s, which is not above 0: "
        "raise Check_Duration_Emptying_Weighing_Conveyer in [{}] of parameters.ini above 2",
        len.str(), scale_section(scale)));
  }
}

// Reads both durations from ctx.params, so it must run after the import. The keys are set even
// when the parameter is missing. Only the belt length is required here; a null autostop_timeout
// records no gap.
void time_conveyer(Structure& stru, DeriveContext& ctx) {
  Map* conveyer = node(stru, "Conveyer1");
  if (conveyer == nullptr) return;
  conveyer->set("sig_fuse_malfunction", di(ctx.base, "I_CnvMalfunction"));
  const Value length = param_real(ctx.params, "Miscellaneous", "Conveyer_Empty_Duration");
  conveyer->set("length_sec", length);
  conveyer->set("autostop_timeout",
                param_real(ctx.params, "Miscellaneous", "Conveyer_Finish_Duration"));
  // Null is tested first so that the comparison sees a number only. The message distinguishes the
  // two cases: "now missing" for an absent entry, "now 0" or similar for one that is too small.
  if (length.is_null() || length <= Value(0)) {
    ctx.gaps.push_back(
        fmt::format("Conveyer1 needs a belt length above 0 s: set Conveyer_Empty_Duration in "
                    "[Miscellaneous] of parameters.ini (now {})",
                    length.is_null() ? std::string("missing") : length.str()));
  }
}

// Any one of the four signals is enough to create the chute; the others are stored as null. It is
// spliced into the path: if Mixer1 poured into X, then Mixer1 now pours into Chute1 and Chute1
// into X.
void add_chute(Structure& stru, DeriveContext& ctx) {
  const Value vibrator = dout(ctx.base, "O_ChuteOfConcreteVibration");
  const Value extend = dout(ctx.base, "O_ReductionOn");
  const Value unextend = dout(ctx.base, "O_ReductionOff");
  const Value is_extended = di(ctx.base, "I_ReductionOn");
  if (vibrator.is_null() && extend.is_null() && unextend.is_null() && is_extended.is_null()) {
    return;
  }
  spdlog::debug("creating chute of concrete and plugging it after Mixer1");
  Map* mixer = node(stru, "Mixer1");
  // The mixer's old sink is copied while this map is built, before the mixer is redirected below.
  // In the reverse order the chute would get itself as its sink. Without a Mixer1 the sink is
  // null.
  stru.set("Chute1", Map{
                         {"_type", "Chute"},
                         {"sig_vibrator", vibrator},
                         {"sig_extend", extend},
                         {"sig_unextend", unextend},
                         {"sig_is_extended", is_extended},
                         {"sink", mixer != nullptr ? mixer->get("sink", Value()) : Value()},
                     });
  // Setting Chute1 may have moved the structure's storage: look Mixer1 up again.
  mixer = node(stru, "Mixer1");
  if (mixer != nullptr) mixer->set("sink", "Chute1");
}

// The valve output decides whether the line exists; a pulse input alone creates nothing. With a
// meter the water runs from the silo through the flowmeter to Mixer1, without one from the silo
// directly to Mixer1.
void add_additional_water(Structure& stru, DeriveContext& ctx) {
  const Value valve = dout(ctx.base, "O_WTRadditional");
  if (valve.is_null()) return;
  spdlog::debug("additional water found");
  stru.set("WaterAdditionalSilo", Map{{"_type", "Silo"}, {"sig_open", valve}});
  const Value pulse = di(ctx.base, "I_WTRadditional");
  if (!pulse.is_null()) {
    spdlog::debug("adding flowmeter for additional water");
    // The pulse coefficient comes from settings.ini, looked up by the name of the pulse input, so
    // it is read only when that input is assigned.
    const double coefficient = get_counter_coeff(ctx.settings, pulse.as_str());
    stru.set("WaterAdditionalFlowmeter", Map{
                                             {"_type", "Flowmeter"},
                                             {"sink", "Mixer1"},
                                             {"sig_pulse", pulse},
                                             {"pulse_coefficient", coefficient},
                                         });
    // The silo is looked up only after the flowmeter has been added, since adding a node may move
    // the storage. The lookup cannot fail because the silo was set at the start of this function.
    node(stru, "WaterAdditionalSilo")->set("sink", "WaterAdditionalFlowmeter");
  } else {
    spdlog::debug("additional water has no meter");
    node(stru, "WaterAdditionalSilo")->set("sink", "Mixer1");
  }
}

}  // namespace zeb
