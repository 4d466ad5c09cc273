// The derivation procedure and the plant-wide nodes and sensors.
#include "zeblib/derive/derive.h"

#include <spdlog/spdlog.h>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/derive_internal.h"
#include "zeblib/value/errors.h"

namespace zeb {

using derive::ai;
using derive::di;
using derive::dout;

// Only base.ini and settings.ini are opened here, both read as cp1250. parameters.ini travels as a
// file name until import_parameters reads it. The returned plant takes over the structure and the
// gaps, while the rest of the context ends with this call.
DerivedPlant derive_plant(const std::string& base_ini_fn, const std::string& parameters_ini_fn,
                          const std::string& settings_ini_fn) {
  const ZebConfigParser base(base_ini_fn, "cp1250");
  const ZebConfigParser settings(settings_ini_fn, "cp1250");
  // The context refers to the two parsers above instead of owning them, so it must not outlive
  // this function. The two empty members are the parameters map and the gap list, which the steps
  // fill.
  DeriveContext ctx{base, settings, parameters_ini_fn, load_silo_to_bin_mapping(base_ini_fn),
                    {},   {}};
  Structure stru;

  // The order matters because steps look up nodes and keys left by earlier ones. Outlets need the
  // silos and bins, set_bin_sinks tests for Conveyer1 and Lift1, and the weighing conveyer and
  // Conveyer1 read ctx.params, which is empty before import_parameters. add_chute takes over the
  // sink that Mixer1 has at that point.
  add_plant_wide_nodes(stru, ctx);
  add_mixers(stru, ctx);
  add_lifts(stru, ctx);
  add_conveyers(stru, ctx);
  add_reservoirs(stru, ctx);
  add_horn_and_semaphore(stru, ctx);
  add_moisture_probes(stru, ctx);
  add_thermometers(stru, ctx);
  add_scales_bins_silos(stru, ctx);
  add_outlets_and_bin_signals(stru, ctx);
  set_reservoir_and_conveyer_sinks(stru, ctx);
  set_bin_sinks(stru, ctx);
  weigh_in_lifts(stru, ctx);
  replace_bins_by_flowmeters(stru, ctx);
  import_parameters(stru, ctx);
  morph_weighing_conveyer(stru, ctx);
  time_conveyer(stru, ctx);
  add_chute(stru, ctx);
  add_additional_water(stru, ctx);

  return DerivedPlant{std::move(stru), std::move(ctx.gaps)};
}

Structure structure_from_base_ini_pre(const std::string& base_ini_fn,
                                      const std::string& parameters_ini_fn,
                                      const std::string& settings_ini_fn) {
  return derive_plant(base_ini_fn, parameters_ini_fn, settings_ini_fn).structure;
}

// Collects every gap into one message before throwing, so a single start shows the whole list and
// not just the first problem. With no gaps it returns without effect.
void check_derived_plant(const DerivedPlant& plant) {
  const std::vector<std::string> gaps = derivation_gaps(plant);
  if (gaps.empty()) return;
  std::string message = "the plant derived from base.ini cannot run (" +
                        std::to_string(gaps.size()) +
                        (gaps.size() == 1 ? " problem):" : " problems):");
  for (const std::string& gap : gaps) message += "\n  " + gap;
  throw StructureError(message);
}

// The nodes set here exist in every derived plant, whatever is wired. Apart from the free-path
// switch, an unassigned signal still gets its key, holding null.
void add_plant_wide_nodes(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  stru.set("General", Map{{"_type", "General"}, {"sig_pc", di(base, "I_PC")}});
  stru.set("Final", Map{{"_type", "Final"}});

  // The same input is offered under two keys according to its sense: a plainly wired one fills the
  // first value, an inverted one the second.
  auto [fuse_ok, fuse_not_ok] = sig_to_pos_and_neg(di(base, "I_CnvFuseOK"));
  Map other{
      {"_type", "Other"},
      {"sig_powering_off", di(base, "I_PoweringOff")},
      {"sig_agg_req", dout(base, "O_AggregateRequirement")},
      {"sig_agg_on", di(base, "I_AggregateOn")},
      {"sig_cem_req", dout(base, "O_CementRequirement")},
      {"sig_cem_on", di(base, "I_CementOn")},
      {"sig_other_malfunction", di(base, "I_OtherMalfunction")},
      {"sig_cnv_fuse_ok", fuse_ok},
      {"sig_cnv_fuse_not_ok", fuse_not_ok},
  };
  // The free-path switch appears only when wired, under the key of its sense.
  auto [freepath, freepath_inv] = sig_to_pos_and_neg(di(base, "I_FreePath"));
  if (!freepath.is_null()) other.set("sig_freepath", freepath);
  if (!freepath_inv.is_null()) other.set("sig_freepath_inv", freepath_inv);
  stru.set("Other", std::move(other));
}

// Both nodes hang on a single output each: without the assignment the node is left out altogether
// and no gap is recorded.
void add_horn_and_semaphore(Structure& stru, DeriveContext& ctx) {
  Value horn = dout(ctx.base, "O_Horn");
  if (!horn.is_null()) {
    spdlog::debug("creating horn");
    stru.set("TruckChangeHorn", Map{{"_type", "Horn"}, {"sig_out", horn}});
  }
  Value semaphore = dout(ctx.base, "O_Semaphore");
  if (!semaphore.is_null()) {
    spdlog::debug("creating semaphore");
    stru.set("Semaphore1", Map{{"_type", "Semaphore"}, {"sig_green", semaphore}});
  }
}

namespace {

// A sensor on an analog input with the input's calibration; an unassigned input leaves the
// sensor without signal and calibration (reported as a gap).
Map sensor(std::string_view type, const Value& sig, const ZebConfigParser& settings) {
  Value offset, coefficient;
  // The calibration is looked up by the signal's name, so there is nothing to look up for a null
  // signal; offset and coefficient then stay null together with it.
  if (!sig.is_null()) {
    auto [o, c] = get_ai_offset_coeff(settings, sig.as_str());
    offset = Value(static_cast<long long>(o));
    coefficient = c;
  }
  return Map{
      {"_type", std::string(type)}, {"sig", sig}, {"offset", offset}, {"coefficient", coefficient}};
}

}  // namespace

// The newer key names are tried first and the older Humidity ones second, separately for the count
// and for each probe, so a base.ini mixing both spellings still resolves. The node is called
// MoistureProbe<i> in either case.
void add_moisture_probes(Structure& stru, DeriveContext& ctx) {
  std::optional<int64_t> count = ctx.base.getint("Aggregate", "MoistureProbes", std::nullopt);
  const char* key = "MoistureProbes";
  if (!count) {
    spdlog::warn(
        "MoistureProbes not found, probably running old version of control. trying "
        "HumidityProbes");
    // Without a default this read is mandatory: when neither key exists, the reader's error ends
    // the derivation.
    count = ctx.base.getint("Aggregate", "HumidityProbes");
    // The key is remembered so that the bound check below is made for the entry that really
    // supplied the number.
    key = "HumidityProbes";
  }
  derive::bounded_count(ctx.base, "Aggregate", key, *count);
  spdlog::debug("creating {} moisture probes", *count);
  for (int64_t i = 1; i <= *count; ++i) {
    Value sig = ai(ctx.base, fmt::format("Moisture_Probe{}", i));
    if (sig.is_null()) {
      spdlog::warn(
          "Moisture_Probe{} not found, probably running old version of control. trying "
          "Humidity_Probe{}",
          i, i);
      sig = ai(ctx.base, fmt::format("Humidity_Probe{}", i));
    }
    if (sig.is_null()) {
      ctx.gaps.push_back(
          fmt::format("MoistureProbe{0} has no analog input: assign Moisture_Probe{0} in "
                      "[AnalogInput_Signals] of base.ini or lower [Aggregate] MoistureProbes",
                      i));
    }
    // The node is created even when no input was found, since the configured count promises it.
    // With a count of 2 and only Moisture_Probe1 assigned, MoistureProbe2 exists without a signal
    // and one gap is recorded.
    stru.set(fmt::format("MoistureProbe{}", i), sensor("MoistureProbe", sig, ctx.settings));
  }
}

// No count is configured for thermometers, so the assigned inputs alone decide. Numbers may have
// holes: inputs 1 and 3 give Thermometer1 and Thermometer3, and the absent 2 is not a gap.
void add_thermometers(Structure& stru, DeriveContext& ctx) {
  for (int i = 1; i <= 20; ++i) {
    Value sig = ai(ctx.base, fmt::format("Thermometer{}", i));
    if (sig.is_null()) continue;
    spdlog::debug("creating thermometer {}", i);
    stru.set(fmt::format("Thermometer{}", i), sensor("Thermometer", sig, ctx.settings));
  }
}

}  // namespace zeb
