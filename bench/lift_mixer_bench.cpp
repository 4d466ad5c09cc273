// Time per simulation pass of a plant built from skip lifts, mixers and lifted mixers: 333
// lifts each tipping into its own mixer, 333 lifted mixers, all pouring into one Final (1,000
// nodes), every node with its full set of signals, motors running and gates open.
#include <benchmark/benchmark.h>

#include <string>

#include "zebsimulator/cycle.h"
#include "zebsimulator/registry.h"

namespace zeb::lift_mixer_bench {
namespace {

Map lift_keys() {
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

Map mixer_keys() {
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

Map with(Map base, const Map& more) {
  for (const auto& [k, v] : more) base.set(k, v);
  return base;
}

void BM_LiftMixerPlantPass(benchmark::State& state) {
  Structure s;
  s.set("Final", Map{{"_type", "Final"}});
  for (int i = 0; i < 333; ++i) {
    std::string n = std::to_string(i);
    s.set("Lift" + n, with(lift_keys(), {{"_type", "Lift"}, {"sink", "Mixer" + n}}));
    s.set("Mixer" + n, with(mixer_keys(), {{"_type", "Mixer"}, {"sink", "Final"}}));
    s.set("LiftedMixer" + n,
          with(with(lift_keys(), mixer_keys()), {{"_type", "LiftedMixer"}, {"sink", "Final"}}));
  }
  NodeMap objs = make_objs(s);
  SignalMemory mem;
  for (const char* on : {"IORSH_DO_001", "IORSH_DO_010", "IORSH_DO_012", "IORSH_DO_014",
                         "IORSH_DO_016", "IORSH_DO_017"})
    mem.set(on, 1);
  const Contents batch{{"Aggregate", 1e6}, {"Cement", 2e5}, {"Water", 1e5}};
  for (const auto& node : objs)
    if (node->name != "Final" && node->name != "simulator") node->add_contents(objs, batch, 0, 0);
  double t = 0;
  for (int i = 0; i < 500; ++i) tick_all(objs, t += 0.01, 0.01, mem);  // motors running
  for (auto _ : state) tick_all(objs, t += 0.01, 0.01, mem);
  state.counters["nodes"] = double(objs.size());
}
BENCHMARK(BM_LiftMixerPlantPass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::lift_mixer_bench
