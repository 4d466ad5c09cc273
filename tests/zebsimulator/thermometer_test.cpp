// Thermometer: reading, calibration with clamping, random walk, overrides.
#include "zebsimulator/equipment/thermometer.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zeblib/process/random.h"

namespace zeb {
namespace {

using testing::Plant;

TEST(Thermometer, ReadingTable) {
  struct {
    const char* name;
    Map extra;
    // Expected signal after one pass. The last case gives 2000 because the null coefficient is
    // derived from the range: 20 / 0.01, with the offset of 9 no longer counted.
    Value raw;
  } cases[] = {
      {"defaults", Map{}, 20},
      {"clamped", Map{{"coefficient", 0.001}}, 8191},
      {"clamped low", Map{{"value", -20}, {"coefficient", 0.001}}, -8192},
      {"truncated toward zero", Map{{"value", -2.7}}, -2},
      {"range resets the offset", Map{{"coefficient", Value()}, {"range", 81.91}, {"offset", 9}},
       2000},
  };
  for (const auto& c : cases) {
    Map desc{{"_type", "Thermometer"}, {"sig", "IORSH_AI_06"}};
    // Runs after the base keys are in place, so a case can add keys.
    for (const auto& [k, v] : c.extra) desc.set(k, v);
    Plant p({{"T1", desc}});
    p.pass(0.1);
    EXPECT_EQ(p.sig("IORSH_AI_06"), c.raw) << c.name;
  }
}

TEST(Thermometer, WalkAndOverrides) {
  // A fixed seed makes the walk repeatable, so a failure can be reproduced.
  seed_random(3);
  Plant p(
      {{"T1",
        Map{{"_type", "Thermometer"}, {"sig", "IORSH_AI_06"}, {"_min", 19.5}, {"_max", 20.5}}}});
  Node& t = p.node("T1");
  t.set_override("_randomize", true);
  for (int i = 0; i < 500; ++i) {
    p.pass(0.1);
    double v = t.d.at("value").as_real();
    ASSERT_GE(v, 19.5);
    ASSERT_LE(v, 20.5);
  }
  // Randomizing is still on and 33.3 lies above _max, so reading 33 shows that the override beats
  // both the walk and its limits.
  t.set_override("value", 33.3);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_AI_06"), Value(33));
  EXPECT_EQ(t.get_info(), (Map{{"d", Value(t.d)}}));
  // Comparing the repr pins key order and number kinds too: value is the real 20.0, the others
  // integers.
  EXPECT_EQ(Value(Thermometer("X").d).repr(),
            "{'offset': 0, 'coefficient': 1, '_min': 0, '_max': 40, '_randomize': 0, "
            "'_random_range': 2, 'value': 20.0}");
}

}  // namespace
}  // namespace zeb
