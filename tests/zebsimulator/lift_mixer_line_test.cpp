// A dosing line read from a structure document: a feeder loads the skip at the bottom, the
// skip tips into the mixer at the top, the mixer pours through its bay into a sink. Run for
// simulated minutes with the mixer's motor stopped (mixing changes mass by design), every
// kilogram must be accounted for.
#include <gtest/gtest.h>

#include "lift_mixer_support.h"
#include "zeblib/config/hjson.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

using testing::Collector;
using testing::Plant;

// Pours its `rate` per second of a fixed mix into its sink while "sig_enable" is on, and
// counts what the sink took.
class Feeder : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Feeder"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override {
    if (!io.get_bool(signal_name("sig_enable"))) return {};
    double amount = number("rate") * dt;
    Contents offer{{"Aggregate", amount * 0.7}, {"Cement", amount * 0.2}, {"Water", amount * 0.1}};
    given = dict_add_dict(given, objs.at(signal_name("sink")).add_contents(objs, offer, t, dt));
    return {};
  }
  Contents given;
};

constexpr const char* kLine = R"(
# feeder -> skip lift -> mixer -> sink
Feeder1: {
  _type: Feeder
  sink: Lift1
  rate: 150
  sig_enable: IORSH_DO_020
}
Lift1: {
  _type: Lift
  sink: Mixer1
  sig_go_up: IORSH_DO_001
  sig_is_down: IORSH_DI_001
  sig_is_up: IORSH_DI_004
}
Mixer1: {
  _type: Mixer
  sink: Truck
  volume: 3
  sig_start: IORSH_DO_010
  sig_open: IORSH_DO_012
  sig_close: IORSH_DO_013
  sig_is_closed: IORSH_DI_023
  sig_level: IORSH_AI_12
}
Truck: {
  _type: Collector
}
)";

TEST(LiftMixerLine, ConservesMaterialOverSimulatedMinutes) {
  ClassTable table = testing::table_with_collector();
  table.emplace("Feeder", [](const std::string& name) -> std::unique_ptr<Node> {
    return std::make_unique<Feeder>(name);
  });
  Plant p(Structure{});
  p.objs = make_objs(value_from_json(parse_hjson(kLine, "line.hjson")).as_map(), table);
  auto& feeder = static_cast<Feeder&>(p.node("Feeder1"));
  auto& truck = static_cast<Collector&>(p.node("Truck"));
  Node& lift = p.node("Lift1");
  Node& mixer = p.node("Mixer1");

  // Each 30 s: load for 8 s at the bottom, hoist for 12 s (tipping at the top), then let the
  // skip descend; the mixer's bay opens in the second half of every minute.
  for (int second = 0; second < 300; ++second) {
    int phase = second % 30;
    p.set("IORSH_DO_020", phase < 8 ? 1 : 0);
    p.set("IORSH_DO_001", phase >= 8 && phase < 20 ? 1 : 0);
    p.set("IORSH_DO_012", second % 60 >= 30 ? 1 : 0);
    p.set("IORSH_DO_013", second % 60 >= 30 ? 0 : 1);
    p.run_for(1, 0.05);
  }
  Contents held = dict_add_dict(Contents::from_value(lift.d.at("_contents")),
                                Contents::from_value(mixer.d.at("_contents")));
  EXPECT_GT(truck.received.total(), 0.5 * feeder.given.total()) << "the line delivered";
  EXPECT_NEAR(feeder.given.total(), 150 * 8 * 10, 1e-6);
  for (const char* material : {"Aggregate", "Cement", "Water"}) {
    double in = feeder.given.get(material);
    double out = truck.received.get(material) + held.get(material);
    EXPECT_NEAR(out / in, 1, 1e-9) << material;
  }
  EXPECT_EQ(held.get("Concrete") + truck.received.get("Concrete"), 0) << "the motor stood";
}

}  // namespace
}  // namespace zeb
