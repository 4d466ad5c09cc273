// Passes over a plant of silos, flow silos and SBM bins: 250 dosing lines of four nodes each
// (a cement silo with fast dosing and a limited supply, an aggregate silo with two gates, both
// pouring into an SBM bin under a speed command, and a water flow silo), every line ending in
// the plant's final sink. Reports the time per pass and per node, and per node by class.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_plants.h"
#include "by_class.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::silo_bench {
namespace {

constexpr int kLines = 250;

Structure dosing_plant() {
  Structure s;
  for (int i = 0; i < kLines; ++i) {
    std::string n = std::to_string(i);
    std::string sbm = "SBM" + n;
    s.set("CementSilo" + n, Map{{"_type", "Silo"},
                                {"sig_open", do_name(i % 100)},
                                {"sig_fast", do_name(100 + i % 20)},
                                {"sig_is_open", di_name(i % 128)},
                                {"sig_is_closed", di_name(128 + i % 128)},
                                {"sig_level", ai_name(i % 64)},
                                {"amount", 1e9},
                                {"sink", sbm}});
    s.set("AggregateSilo" + n, Map{{"_type", "Silo"},
                                   {"sig_open", do_name(i % 100)},
                                   {"sig_open_b", do_name(120 + i % 8)},
                                   {"sig_is_closed", di_name(300 + i)},
                                   {"sink", sbm}});
    s.set(sbm, Map{{"_type", "SBMBin"},
                   {"sig_rotary_enable", do_name(i % 100)},
                   {"sig_rotary_speed", ao_name(i % 64)},
                   {"level_max", 2000},
                   {"sink", "Final"}});
    s.set("WaterFlow" + n, Map{{"_type", "FlowSilo"},
                               {"sig_open", do_name(i % 100)},
                               {"sig_flow_out", ao_name(i % 64)},
                               {"sig_is_open", di_name(600 + i)},
                               {"sink", "Final"}});
  }
  s.set("Final", Map{{"_type", "Final"}});
  return s;
}

void commands(SignalMemory& mem) {
  for (int i = 0; i < 128; ++i) mem.set(do_name(i), i % 3 ? 1 : 0);
  for (int i = 0; i < 64; ++i) mem.set(ao_name(i), 1024 + 48 * i);
}

void BM_SiloPlantPass(benchmark::State& state) {
  NodeMap objs = make_objs(dosing_plant(), class_table());
  SignalMemory mem;
  commands(mem);
  double t = 0;
  for (auto _ : state) {
    t += 0.01;
    tick_all(objs, t, 0.01, mem);
  }
  state.counters["nodes"] = static_cast<double>(objs.size());
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(objs.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SiloPlantPass)->Unit(benchmark::kMicrosecond);

// One class's tick alone, over all of its nodes in the plant, per node.
void BM_SiloTickByClass(benchmark::State& state, std::string_view type) {
  NodeMap objs = make_objs(dosing_plant(), class_table());
  SignalMemory mem;
  commands(mem);
  std::vector<Node*> nodes;
  for (const auto& n : objs)
    if (n->type_name() == type) nodes.push_back(n.get());
  double t = 0;
  for (auto _ : state) {
    t += 0.01;
    for (Node* n : nodes) benchmark::DoNotOptimize(n->tick(objs, t, 0.01, mem));
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(nodes.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_SiloTickByClass, Silo, "Silo")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SiloTickByClass, FlowSilo, "FlowSilo")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SiloTickByClass, SBMBin, "SBMBin")->Unit(benchmark::kMicrosecond);

// The storage plant (silos into bins on scales, water meters) with every output of the
// controller on, split by class.
void BM_StoragePlantByClass(benchmark::State& state) {
  NodeMap objs = make_objs(bench_plants::storage_plant(), class_table());
  SignalMemory mem;
  for (int i = 0; i < 128; ++i) mem.set(do_name(i), 1);
  double t = 0;
  for (int i = 0; i < 100; ++i) tick_all(objs, t += 0.01, 0.01, mem);
  bench::tick_by_class(state, objs, mem, t);
}
BENCHMARK(BM_StoragePlantByClass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::silo_bench
