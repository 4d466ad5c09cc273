// Conveyers, screws, carts, compressors and chutes under load.
//   BM_LongBeltManySources: a belt of length_sec 60 fed by 10 sources for 30 simulated minutes;
//     reports the time per pass in the first and in the last simulated minute (they should
//     match: loading and discharge are constant-time per queue entry).
//   BM_TransportPlant1000: one pass of a 1,000-node plant of these classes with full belts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "zeblib/signal_memory.h"
#include "zebsimulator/cycle.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/sink.h"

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

Map belt(double length, const std::string& sink, int n) {
  return {{"_type", "Conveyer"},
          {"length_sec", length},
          {"sink", sink},
          {"sig_start", "IORSH_DO_001"},
          {"sig_is_running", di_name(100 + n % 800)},
          {"sig_rotation_ok", di_name(100 + (n + 1) % 800)},
          {"sig_speed_in", ai_name(100 + n % 800)},
          {"sig_is_empty", di_name(100 + (n + 2) % 800)}};
}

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

// 100 groups of 10 nodes: a source pours onto two belts in a row, a screw, a cart that empties
// through a chute into a final sink; a third belt runs into an inert conveyer; a compressor.
Structure plant_of_1000() {
  Structure s;
  for (int g = 0; g < 100; ++g) {
    const std::string n = std::to_string(g);
    s.set("Source" + n, Map{{"_type", "Source"}, {"sink", "BeltA" + n}, {"rate", 2}});
    s.set("BeltA" + n, belt(30, "BeltB" + n, g * 3));
    s.set("BeltB" + n, belt(20, "Screw" + n, g * 3 + 1));
    Map screw = belt(10, "Cart" + n, g * 3 + 2);
    screw.set("_type", "Screw");
    s.set("Screw" + n, screw);
    s.set("Cart" + n, Map{{"_type", "Cart"},
                          {"sink", "Chute" + n},
                          {"pos_home", 0},
                          {"sigs_position", List{"IORSH_DI_010", "IORSH_DI_011"}},
                          {"sigs_go_to_position", List{Value(), "IORSH_DO_010"}},
                          {"sig_is_open", "IORSH_DI_012"},
                          {"sig_is_closed", "IORSH_DI_013"}});
    s.set("Chute" + n, Map{{"_type", "Chute"},
                           {"sink", "Truck" + n},
                           {"sig_extend", "IORSH_DO_020"},
                           {"sig_unextend", "IORSH_DO_021"},
                           {"sig_is_extended", "IORSH_DI_020"}});
    s.set("Truck" + n, Map{{"_type", "Final"}});
    s.set("BeltC" + n, belt(15, "Store" + n, g * 3 + 3));
    s.set("Store" + n, Map{{"_type", "Conveyer3"}});
    s.set("Compressor" + n, Map{{"_type", "Compressor"},
                                {"sig_start", "IORSH_DO_030"},
                                {"sig_is_powered", "IORSH_DI_030"},
                                {"sig_is_pressure_ok", "IORSH_DI_031"}});
  }
  return s;
}

void BM_TransportPlant1000(benchmark::State& state) {
  NodeMap objs = make_objs(plant_of_1000(), table());
  SignalMemory mem;
  mem.set("IORSH_DO_001", 1);
  mem.set("IORSH_DO_030", 1);
  double t = 0;
  // Two simulated minutes fill every belt; carts are sent to their station now and then.
  for (int i = 0; i < 12000; ++i) {
    mem.set("IORSH_DO_010", i % 3000 == 0 ? 1 : 0);
    tick_all(objs, t += 0.01, 0.01, mem);
  }
  for (auto _ : state) tick_all(objs, t += 0.01, 0.01, mem);
  state.counters["nodes"] = static_cast<double>(objs.size());
}
BENCHMARK(BM_TransportPlant1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zeb::transport_bench
