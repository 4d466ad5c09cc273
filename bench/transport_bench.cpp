// Conveyers, screws, carts, compressors and chutes under load.
//   BM_LongBeltManySources: a belt of length_sec 60 fed by 10 sources for 30 simulated minutes;
//     reports the time per pass in the first and in the last simulated minute (they should
//     match: loading and discharge are constant-time per queue entry).
//   BM_TransportPlant1000: one pass of a 1,000-node plant of these classes with full belts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_plants.h"
#include "by_class.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::transport_bench {
namespace {

// A source that pours `rate` per second of aggregate and cement into its sink from an endless
// supply, as a dosing bin with an open gate would.
class Source : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Source"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory&) override {
    const double amount = d.at("rate").as_real() * dt;
    sink_node(*this, objs)
        .add_contents(objs, {{"Aggregate", amount}, {"Cement", amount / 4}}, t, dt);
    return {};
  }
};

std::unique_ptr<Node> make_source(const std::string& name) {
  return std::make_unique<Source>(name);
}

const ClassTable& table() {
  static const ClassTable t = [] {
    ClassTable t = class_table();
    t.emplace("Source", &make_source);
    return t;
  }();
  return t;
}

using bench_plants::belt;

void BM_LongBeltManySources(benchmark::State& state) {
  for (auto _ : state) {
    Structure s;
    for (int i = 0; i < 10; ++i)
      s.set("Source" + std::to_string(i), Map{{"_type", "Source"}, {"sink", "Belt"}, {"rate", 5}});
    s.set("Belt", belt(60, "Truck", 0));
    s.set("Truck", Map{{"_type", "Final"}});
    NodeMap objs = make_objs(s, table());
    SignalMemory mem;
    mem.set("IORSH_DO_001", 1);
    const int passes_per_minute = 6000;
    double t = 0, first = 0, last = 0;
    for (int minute = 0; minute < 30; ++minute) {
      auto begin = std::chrono::steady_clock::now();
      for (int i = 0; i < passes_per_minute; ++i) tick_all(objs, t += 0.01, 0.01, mem);
      std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - begin;
      if (minute == 0) first = took.count() / passes_per_minute;
      if (minute == 29) last = took.count() / passes_per_minute;
    }
    state.counters["first_min_us_per_pass"] = first;
    state.counters["last_min_us_per_pass"] = last;
    state.counters["belt_amount"] = objs.at("Belt").get_amount();
  }
}
BENCHMARK(BM_LongBeltManySources)->Iterations(1)->Unit(benchmark::kSecond);

// Two simulated minutes fill every belt; carts are sent to their station now and then.
NodeMap filled_transport_plant(SignalMemory& mem, double& t) {
  NodeMap objs =
      make_objs(bench_plants::transport_plant("Source", Map{{"_type", "Source"}, {"rate", 2}}),
                table());
  mem.set("IORSH_DO_001", 1);
  mem.set("IORSH_DO_030", 1);
  for (int i = 0; i < 12000; ++i) {
    mem.set("IORSH_DO_010", i % 3000 == 0 ? 1 : 0);
    tick_all(objs, t += 0.01, 0.01, mem);
  }
  return objs;
}

void BM_TransportPlant1000(benchmark::State& state) {
  SignalMemory mem;
  double t = 0;
  NodeMap objs = filled_transport_plant(mem, t);
  for (auto _ : state) tick_all(objs, t += 0.01, 0.01, mem);
  state.counters["nodes"] = static_cast<double>(objs.size());
}
BENCHMARK(BM_TransportPlant1000)->Unit(benchmark::kMicrosecond);

void BM_TransportByClass(benchmark::State& state) {
  SignalMemory mem;
  double t = 0;
  NodeMap objs = filled_transport_plant(mem, t);
  bench::tick_by_class(state, objs, mem, t);
}
BENCHMARK(BM_TransportByClass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::transport_bench
