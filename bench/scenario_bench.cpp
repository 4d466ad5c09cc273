// What a running scenario adds to a simulation pass: a 200-node plant ticked with and without a
// scenario of 10 watches and 10 triggers evaluated after the pass.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "zeblib/signal_memory.h"
#include "zebsimulator/cycle.h"
#include "zebsimulator/registry.h"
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
// or fires, so every one is evaluated after every pass.
std::string scenario_text() {
  std::string watches, triggers;
  for (int i = 1; i <= 10; ++i) {
    const std::string n = std::to_string(i * 5);
    watches += "{always: \"CementScale" + n + ".amount < 1000 and CementSilo" + n +
               ".open <= 1\", message: \"line " + n + "\"}\n";
    triggers += "{when: \"" + di_name(200 + i * 5) + " == 0 && CementBin" + n +
                ".amount > 5000\", do: [{log: \"never\"}]}\n";
  }
  return "{\n name: bench\n timeout: 100000\n steps: [{wait: 100000}]\n watch: [\n" + watches +
         "]\n on: [\n" + triggers + "]\n}\n";
}

// Each iteration is one pass; the time of the pass and of the scenario after it are taken
// apart, so the overhead is measured on the same passes.
void BM_ScenarioOverhead(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  NodeMap objs = make_objs(cement_lines());
  SignalMemory mem;
  double t = 0;
  tick_all(objs, t, 0.01, mem);
  Scenario scenario = load_scenario_text(scenario_text(), "bench.hjson", objs, mem, false);
  ScenarioEngine engine(scenario, objs, mem, {});
  using Clock = std::chrono::steady_clock;
  Clock::duration pass{}, observe{};
  for (auto _ : state) {
    t += 0.01;
    const auto a = Clock::now();
    tick_all(objs, t, 0.01, mem);
    const auto b = Clock::now();
    engine.after_pass(objs, mem, t, 0.01);
    const auto c = Clock::now();
    pass += b - a;
    observe += c - b;
  }
  if (engine.done()) state.SkipWithError("the scenario ended");
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_us"] = std::chrono::duration<double, std::micro>(pass).count() / n;
  state.counters["scenario_us"] = std::chrono::duration<double, std::micro>(observe).count() / n;
  state.counters["overhead_pct"] =
      100.0 * std::chrono::duration<double>(observe).count() /
      std::chrono::duration<double>(pass).count();
}
BENCHMARK(BM_ScenarioOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::scenario_bench
