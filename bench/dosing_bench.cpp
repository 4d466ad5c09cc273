// A 1,000-node plant of dosing equipment: 125 circuits of a flushed funnel pouring into a
// weighing bin on a scale, the bin discharging through a flowmeter into a reservoir and on to
// the plant's end, with a moisture probe and a thermometer each. Measures one pass, and the
// time per node by class.
#include <benchmark/benchmark.h>

#include <string>

#include "by_class.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::dosing_bench {
namespace {

Structure plant(int circuits) {
  Structure s;
  for (int i = 0; i < circuits; ++i) {
    std::string n = std::to_string(i);
    auto di = [&](int k) { return di_name(k); };
    s.set("Funnel" + n, Map{{"_type", "Funnel"},
                            {"sig_open", "IORSH_DO_001"},
                            {"sig_flush", "IORSH_DO_002"},
                            {"sig_is_closed", di(1)},
                            {"sink", "CementBin" + n}});
    s.set("CementBin" + n, Map{{"_type", "Bin"},
                               {"sig_open", "IORSH_DO_003"},
                               {"sig_is_open", di(2)},
                               {"sig_is_closed", di(3)},
                               {"sink", "WaterMeter" + n},
                               {"scale", "CementScale" + n}});
    s.set("CementScale" + n, Map{{"_type", "Scale"},
                                 {"sig", ai_name(i % 64)},
                                 {"range", 1000},
                                 {"sig_tare", "IORSH_DO_004"},
                                 {"noise_sigma", 0.0001}});
    s.set("WaterMeter" + n, Map{{"_type", "Flowmeter"},
                                {"sink", "Reservoir" + n},
                                {"sig", ai_name(100 + i)},
                                {"sig_accum", ai_name(300 + i)},
                                {"sig_pulse", di(10)},
                                {"sig_reset", "IORSH_DO_999"}});
    s.set("Reservoir" + n, Map{{"_type", "Reservoir"},
                               {"sig_open", "IORSH_DO_005"},
                               {"sig_is_closed", di(4)},
                               {"sink", "End"}});
    s.set("Probe" + n,
          Map{{"_type", "MoistureProbe"}, {"sig", ai_name(500 + i)}, {"_randomize", 1}});
    s.set("Thermometer" + n,
          Map{{"_type", "Thermometer"}, {"sig", ai_name(700 + i)}, {"_randomize", 1}});
    s.set("Spare" + n, Map{{"_type", "Final"}});
  }
  s.set("End", Map{{"_type", "Final"}});
  return s;
}

void set_commands(SignalMemory& mem) {
  for (int k = 1; k <= 5; ++k) mem.set(do_name(k), k == 4 ? 0 : 1);
}

void BM_DosingPlantPass(benchmark::State& state) {
  NodeMap objs = make_objs(plant(125), class_table());
  SignalMemory mem;
  set_commands(mem);
  double t = 0;
  for (auto _ : state) {
    t += 0.01;
    tick_all(objs, t, 0.01, mem);
  }
  state.counters["nodes"] = static_cast<double>(objs.size());
  state.counters["ns_per_node"] = benchmark::Counter(
      static_cast<double>(objs.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DosingPlantPass)->Unit(benchmark::kMicrosecond);

// Ticks every node by itself, timing each, and reports nanoseconds per tick by class.
void BM_DosingPlantByClass(benchmark::State& state) {
  NodeMap objs = make_objs(plant(125), class_table());
  SignalMemory mem;
  set_commands(mem);
  double t = 0;
  bench::tick_by_class(state, objs, mem, t);
}
BENCHMARK(BM_DosingPlantByClass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::dosing_bench
