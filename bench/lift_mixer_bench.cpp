// Time per simulation pass of a plant built from skip lifts, mixers and lifted mixers: 333
// lifts each tipping into its own mixer, 333 lifted mixers, all pouring into one Final (1,000
// nodes), every node with its full set of signals, motors running and gates open.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_plants.h"
#include "by_class.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::lift_mixer_bench {
namespace {

// Commands on, every vessel loaded, and five simulated seconds run: motors running.
void start(NodeMap& objs, SignalMemory& mem, double& t) {
  for (const char* on : {"IORSH_DO_001", "IORSH_DO_010", "IORSH_DO_012", "IORSH_DO_014",
                         "IORSH_DO_016", "IORSH_DO_017"})
    mem.set(on, 1);
  const Contents batch{{"Aggregate", 1e6}, {"Cement", 2e5}, {"Water", 1e5}};
  for (const auto& node : objs)
    if (node->name != "Final" && node->name != "simulator") node->add_contents(objs, batch, 0, 0);
  for (int i = 0; i < 500; ++i) tick_all(objs, t += 0.01, 0.01, mem);
}

void BM_LiftMixerPlantPass(benchmark::State& state) {
  NodeMap objs = make_objs(bench_plants::lift_mixer_plant(), class_table());
  SignalMemory mem;
  double t = 0;
  start(objs, mem, t);
  for (auto _ : state) tick_all(objs, t += 0.01, 0.01, mem);
  state.counters["nodes"] = double(objs.size());
}
BENCHMARK(BM_LiftMixerPlantPass)->Unit(benchmark::kMicrosecond);

void BM_LiftMixerByClass(benchmark::State& state) {
  NodeMap objs = make_objs(bench_plants::lift_mixer_plant(), class_table());
  SignalMemory mem;
  double t = 0;
  start(objs, mem, t);
  bench::tick_by_class(state, objs, mem, t);
}
BENCHMARK(BM_LiftMixerByClass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::lift_mixer_bench
