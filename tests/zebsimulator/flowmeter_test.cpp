// Flowmeter: pass-through counting, flow, accumulated amount and reset, pulses, calibration.
#include "zebsimulator/equipment/flowmeter.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Plant;

// A sink that takes only half of what it is offered.
class HalfTaker : public Node {
 public:
  using Node::Node;
  // A sink needs no behaviour of its own in a tick; the meter's count depends only on what
  // add_contents below returns.
  std::string_view type_name() const override { return "HalfTaker"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double, double) override {
    // The return value is what the sink accepted, which may be less than the offer. An offer of 8
    // comes back as 4, and CountsOnlyWhatTheSinkTook relies on that gap.
    return dict_mult(offer, 0.5);
  }
};

// Built once, on the first call. The standard table is copied before HalfTaker is added, so the
// extra type stays out of the table that other tests use.
const ClassTable& table() {
  static const ClassTable t = [] {
    ClassTable t = class_table();
    t.emplace("HalfTaker", [](const std::string& n) -> std::unique_ptr<Node> {
      return std::make_unique<HalfTaker>(n);
    });
    return t;
  }();
  return t;
}

// Entries in extra are set last, so they can add keys to the meter or replace the two defaults.
// The sink is always called Out; only its type varies.
Structure meter(Map extra, const char* sink_type = "Final") {
  Map m{{"_type", "Flowmeter"}, {"sink", "Out"}};
  for (auto& [k, v] : extra) m.set(k, v);
  return {{"WaterMeter1", m}, {"Out", Map{{"_type", sink_type}}}};
}

// Plays the upstream node: offers water straight to the meter at the plant's current time and
// returns what was taken. It does not tick the plant, so the signals change only at the pass that
// follows.
Contents pour(Plant& p, double water) {
  return p.node("WaterMeter1").add_contents(p.objs, {{"Water", water}}, p.t, 0.1);
}

// With 10 units per pulse the signal is low for the first half of each pulse and high for the
// second. Exactly half still reads low: 5 and 15 give 0, while 5.01 and 15.5 (5.5 into the second
// pulse) give 1.
TEST(Flowmeter, PulsePhaseTable) {
  struct {
    double accumulated;
    int pulse;
  } cases[] = {{0, 0}, {2.5, 0}, {5, 0}, {5.01, 1}, {9.99, 1}, {10, 0}, {15, 0}, {15.5, 1}};
  for (const auto& c : cases) {
    Plant p(meter(Map{{"sig_pulse", "IORSH_DI_010"}, {"pulse_coefficient", 10}}));
    pour(p, c.accumulated);
    p.pass(0.1);
    EXPECT_EQ(p.sig("IORSH_DI_010"), Value(c.pulse)) << c.accumulated;
  }
}

// The signal shows the phase at the tick, not the number of pulses passed. With the default pulse
// amount, adding 1 per tick lands on the same phase each time, so the signal never rises although
// water flows.
TEST(Flowmeter, WholePulseAmountsPerTickNeverMoveThePhase) {
  Plant p(meter(Map{{"sig_pulse", "IORSH_DI_010"}}));
  for (int i = 0; i < 20; ++i) {
    pour(p, 1);
    p.pass(0.1);
    ASSERT_EQ(p.sig("IORSH_DI_010"), Value(0)) << i;
  }
}

// 3 units within a 0.1 s tick make a flow of 30 per second. The next tick saw nothing pass, so the
// flow falls to 0 while amount_since_reset keeps its 3.
TEST(Flowmeter, FlowIsWhatPassedSinceThePreviousTick) {
  Plant p(meter(Map{{"sig", "IORSH_AI_02"}}));
  EXPECT_EQ(pour(p, 3), (Contents{{"Water", 3}}));
  p.pass(0.1);
  Node& m = p.node("WaterMeter1");
  EXPECT_DOUBLE_EQ(m.d.at("flow").as_real(), 30);
  EXPECT_EQ(p.sig("IORSH_AI_02"), Value(30));
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_02"), Value(0));
  EXPECT_DOUBLE_EQ(m.d.at("amount_since_reset").as_real(), 3);
  // The override reaches only the output signal, cut to the whole number 12. The measured value in
  // d stays 0.0.
  m.set_override("flow", 12.7);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_02"), Value(12));
  EXPECT_EQ(m.d.at("flow"), Value(0.0)) << "still measured underneath";
  EXPECT_EQ(m.get_info(), m.d);
}

// The raw reading is amount / coefficient + offset: 40 / 0.5 + 100 = 180.
TEST(Flowmeter, AccumulatedAmountResetAndClamp) {
  Plant p(meter(Map{{"sig_accum", "IORSH_AI_03"},
                    {"sig_reset", "IORSH_DO_999"},
                    {"offset", 100},
                    {"coefficient", 0.5}}));
  pour(p, 40);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_03"), Value(180));
  p.set("IORSH_DO_999", 1);
  for (int i = 0; i < 3; ++i) {
    pour(p, 10);
    p.pass(0.1);
    EXPECT_EQ(p.sig("IORSH_AI_03"), Value(100)) << "reads the offset while reset is held";
  }
  // The 30 units poured during the reset are not made up for later: only the new 10 count, giving
  // 10 / 0.5 + 100 = 120.
  p.set("IORSH_DO_999", 0);
  pour(p, 10);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_03"), Value(120));
  // 5010 units would read 10120, so the computed value is held at 8191.
  pour(p, 5000);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_03"), Value(8191));
  // An override is written as given, past the clamp, and the stored raw value is left alone.
  p.node("WaterMeter1").set_override("out_accum_raw", -3);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_03"), Value(-3));
  EXPECT_EQ(p.node("WaterMeter1").d.at("out_accum_raw"), Value(8191));
}

// The plant starts empty and gets its nodes from make_objs directly, because HalfTaker is known
// only to the local table.
TEST(Flowmeter, CountsOnlyWhatTheSinkTook) {
  Plant p(Structure{});
  p.objs = make_objs(meter(Map{{"sig_accum", "IORSH_AI_03"}}, "HalfTaker"), table());
  EXPECT_EQ(pour(p, 8), (Contents{{"Water", 4}}));
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_03"), Value(4));
}

// A range alone changes nothing: coefficient keeps its default of 1 and offset its 5. An explicit
// null asks for the derivation, which sets coefficient to range / 8191 and also overwrites the
// given offset with 0.
TEST(Flowmeter, CoefficientFromRangeOnlyWhenGivenAsNull) {
  Plant kept(meter(Map{{"range", 100}, {"offset", 5}}));
  EXPECT_EQ(kept.node("WaterMeter1").d.at("coefficient"), Value(1));
  EXPECT_EQ(kept.node("WaterMeter1").d.at("offset"), Value(5));
  Plant derived(meter(Map{{"range", 100}, {"offset", 5}, {"coefficient", Value()}}));
  EXPECT_EQ(derived.node("WaterMeter1").d.at("coefficient"), Value(100.0 / 8191));
  EXPECT_EQ(derived.node("WaterMeter1").d.at("offset"), Value(0));
}

// The plant is built outside the try block, so a zero divisor must be accepted at loading and
// reported by the first pass. Each row also configures the signal that uses the divisor.
TEST(Flowmeter, BrokenDescriptionFails) {
  struct {
    const char* name;
    Map extra;
    const char* error;
  } cases[] = {
      {"zero coefficient", Map{{"sig", "IORSH_AI_02"}, {"coefficient", 0}},
       "WaterMeter1: key 'coefficient' must be a non-zero number, got 0"},
      {"zero pulse amount", Map{{"sig_pulse", "IORSH_DI_010"}, {"pulse_coefficient", 0}},
       "WaterMeter1: key 'pulse_coefficient' must be a non-zero number, got 0"},
  };
  for (const auto& c : cases) {
    Plant p(meter(c.extra));
    try {
      p.pass(0.1);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  // Without a sink the meter can still tick, since it looks for the sink only when something is
  // offered to it.
  Plant no_sink({{"WaterMeter1", Map{{"_type", "Flowmeter"}}}});
  EXPECT_NO_THROW(no_sink.pass(0.1)) << "a meter fails only at its first offer";
  try {
    pour(no_sink, 1);
    ADD_FAILURE();
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "WaterMeter1: key 'sink' is missing");
  }
}

}  // namespace
}  // namespace zeb
