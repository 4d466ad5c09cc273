// What recording costs the simulation thread: one pass over the demo plant with and without
// the recorder looking at it afterwards (the writer thread compresses on the side); and what a
// save and a restore of the demo plant's state cost.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb::recorder_bench {
namespace {

// The demo plant, quiet (logging off), ready for passes.
struct Demo {
  Demo() { spdlog::set_level(spdlog::level::off); }
  // One pass as a controller at 100 Hz sees it: the first silo's gate command flips every 2 s.
  void pass() {
    t += 0.01;
    if (++n % 200 == 0) mem.set("IORSH_DO_000", (n / 200) % 2);
    tick_all(objs, t, 0.01, mem);
  }

  NodeMap objs =
      make_objs(structure_from_structure_hjson_pre(ZEB_EXAMPLES_DIR "/demo/structure.hjson"), class_table());
  SignalMemory mem;
  double t = 0;
  int64_t n = 0;
};

void BM_DemoPass(benchmark::State& state) {
  Demo demo;
  for (auto _ : state) demo.pass();
}
BENCHMARK(BM_DemoPass)->Unit(benchmark::kMicrosecond);

// The same pass as the program makes it: after a sleep to the next 10 ms beat, when the caches
// have gone cold. Only the pass is timed.
void BM_DemoPassAfterSleep(benchmark::State& state) {
  Demo demo;
  for (auto _ : state) {
    state.PauseTiming();
    ::usleep(10000);
    state.ResumeTiming();
    demo.pass();
  }
}
BENCHMARK(BM_DemoPassAfterSleep)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_DemoPassRecorded(benchmark::State& state) {
  Demo demo;
  const std::string fn = "/tmp/zeb-recorder-bench-" + std::to_string(::getpid()) + ".jsonl.xz";
  {
    Recorder rec(fn);
    for (auto _ : state) {
      demo.pass();
      rec.after_pass(demo.objs, demo.mem, demo.t, 0.01);
    }
    rec.finish();
    state.counters["dropped"] = static_cast<double>(rec.dropped());
  }
  std::remove(fn.c_str());
}
BENCHMARK(BM_DemoPassRecorded)->Unit(benchmark::kMicrosecond);

// The recorder's own part of a pass, without the ticking.
void BM_RecorderAfterPass(benchmark::State& state) {
  Demo demo;
  const std::string fn = "/tmp/zeb-recorder-bench2-" + std::to_string(::getpid()) + ".jsonl.xz";
  {
    RecorderOptions options;
    options.queue_capacity = 1 << 20;
    Recorder rec(fn, options);
    for (auto _ : state) {
      state.PauseTiming();
      demo.pass();
      state.ResumeTiming();
      rec.after_pass(demo.objs, demo.mem, demo.t, 0.01);
    }
    rec.finish();
  }
  std::remove(fn.c_str());
}
BENCHMARK(BM_RecorderAfterPass)->Unit(benchmark::kMicrosecond);

// The plant state of the demo plant mid-dosing (material in the bins, on the belt and in the
// mixer): taken as the monitor's command takes it, with its file text, and read back from that
// text and applied over a freshly read plant as --initial-state does.
Demo& mid_dosing_demo() {
  static Demo demo;
  static bool ready = false;
  if (!ready) {
    for (const char* out : {"IORSH_DO_000", "IORSH_DO_002", "IORSH_DO_004", "IORSH_DO_006",
                            "IORSH_DO_008", "IORSH_DO_010"})
      demo.mem.set(out, 1);
    for (int i = 0; i < 800; ++i) tick_all(demo.objs, demo.t += 0.01, 0.01, demo.mem);
    ready = true;
  }
  return demo;
}

void BM_PlantStateSave(benchmark::State& state) {
  Demo& demo = mid_dosing_demo();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = plant_state_text(capture_plant_state(demo.objs, demo.mem, demo.t));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlantStateSave)->Unit(benchmark::kMillisecond);

void BM_PlantStateRestore(benchmark::State& state) {
  Demo& demo = mid_dosing_demo();
  const std::string text = plant_state_text(capture_plant_state(demo.objs, demo.mem, demo.t));
  const Structure structure =
      structure_from_structure_hjson_pre(ZEB_EXAMPLES_DIR "/demo/structure.hjson");
  for (auto _ : state) {
    state.PauseTiming();
    NodeMap fresh = make_objs(structure, class_table());
    SignalMemory mem;
    state.ResumeTiming();
    apply_plant_state(fresh, mem, nullptr, parse_plant_state(text, "bench.json"), "bench.json",
                      demo.t);
    state.PauseTiming();
    fresh = NodeMap();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlantStateRestore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zeb::recorder_bench
