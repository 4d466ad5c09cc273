// Moisture probe: readings with and without material, calibration, random walk, overrides.
#include "zebsimulator/equipment/moistureprobe.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zeblib/process/random.h"

namespace zeb {
namespace {

using testing::Plant;

// Keys in extra are set even when their value is null, which lets a test clear a key and not
// merely omit it.
Structure probe(Map extra) {
  Map m{{"_type", "MoistureProbe"}, {"sig", "IORSH_AI_05"}};
  for (auto& [k, v] : extra) m.set(k, v);
  return {{"Probe1", m}};
}

// Casting to a reference throws if the node has another type, so a wrong setup fails at this
// point.
MoistureProbe& as_probe(Plant& p) { return dynamic_cast<MoistureProbe&>(p.node("Probe1")); }

// The raw value is the reading divided by the coefficient, plus the offset: 6 / 0.01 + 100 = 700.
// The reading is 6 with material and 1 without; an amount counts as material when it is above 0.
TEST(MoistureProbe, ReadsTheValueForWhatTouchesIt) {
  struct {
    const char* name;
    Map extra;
    Value touching;
    Value raw;
  } cases[] = {
      {"never told", Map{}, Value(), 1},
      {"touched", Map{}, true, 6},
      {"silo offered an amount", Map{}, 0.4, 6},
      {"silo offered nothing", Map{}, 0.0, 1},
      {"calibrated", Map{{"coefficient", 0.01}, {"offset", 100}}, true, 700},
      {"not clamped", Map{{"coefficient", 0.001}, {"value", 10}}, true, 10000},
      {"bounds do not move the values", Map{{"_min", 50}, {"_max", 60}}, true, 6},
  };
  for (const auto& c : cases) {
    Plant p(probe(c.extra));
    // Null stands for a probe that was never told anything, so the setter is skipped.
    if (!c.touching.is_null()) as_probe(p).set_material_is_touching(c.touching);
    p.pass(0.1);
    EXPECT_EQ(p.sig("IORSH_AI_05"), c.raw) << c.name;
  }
}

TEST(MoistureProbe, OverridesAndRangeCalibration) {
  // With a null coefficient the range supplies one: a range of 8191 gives 1.0. The raw value is
  // then 6 / 1 + 7 = 13, as the override of 1 outranks the later call with false.
  Plant p(probe(Map{{"coefficient", Value()}, {"range", 8191}, {"offset", 7}}));
  MoistureProbe& m = as_probe(p);
  EXPECT_EQ(m.d.at("coefficient"), Value(1.0));
  EXPECT_EQ(m.d.at("offset"), Value(7)) << "the probe keeps its offset";
  m.set_override("_material_is_touching", 1);
  m.set_material_is_touching(false);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_05"), Value(13));
  m.set_override("value", 3);
  m.set_override("_randomize", 1);
  seed_random(1);
  p.run_for(1, 0.1);
  EXPECT_EQ(p.sig("IORSH_AI_05"), Value(10)) << "the override freezes the output";
  EXPECT_NE(m.d.at("value"), Value(6.0)) << "while the walk goes on underneath";
  EXPECT_EQ(m.get_info(), (Map{{"d", Value(m.d)}}));
  // The value comes first although it was set second: the map keeps the declared order.
  EXPECT_EQ(Value(m._overrides).repr(),
            "{'value': 3, '_material_is_touching': 1, '_randomize': 1}");
}

TEST(MoistureProbe, RandomWalkStaysWithinBoundsAndSteps) {
  seed_random(7);
  Plant p(probe(Map{{"_randomize", 1}}));
  MoistureProbe& m = as_probe(p);
  double last = 6.0, last_dry = 1.0;
  for (int i = 0; i < 2000; ++i) {
    p.pass(0.1);
    double v = m.d.at("value").as_real(), dry = m.d.at("value_no_material").as_real();
    ASSERT_GE(v, 5);
    ASSERT_LE(v, 7);
    ASSERT_GE(dry, 0);
    ASSERT_LE(dry, 2);
    // Each pass lasts 0.1 s, so a step of 0.1 is a rate of 1 per second.
    ASSERT_LE(std::abs(v - last), 0.1 + 1e-12) << "at most R/2 per second";
    ASSERT_LE(std::abs(dry - last_dry), 0.1 + 1e-12);
    last = v;
    last_dry = dry;
  }
  // A random range of 0 takes away the steps but not the clamping, so 6 is raised to the minimum
  // of 6.5. The dry reading has bounds of its own and stays at 1.
  Plant still(probe(Map{{"_randomize", 1}, {"_random_range", 0}, {"_min", 6.5}}));
  still.pass(0.1);
  EXPECT_EQ(as_probe(still).d.at("value"), Value(6.5)) << "only clamped into the bounds";
  EXPECT_EQ(as_probe(still).d.at("value_no_material"), Value(1.0));
}

TEST(MoistureProbe, WithoutSigWritesNothingAndBadCoefficientFails) {
  // A coefficient of 0 does no harm here: without a signal there is no raw value to compute, and
  // the pass must not throw.
  Plant quiet({{"Probe1", Map{{"_type", "MoistureProbe"}, {"coefficient", 0}}}});
  quiet.pass(0.1);
  Plant bad(probe(Map{{"coefficient", "x"}}));
  try {
    bad.pass(0.1);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Probe1: key 'coefficient' must be a non-zero number, got 'x'");
  }
}

}  // namespace
}  // namespace zeb
