// Plants of the bench programs, built as structures: the in-process benchmarks tick them, the
// program CPU bench writes them as structure documents and runs the simulator program on them.
// Every signal lies in the exchanged range where the plant is meant to be driven by a controller
// that switches every output on.
#pragma once

#include <string>

#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/value/value.h"

namespace zeb::bench_plants {

// Works on its own copy of `base`, so the caller's map is unchanged. The entries of `more` are set
// last, and callers rely on them winning over an equal key: with(belt(...), {{"_type", "Screw"}})
// makes a screw out of a belt.
inline Map with(Map base, const Map& more) {
  for (const auto& [k, v] : more) base.set(k, v);
  return base;
}

// Signals only; the caller adds "_type" and "sink". The names are fixed, so every lift built from
// this map hangs on the same four outputs and nine inputs. Neither its keys nor its signals occur
// in mixer_keys(), which lets a LiftedMixer take both maps without one overwriting the other.
inline Map lift_keys() {
  return {{"sig_go_up", "IORSH_DO_001"},
          {"sig_go_wait", "IORSH_DO_002"},
          {"sig_go_down", "IORSH_DO_003"},
          {"sig_unbrake", "IORSH_DO_004"},
          {"sig_is_down", "IORSH_DI_001"},
          {"sig_is_waiting", "IORSH_DI_002"},
          {"sig_is_in_empty_semi", "IORSH_DI_003"},
          {"sig_is_up", "IORSH_DI_004"},
          {"sig_is_total", "IORSH_DI_005"},
          {"sig_is_door_open", "IORSH_DI_006"},
          {"sig_is_not_door_open", "IORSH_DI_007"},
          {"sig_is_rope_loose", "IORSH_DI_008"},
          {"sig_fuse_malfunction", "IORSH_DI_009"}};
}

// Like lift_keys(), without "_type" and "sink", and with the same signals for every mixer. It uses
// outputs 010 to 018 and inputs 020 to 036, above those of the lift; a signal added to either map
// has to keep the two apart for the LiftedMixer nodes.
inline Map mixer_keys() {
  return {{"volume", 3},
          {"sig_start", "IORSH_DO_010"},
          {"sig_stop", "IORSH_DO_011"},
          {"sig_open", "IORSH_DO_012"},
          {"sig_close", "IORSH_DO_013"},
          {"sig_open_cont", "IORSH_DO_014"},
          {"sig_close_cont", "IORSH_DO_015"},
          {"cont_min_raw", 800},
          {"cont_max_raw", 8000},
          {"sig_lubricate", "IORSH_DO_016"},
          {"sig_hydraulics_enable", "IORSH_DO_017"},
          {"sig_dedusting_fan_enable", "IORSH_DO_018"},
          {"sigs_is_open", List{"IORSH_DI_020", "IORSH_DI_021"}},
          {"sig_is_closed", "IORSH_DI_022"},
          {"sig_ai_cont", "IORSH_AI_01"},
          {"sig_is_closed_cont", "IORSH_DI_023"},
          {"sig_is_running", "IORSH_DI_024"},
          {"sig_rotation_ok", "IORSH_DI_025"},
          {"sig_rotation_not_ok", "IORSH_DI_026"},
          {"sig_is_cover_open", "IORSH_DI_027"},
          {"sig_is_cover_closed", "IORSH_DI_028"},
          {"sig_safety_on", "IORSH_DI_029"},
          {"sig_is_motor_switch_off", "IORSH_DI_030"},
          {"sig_consistency", "IORSH_AI_02"},
          {"sig_moisture", "IORSH_AI_03"},
          {"sig_level", "IORSH_AI_04"},
          {"sig_hydraulics_is_running", "IORSH_DI_031"},
          {"sig_dedusting_fan_is_running", "IORSH_DI_032"},
          {"sig_is_lubricating", "IORSH_DI_033"},
          {"sig_is_lubricating_pulse", "IORSH_DI_034"},
          {"sig_lubrication_malfunction", "IORSH_DI_035"},
          {"sig_is_lubricant_level_low", "IORSH_DI_036"}};
}

// 333 skip lifts each tipping into its own mixer, 333 lifted mixers, all pouring into one
// Final (1,000 nodes), every node with its full set of signals.
inline Structure lift_mixer_plant() {
  Structure s;
  // Sinks are plain names at this stage, so the order of the set calls does not have to follow the
  // material: each lift below names a mixer that is set after it.
  s.set("Final", Map{{"_type", "Final"}});
  for (int i = 0; i < 333; ++i) {
    std::string n = std::to_string(i);
    s.set("Lift" + n, with(lift_keys(), {{"_type", "Lift"}, {"sink", "Mixer" + n}}));
    s.set("Mixer" + n, with(mixer_keys(), {{"_type", "Mixer"}, {"sink", "Final"}}));
    // Takes the signals of both maps in one node and pours straight into Final, so it needs no
    // partner node as the Lift and Mixer pair does.
    s.set("LiftedMixer" + n,
          with(with(lift_keys(), mixer_keys()), {{"_type", "LiftedMixer"}, {"sink", "Final"}}));
  }
  return s;
}

// A belt conveyer of `length_sec` into `sink`, started by "IORSH_DO_001", with inputs of its
// own (by `n`).
inline Map belt(double length, const std::string& sink, int n) {
  // The numbers of the inputs run from 100 to 899 and wrap round: n = 799 gives 899, 100 and 101.
  // `n` must not be negative, since % keeps its sign and the number would fall below 100. The
  // start output is the same for every belt, so one switch sets them all going.
  return {{"_type", "Conveyer"},
          {"length_sec", length},
          {"sink", sink},
          {"sig_start", "IORSH_DO_001"},
          {"sig_is_running", di_name(100 + n % 800)},
          {"sig_rotation_ok", di_name(100 + (n + 1) % 800)},
          {"sig_speed_in", ai_name(100 + n % 800)},
          {"sig_is_empty", di_name(100 + (n + 2) % 800)}};
}

// 100 groups of 10 nodes: a source (`source` under the key `source_prefix` + number) pours
// onto two belts in a row, a screw, a cart that empties through a chute into a final sink; a
// third belt runs into an inert conveyer; a compressor.
inline Structure transport_plant(const std::string& source_prefix, const Map& source) {
  Structure s;
  for (int g = 0; g < 100; ++g) {
    const std::string n = std::to_string(g);
    // `source` brings its own "_type" and signals, and only the sink is added, so the 100 sources
    // differ in nothing but name and target. The prefix must differ from the ones used below,
    // because nodes are told apart by name alone.
    s.set(source_prefix + n, with(source, {{"sink", "BeltA" + n}}));
    // Each group takes the numbers g * 3 to g * 3 + 3; the largest is 99 * 3 + 3 = 300, so the
    // wrap at 800 in belt() is not reached here.
    s.set("BeltA" + n, belt(30, "BeltB" + n, g * 3));
    s.set("BeltB" + n, belt(20, "Screw" + n, g * 3 + 1));
    Map screw = belt(10, "Cart" + n, g * 3 + 2);
    // A screw takes the same keys as a belt, so only the type set by belt() is replaced.
    screw.set("_type", "Screw");
    s.set("Screw" + n, screw);
    // The empty Value() holds the first place in sigs_go_to_position, so that "IORSH_DO_010" stays
    // second, in line with "IORSH_DI_011" in sigs_position. Leaving it out would move the output
    // to the first position.
    s.set("Cart" + n, Map{{"_type", "Cart"},
                          {"sink", "Chute" + n},
                          {"pos_home", 0},
                          {"sigs_position", List{"IORSH_DI_010", "IORSH_DI_011"}},
                          {"sigs_go_to_position", List{Value(), "IORSH_DO_010"}},
                          {"sig_is_open", "IORSH_DI_012"},
                          {"sig_is_closed", "IORSH_DI_013"}});
    s.set("Chute" + n, Map{{"_type", "Chute"},
                           {"sink", "Truck" + n},
                           {"sig_extend", "IORSH_DO_020"},
                           {"sig_unextend", "IORSH_DO_021"},
                           {"sig_is_extended", "IORSH_DI_020"}});
    s.set("Truck" + n, Map{{"_type", "Final"}});
    // A branch of its own: no node of the group names BeltC as its sink, so it runs without being
    // fed by the source.
    s.set("BeltC" + n, belt(15, "Store" + n, g * 3 + 3));
    s.set("Store" + n, Map{{"_type", "Conveyer3"}});
    // Linked to no other node; it adds only its own tick and signals to the pass.
    s.set("Compressor" + n, Map{{"_type", "Compressor"},
                                {"sig_start", "IORSH_DO_030"},
                                {"sig_is_powered", "IORSH_DI_030"},
                                {"sig_is_pressure_ok", "IORSH_DI_031"}});
  }
  return s;
}

// 250 weighing lines of four nodes (silo -> bin on a scale -> Final; a water meter) and the
// Final: 1,001 nodes, material flowing while the controller holds the gates open.
inline Structure storage_plant() {
  Structure s;
  for (int i = 0; i < 250; ++i) {
    const std::string n = std::to_string(i);
    s.set("AggregateSilo" + n, Map{{"_type", "Silo"},
                                   {"sig_open", do_name(i % 100)},
                                   {"sig_is_open", di_name(i % 128)},
                                   {"sig_level", ai_name(i % 64)},
                                   {"amount", 1e9},
                                   {"sink", "AggregateBin" + n}});
    // The scale is tied in through "scale", not through a sink: material goes from the bin to
    // Final, and the scale node is no stop on that way. The inputs run from 128 to 377 for open
    // and from 400 to 649 for closed, apart from each other and from the silos' 0 to 127.
    s.set("AggregateBin" + n, Map{{"_type", "Bin"},
                                  {"sig_open", do_name(100 + i % 28)},
                                  {"sig_is_open", di_name(128 + i)},
                                  {"sig_is_closed", di_name(400 + i)},
                                  {"sink", "Final"},
                                  {"scale", "AggregateScale" + n}});
    s.set("AggregateScale" + n,
          Map{{"_type", "Scale"}, {"sig", ai_name(100 + i)}, {"range", 2000}});
    // Nothing pours into the meter; it stands beside the weighing line. Its pulse inputs, 700 to
    // 949, lie above those of the bins, and its reset output is none of the numbers 0 to 127 that
    // open the gates.
    s.set("WaterMeter" + n, Map{{"_type", "Flowmeter"},
                                {"sink", "Final"},
                                {"sig", ai_name(400 + i)},
                                {"sig_pulse", di_name(700 + i)},
                                {"sig_reset", "IORSH_DO_999"}});
  }
  s.set("Final", Map{{"_type", "Final"}});
  return s;
}

// 8 groups of one node of each of the 23 classes (184 nodes), wired the way a plant is: silos
// into bins on scales, a lift into a mixer, belts, a cart and a chute, meters and probes.
inline Structure every_class_plant() {
  Structure s;
  for (int g = 0; g < 8; ++g) {
    const std::string n = std::to_string(g);
    // Groups lie ten apart and use at most d + 8, so they do not share these inputs: group 0 has
    // 40 to 48, group 7 has 110 to 118. The start at 40 stays above the inputs up to 036 that
    // lift_keys() and mixer_keys() name. A node that needs more than one further input would reach
    // into the next group.
    const int d = 40 + g * 10;  // digital inputs of this group
    s.set("General" + n, Map{{"_type", "General"}, {"sig_pc", di_name(d)}});
    s.set("Other" + n, Map{{"_type", "Other"},
                           {"sig_agg_req", "IORSH_DO_100"},
                           {"sig_agg_on", di_name(d + 1)}});
    s.set("Horn" + n, Map{{"_type", "Horn"}, {"sig_out", "IORSH_DO_110"}});
    s.set("Semaphore" + n, Map{{"_type", "Semaphore"},
                               {"sig_green", "IORSH_DO_111"},
                               {"sig_red", "IORSH_DO_112"}});
    // Start of the longest chain of the group: silo, bin, belt, screw, lift, mixer, cart, chute,
    // Final. The bin is weighed by the scale on the side.
    s.set("AggregateSilo" + n, Map{{"_type", "Silo"},
                                   {"sig_open", "IORSH_DO_020"},
                                   {"sig_is_open", di_name(d + 2)},
                                   {"amount", 1e9},
                                   {"sink", "AggregateBin" + n}});
    s.set("AggregateBin" + n, Map{{"_type", "Bin"},
                                  {"sig_open", "IORSH_DO_021"},
                                  {"sig_is_closed", di_name(d + 3)},
                                  {"sink", "Belt" + n},
                                  {"scale", "AggregateScale" + n}});
    // Scales, water meters, moisture probes and thermometers take analog numbers from 0, 10, 20
    // and 30 on, one per group, so these four ranges stay apart for up to ten groups.
    s.set("AggregateScale" + n,
          Map{{"_type", "Scale"}, {"sig", ai_name(g)}, {"range", 2000}});
    s.set("Belt" + n, belt(20, "Screw" + n, g));
    // 400 + g puts the screw's inputs at 500 and up, away from those of the belts, which start at
    // 100. Belt and screw start on "IORSH_DO_001", which is also sig_go_up of the lifts, so one
    // output drives all three.
    s.set("Screw" + n, with(belt(5, "Lift" + n, 400 + g), {{"_type", "Screw"}}));
    s.set("Lift" + n, with(lift_keys(), {{"_type", "Lift"}, {"sink", "Mixer" + n}}));
    s.set("Mixer" + n, with(mixer_keys(), {{"_type", "Mixer"}, {"sink", "Cart" + n}}));
    s.set("Cart" + n, Map{{"_type", "Cart"},
                          {"sink", "Chute" + n},
                          {"pos_home", 0},
                          {"sigs_position", List{"IORSH_DI_010", "IORSH_DI_011"}},
                          {"sigs_go_to_position", List{Value(), "IORSH_DO_030"}}});
    s.set("Chute" + n, Map{{"_type", "Chute"},
                           {"sink", "Final" + n},
                           {"sig_extend", "IORSH_DO_031"},
                           {"sig_is_extended", di_name(d + 4)}});
    // Each group has its own Final, where the chains from the aggregate silo, the water silo and
    // the cement bin end.
    s.set("Final" + n, Map{{"_type", "Final"}});
    // Second chain: water silo, meter, reservoir, Final.
    s.set("WaterSilo" + n, Map{{"_type", "FlowSilo"},
                               {"sig_open", "IORSH_DO_032"},
                               {"sig_flow_out", "IORSH_AO_01"},
                               {"sink", "WaterMeter" + n}});
    s.set("WaterMeter" + n, Map{{"_type", "Flowmeter"},
                                {"sink", "Reservoir" + n},
                                {"sig", ai_name(10 + g)},
                                {"sig_pulse", di_name(d + 5)},
                                {"sig_reset", "IORSH_DO_999"}});
    s.set("Reservoir" + n, Map{{"_type", "Reservoir"},
                               {"sig_open", "IORSH_DO_033"},
                               {"sig_is_closed", di_name(d + 6)},
                               {"sink", "Final" + n}});
    // Third chain: cement bin, funnel, lifted mixer, Final. The lifted mixer carries the same
    // signals as the group's Lift and Mixer, so it is switched together with them.
    s.set("CementSBM" + n, Map{{"_type", "SBMBin"},
                               {"sig_rotary_enable", "IORSH_DO_034"},
                               {"sig_rotary_speed", "IORSH_AO_02"},
                               {"level_max", 2000},
                               {"sink", "Funnel" + n}});
    s.set("Funnel" + n, Map{{"_type", "Funnel"},
                            {"sig_open", "IORSH_DO_035"},
                            {"sig_is_closed", di_name(d + 7)},
                            {"sink", "LiftedMixer" + n}});
    s.set("LiftedMixer" + n, with(with(lift_keys(), mixer_keys()),
                                  {{"_type", "LiftedMixer"}, {"sink", "Final" + n}}));
    s.set("Store" + n, Map{{"_type", "Conveyer3"}});
    s.set("Compressor" + n, Map{{"_type", "Compressor"},
                                {"sig_start", "IORSH_DO_036"},
                                {"sig_is_powered", di_name(d + 8)}});
    s.set("Probe" + n,
          Map{{"_type", "MoistureProbe"}, {"sig", ai_name(20 + g)}, {"_randomize", 1}});
    s.set("Thermometer" + n,
          Map{{"_type", "Thermometer"}, {"sig", ai_name(30 + g)}, {"_randomize", 1}});
  }
  return s;
}

}  // namespace zeb::bench_plants
