// Time of one simulation pass (tick_all) over synthetic plants of plant-wide nodes.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::cycle_bench {
namespace {

// `n` nodes, alternating General (PC input and two frozen inputs) and Other (supply handshake
// and status inputs), each on signals of its own within the exchanged range, plus a pair of
// gates sharing one switch every 10 nodes.
Structure synthetic_plant(int n) {
  Structure s;
  for (int i = 0; i < n; ++i) {
    int base = (i * 4) % 900;
    if (i % 2 == 0) {
      s.set("General" + std::to_string(i),
            Map{{"_type", "General"},
                {"sig_pc", di_name(base)},
                {"sig_no_pc", di_name(base + 1)},
                {"sigs_freeze", List{"!" + di_name(base + 2), di_name(base + 3)}}});
    } else {
      s.set("Other" + std::to_string(i),
            Map{{"_type", "Other"},
                {"sig_agg_req", do_name(base)},
                {"sig_agg_on", di_name(base)},
                {"sig_cem_req", do_name(base + 1)},
                {"sig_cem_on", di_name(base + 1)},
                {"sig_freepath", di_name(base + 2)},
                {"sig_cnv_fuse_ok", di_name(base + 3)}});
    }
  }
  return s;
}

void BM_TickAll(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  NodeMap objs = make_objs(synthetic_plant(static_cast<int>(state.range(0))), class_table());
  SignalMemory mem;
  double t = 0;
  for (auto _ : state) {
    t += 0.01;
    tick_all(objs, t, 0.01, mem);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TickAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::cycle_bench
