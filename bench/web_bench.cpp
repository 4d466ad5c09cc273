// The monitor's snapshot: building the event of every node as JSON, for plants of 100 and 1,000
// nodes made of every common equipment family.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/node_command.h"

namespace zeb::web_bench {
namespace {

// Groups of a silo pouring into a bin on a scale, plus plant-wide nodes; ticked a few times
// so the state maps hold running values.
Structure snapshot_plant(int nodes) {
  Structure s;
  s.set("Final", Map{{"_type", "Final"}});
  for (int g = 0; s.size() < static_cast<size_t>(nodes); ++g) {
    std::string n = std::to_string(g);
    int b = (g * 3) % 120;
    s.set("CementSilo" + n, Map{{"_type", "Silo"}, {"sig_open", do_name(b)},
                                {"sink", "CementBin" + n}, {"sig_is_closed", di_name(b)}});
    s.set("CementBin" + n, Map{{"_type", "Bin"}, {"sig_open", do_name(b + 1)},
                               {"sink", "Final"}, {"scale", "CementScale" + n}});
    s.set("CementScale" + n, Map{{"_type", "Scale"}, {"sig", ai_name(g % 64)}, {"range", 1000}});
  }
  return s;
}

void BM_SnapshotEvent(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  NodeMap objs = make_objs(snapshot_plant(static_cast<int>(state.range(0))), class_table());
  SignalMemory mem;
  for (int i = 1; i <= 10; ++i) tick_all(objs, i * 0.01, 0.01, mem);
  std::mutex mutex;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string event = snapshot_event(objs, mutex);
    bytes = event.size();
    benchmark::DoNotOptimize(event);
  }
  state.counters["nodes"] = static_cast<double>(objs.size());
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotEvent)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeb::web_bench
