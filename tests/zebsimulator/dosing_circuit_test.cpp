// A dosing circuit read from a structure document and run for simulated minutes: a cement silo
// pours into a bin on a scale that discharges into a sink; a water silo feeds a flowmeter that
// passes into the same sink. Material is conserved and the instruments read what was dosed.
#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "zeblib/config/hjson.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/equipment/flowmeter.h"

namespace zeb {
namespace {

// Stands in for a silo: while its open command is 1 it offers `speed` per second of the
// material in `material` to its sink and counts what the sink took.
class Feeder : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Feeder"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override {
    double amount = read(io, "sig_open") == Value(1) ? number("speed") * dt : 0.0;
    Contents offer{{d.at("material").as_str(), amount}};
    given += objs.at(d.at("sink").as_str()).add_contents(objs, offer, t, dt).total();
    return {};
  }
  double given = 0;
};

// The plant's end: takes everything and counts it.
class Counter : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Counter"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double, double) override {
    received = dict_add_dict(received, offer);
    return offer;
  }
  Contents received;
};

template <typename T>
std::unique_ptr<Node> make(const std::string& name) {
  return std::make_unique<T>(name);
}

const char* kDocument = R"(
{
  # cement: silo -> weighing bin on a scale -> mixer
  CementSilo1: {_type: "Feeder", material: "Cement", speed: 25, sig_open: "IORSH_DO_001", sink: "CementBin1"}
  CementBin1: {
    _type: Bin
    sig_open: IORSH_DO_002
    sig_is_closed: IORSH_DI_002
    sink: Mixer
    scale: CementScale1
  }
  CementScale1: {_type: "Scale", sig: "IORSH_AI_01", range: 1000, sig_tare: "IORSH_DO_003"}
  # water: silo -> flowmeter -> mixer
  WaterSilo1: {_type: "Feeder", material: "Water", speed: 7.3, sig_open: "IORSH_DO_004", sink: "WaterMeter1"}
  WaterMeter1: {
    _type: Flowmeter
    sink: Mixer
    sig_accum: IORSH_AI_02
    sig_pulse: IORSH_DI_010
    sig_reset: IORSH_DO_999
    coefficient: 0.1
  }
  Mixer: {_type: "Counter"}
}
)";

TEST(DosingCircuit, ConservesMaterialAndWeighsWhatWasDosed) {
  ClassTable table = class_table();
  table.emplace("Feeder", &make<Feeder>);
  table.emplace("Counter", &make<Counter>);
  testing::Plant p(Structure{});
  p.objs = make_objs(value_from_json(parse_hjson(kDocument, "circuit")).as_map(), table);
  auto& cement = dynamic_cast<Feeder&>(p.node("CementSilo1"));
  auto& water = dynamic_cast<Feeder&>(p.node("WaterSilo1"));
  auto& mixer = dynamic_cast<Counter&>(p.node("Mixer"));
  Node& bin = p.node("CementBin1");
  EXPECT_EQ(p.node("CementScale1").d.at("_sources"), Value(List{"CementBin1"}));

  auto conserved = [&] {
    double in = cement.given + water.given;
    double out = bin.get_amount() + mixer.received.total();
    EXPECT_NEAR(out, in, 1e-9 * in) << "at t=" << p.t;
  };
  auto scale_matches = [&] {
    // range 1000: 1000 / 8191 per count, no offset.
    double expected = bin.get_amount() / (1000.0 / 8191);
    EXPECT_EQ(p.sig("IORSH_AI_01"), Value(static_cast<int64_t>(expected))) << "at t=" << p.t;
  };

  for (int batch = 0; batch < 3; ++batch) {
    // Dose cement and water for 20 s, weighing as it comes.
    p.set("IORSH_DO_001", 1);
    p.set("IORSH_DO_004", 1);
    for (int i = 0; i < 20; ++i) {
      p.run_for(1.0);
      scale_matches();
    }
    p.set("IORSH_DO_001", 0);
    p.set("IORSH_DO_004", 0);
    p.pass();
    conserved();
    EXPECT_NEAR(bin.get_amount(), 500, 0.5) << "25 per second for 20 s";
    double dosed_water = water.given;
    EXPECT_EQ(
        p.sig("IORSH_AI_02"),
        Value(static_cast<int64_t>(
            dynamic_cast<Flowmeter&>(p.node("WaterMeter1")).contents_since_reset.total() / 0.1)));
    // Discharge for 30 s: the bin empties into the mixer, the scale returns to 0.
    p.set("IORSH_DO_002", 1);
    p.run_for(30);
    p.set("IORSH_DO_002", 0);
    p.run_for(2);
    conserved();
    scale_matches();
    EXPECT_NEAR(bin.get_amount(), 0, 1e-9);
    EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
    // The mixer's discharge resets the water count.
    p.set("IORSH_DO_999", 1);
    p.pass();
    p.set("IORSH_DO_999", 0);
    EXPECT_EQ(p.sig("IORSH_AI_02"), Value(0));
    EXPECT_GT(dosed_water, 0);
  }
  EXPECT_NEAR(mixer.received.get("Cement"), cement.given, 1e-9 * cement.given);
  EXPECT_NEAR(mixer.received.get("Water"), water.given, 1e-9 * water.given);
}

}  // namespace
}  // namespace zeb
