// The mixing end of a derived plant: mixers, skip lifts, belt conveyers, aggregate reservoirs
// and the sinks of reservoirs and conveyers.
#include <spdlog/spdlog.h>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/derive.h"
#include "zeblib/derive/derive_internal.h"

namespace zeb {

using derive::ai;
using derive::di;
using derive::dout;
using derive::int_or_null;

namespace {

// (coefficient, offset) of an analog input, both null when it is unassigned.
std::pair<Value, Value> calibration(const ZebConfigParser& settings, const Value& sig) {
  // An unassigned input has no name to look up, so it must be turned away before as_str.
  if (sig.is_null()) return {Value(), Value()};
  // The lookup gives the offset first, while this function returns the coefficient first. Callers
  // unpack in the returned order, so swapping either side would exchange the two figures.
  auto [offset, coefficient] = get_ai_offset_coeff(settings, sig.as_str());
  return {Value(coefficient), Value(static_cast<long long>(offset))};
}

}  // namespace

// Builds Mixer1 to Mixer<n> from signals whose names carry the mixer's number. Unassigned signals
// stay in the node as null, so the keys are the same for each mixer. The volume is not set here,
// and derivation_gaps reports a mixer that still has none at the end.
void add_mixers(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  // A count beyond kMaxCount throws before the loop, so no mixer has been added by then.
  const int64_t n = derive::bounded_count(base, "Structure", "Mixers");
  spdlog::debug("creating {} mixers", n);
  for (int64_t i = 1; i <= n; ++i) {
    // The mixers read [General] as a section, so a plant with a mixer needs one.
    const auto general = base["General"];
    // Holds only the assigned inputs, the half-open one before the fully open one. It has two, one
    // or no entries, never a null.
    List is_open;
    for (const char* pattern : {"I_Mxr{}semi", "I_Mxr{}opened"}) {
      Value sig = di(base, fmt::format(fmt::runtime(pattern), i));
      if (!sig.is_null()) is_open.push_back(sig);
    }
    // The consistency and moisture inputs have no mixer number in their names, so all mixers share
    // the same two signals and calibrations.
    const Value consistency = ai(base, "Consistency");
    auto [consistency_coefficient, consistency_offset] = calibration(ctx.settings, consistency);
    const Value moisture = ai(base, "Moisture_Probe_Mixer");
    auto [moisture_coefficient, moisture_offset] = calibration(ctx.settings, moisture);
    stru.set(
        fmt::format("Mixer{}", i),
        Map{
            {"_type", "Mixer"},
            {"sig_start", dout(base, fmt::format("O_Mxr{}on", i))},
            {"sig_stop", dout(base, fmt::format("O_Mxr{}off", i))},
            {"sig_open", dout(base, fmt::format("O_Mxr{}open", i))},
            {"sig_close", dout(base, fmt::format("O_Mxr{}close", i))},
            {"sig_is_running", di(base, fmt::format("I_Mxr{}on", i))},
            {"sigs_is_open", std::move(is_open)},
            {"sig_is_closed", di(base, fmt::format("I_Mxr{}closed", i))},
            {"sig_is_cover_open", di(base, fmt::format("I_Mxr{}coverOpened", i))},
            {"sig_lubricate", dout(base, fmt::format("O_Mxr{}lubricating", i))},
            {"sig_consistency", consistency},
            {"consistency_coefficient", consistency_coefficient},
            {"consistency_offset", consistency_offset},
            {"sig_moisture", moisture},
            {"moisture_coefficient", moisture_coefficient},
            {"moisture_offset", moisture_offset},
            {"sink", "Final"},
            {"consistency_is_decimal", int_or_null(base, general.name(), "ConsistencyIsDecimal")},
            {"continuing_closing_of_bay",
             int_or_null(base, general.name(), "ContinuingClosingOfBay")},
        });
  }
}

// Builds the lifts, each pouring into Mixer1 whatever its own number. The scale is not set here:
// weigh_in_lifts hands a lift the scale of a bin without open output that pours into it.
void add_lifts(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  const int64_t n = derive::bounded_count(base, "Structure", "Lifts");
  spdlog::debug("creating {} lifts", n);
  for (int64_t i = 1; i <= n; ++i) {
    const auto general = base["General"];
    // One input supplies both senses of the contact, the plain one first. The order of the two
    // names therefore fixes the meaning, and exchanging them would invert the lift's reading of
    // the rope.
    auto [rope_loose, not_rope_loose] = sig_to_pos_and_neg(di(base, fmt::format("I_Lft{}rope", i)));
    // The zone switch reads the other way round: wired plain it says the door is not open.
    auto [not_door_open, door_open] = sig_to_pos_and_neg(di(base, fmt::format("I_Lft{}zoneOK", i)));
    // Same order as for the rope: the input as wired says the fuse is in order, its opposite that
    // it is not.
    auto [fuse_ok, not_fuse_ok] = sig_to_pos_and_neg(di(base, fmt::format("I_Lft{}fuseOK", i)));
    stru.set(fmt::format("Lift{}", i),
             Map{
                 {"_type", "Lift"},
                 {"sig_go_up", dout(base, fmt::format("O_Lft{}up", i))},
                 {"sig_go_down", dout(base, fmt::format("O_Lft{}down", i))},
                 {"sig_go_wait", dout(base, fmt::format("O_Lft{}wait", i))},
                 {"sig_is_down", di(base, fmt::format("I_Lft{}bottom", i))},
                 {"sig_is_waiting", di(base, fmt::format("I_Lft{}wait", i))},
                 {"sig_is_up", di(base, fmt::format("I_Lft{}top", i))},
                 {"sig_is_total", di(base, fmt::format("I_Lft{}total", i))},
                 {"sig_is_rope_loose", rope_loose},
                 {"sig_is_not_rope_loose", not_rope_loose},
                 {"sig_is_door_open", door_open},
                 {"sig_is_not_door_open", not_door_open},
                 {"sig_is_fuse_ok", fuse_ok},
                 {"sig_is_not_fuse_ok", not_fuse_ok},
                 {"wait_with_top", int_or_null(base, general.name(), "WaitWithTop")},
                 {"sink", "Mixer1"},
             });
  }
}

// Builds the conveyers without a sink, because where they pour depends on which lifts and
// reservoirs exist. set_reservoir_and_conveyer_sinks fills it in afterwards.
void add_conveyers(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  const int64_t n = derive::bounded_count(base, "Structure", "Conveyers");
  spdlog::debug("creating {} conveyers", n);
  for (int64_t i = 1; i <= n; ++i) {
    stru.set(fmt::format("Conveyer{}", i),
             Map{
                 {"_type", "Conveyer"},
                 {"sig_start", dout(base, fmt::format("O_Cnv{}AGGon", i))},
                 {"sig_stop", dout(base, fmt::format("O_Cnv{}AGGoff", i))},
                 {"sig_is_running", di(base, fmt::format("I_Cnv{}AGGon", i))},
                 {"sig_is_empty", di(base, fmt::format("I_Cnv{}AGGempty", i))},
                 // seconds of belt travel until the parameters give the real figure
                 {"length_sec", 5},
             });
  }
}

// Builds the reservoirs as nodes of type Bin, with no scale and, at first, no sink. Their keys do
// not contain "Bin", which is why replace_bins_by_flowmeters leaves them alone even when they lack
// an open output.
void add_reservoirs(Structure& stru, DeriveContext& ctx) {
  const ZebConfigParser& base = ctx.base;
  const int64_t n = derive::bounded_count(base, "Structure", "Reservoirs");
  spdlog::debug("creating {} reservoirs", n);
  for (int64_t i = 1; i <= n; ++i) {
    // A reservoir behaves as a dosing bin without a scale.
    stru.set(fmt::format("AggregateReservoir{}", i),
             Map{
                 {"_type", "Bin"},
                 {"sig_open", dout(base, fmt::format("O_Rsv{}AGGopen", i))},
                 {"sig_is_closed", di(base, fmt::format("I_Rsv{}AGGclosed", i))},
             });
  }
}

// Must run after the lifts, reservoirs and conveyers are in the structure: it looks for existing
// nodes and changes only those. A conveyer added later would be left without a sink.
void set_reservoir_and_conveyer_sinks(Structure& stru, DeriveContext&) {
  for (auto& [key, v] : stru) {
    // Reservoirs are known by their key, since their type is Bin like that of a dosing bin.
    if (key.find("Reservoir") == std::string::npos || !v.is_map()) continue;
    spdlog::debug("setting sink of {} to Mixer1", key);
    // Set without checking that Mixer1 exists; derivation_gaps reports the plant that has none.
    v.as_map().set("sink", "Mixer1");
  }
  // Aggregate goes up the lift when there is one, else into the reservoir, else the mixer.
  const char* target = stru.contains("Lift1")                 ? "Lift1"
                       : stru.contains("AggregateReservoir1") ? "AggregateReservoir1"
                                                              : "Mixer1";
  // All conveyers get the same target. With both Lift1 and AggregateReservoir1 present, each one
  // pours into Lift1; with neither, into Mixer1.
  for (auto& [key, v] : stru) {
    if (!v.is_map() || derive::type_of(v.as_map()) != "Conveyer") continue;
    spdlog::debug("setting sink of {} to {}", key, target);
    v.as_map().set("sink", target);
  }
}

}  // namespace zeb
