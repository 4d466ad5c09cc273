// What a running scenario adds to a simulation pass: a 200-node plant ticked with and without a
// scenario of 10 watches and 10 triggers evaluated after the pass.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <chrono>
#include <string>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/scenario/engine.h"
#include "zebsimulator/scenario/loader.h"

namespace zeb::scenario_bench {
namespace {

constexpr int kLines = 50;  // of 4 nodes each: 200 nodes

// `kLines` cement lines: a silo pouring into a bin weighed on a scale, emptying into a final
// sink; every line on signals of its own.
Structure cement_lines() {
  Structure s;
  for (int i = 1; i <= kLines; ++i) {
    const std::string n = std::to_string(i);
    s.set("CementSilo" + n, Map{{"_type", "Silo"},
                                {"sig_open", do_name(i)},
                                {"sig_is_open", di_name(2 * i)},
                                {"sig_is_closed", di_name(2 * i + 1)},
                                {"sink", "CementBin" + n},
                                {"speed", 30}});
    s.set("CementBin" + n, Map{{"_type", "Bin"},
                               {"sig_open", do_name(100 + i)},
                               {"sig_is_closed", di_name(200 + i)},
                               {"sink", "Final" + n},
                               {"scale", "CementScale" + n}});
    s.set("CementScale" + n, Map{{"_type", "Scale"}, {"sig", ai_name(i)}, {"range", 500}});
    s.set("Final" + n, Map{{"_type", "Final"}});
  }
  return s;
}

// 10 watches and 10 triggers over node keys (info and state) and signals, none of which fails
// or fires, so every one is evaluated after every pass. With `spread` each condition reads
// nodes of its own (20 info maps per pass); without, they watch the lines 5 and 10, as a
// scenario about one part of the plant does.
std::string scenario_text(bool spread) {
  std::string watches, triggers;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(spread ? i * 5 : 5 + 5 * (i % 2));
    watches += "{always: \"CementScale" + n + ".amount < 1000 and CementSilo" + n +
               ".open <= 1\", message: \"line " + n + "\"}\n";
    triggers += "{when: \"" + di_name(200 + i * 5) + " == 0 && CementBin" + n +
                ".amount > 5000\", do: [{log: \"never\"}]}\n";
  }
  return "{\n name: bench\n timeout: 100000\n steps: [{wait: 100000}]\n watch: [\n" + watches +
         "]\n on: [\n" + triggers + "]\n}\n";
}

// CPU seconds this thread has used: unlike the wall clock it does not count the time other
// jobs of a busy machine take the core away.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration runs a block of passes alone and a block of passes each followed by the
// scenario, on the same plant; the difference of their CPU times is what the scenario adds.
void BM_ScenarioOverhead(benchmark::State& state) {
  constexpr int kBlock = 20;
  spdlog::set_level(spdlog::level::off);
  NodeMap objs = make_objs(cement_lines(), class_table());
  SignalMemory mem;
  double t = 0;
  tick_all(objs, t, 0.01, mem);
  Scenario scenario =
      load_scenario_text(scenario_text(state.range(0) == 1), "bench.hjson", objs, mem, false);
  ScenarioEngine engine(scenario, objs, mem, {});
  double alone = 0, with = 0;
  for (auto _ : state) {
    const double a = thread_cpu_seconds();
    for (int i = 0; i < kBlock; ++i) {
      t += 0.01;
      tick_all(objs, t, 0.01, mem);
    }
    const double b = thread_cpu_seconds();
    for (int i = 0; i < kBlock; ++i) {
      t += 0.01;
      tick_all(objs, t, 0.01, mem);
      engine.after_pass(objs, mem, t, 0.01);
    }
    const double c = thread_cpu_seconds();
    alone += b - a;
    with += c - b;
  }
  if (engine.done()) state.SkipWithError("the scenario ended");
  const double passes = static_cast<double>(state.iterations()) * kBlock;
  state.counters["pass_us"] = alone / passes * 1e6;
  state.counters["scenario_us"] = (with - alone) / passes * 1e6;
  state.counters["overhead_pct"] = 100.0 * (with - alone) / alone;
}
BENCHMARK(BM_ScenarioOverhead)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::scenario_bench
