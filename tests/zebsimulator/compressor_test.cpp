// Compressor.
#include "zebsimulator/equipment/compressor.h"

#include <gtest/gtest.h>

#include "transport_support.h"

namespace zeb {
namespace {

using testing::Line;
using testing::LogCapture;

// Describes a compressor with both commands and all its feedback signals wired. Extras are set
// after the defaults, so a key given in both ends with the extra's value.
Map compressor(Map extra = {}) {
  Map c{{"_type", "Compressor"},
        {"sig_start", "IORSH_DO_001"},
        {"sig_stop", "IORSH_DO_002"},
        {"sig_is_powered", "IORSH_DI_001"},
        {"sig_is_pressurizing", "IORSH_DI_002"},
        {"sig_is_temperature_ok", "IORSH_DI_003"},
        {"sig_is_pressure_ok", "IORSH_DI_004"},
        {"sig_is_malfunction", "IORSH_DI_005"}};
  for (const auto& [k, v] : extra) c.set(k, v);
  return c;
}

// Pressure moves by 0.2 per second in either direction, counts as ok from 0.9 and stops at 1.0.
// The run times below are chosen to land just before and just after those limits.
TEST(Compressor, PressureBuildsAndFalls) {
  LogCapture log;
  Line p({{"K", compressor()}});
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(1));
  p.set("IORSH_DO_001", 1);
  // The start signal must be high during a pass to be noticed, hence one pass between setting and
  // clearing it.
  p.pass();
  p.set("IORSH_DO_001", 0);
  // With the pulse's own pass about 4.41 s have gone by, so the pressure is near 0.88; 0.2 s later
  // it is near 0.92.
  p.run_for(4.4);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1)) << "latched on by the start pulse";
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(0));
  p.run_for(0.2);
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1)) << "pressure ok after about 4.5 s";
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  p.run_for(0.5);
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0)) << "full pressure after about 5 s";
  // The comparison is exact: about 5.1 s at this rate would give 1.02, so the value has to stop at
  // 1.
  EXPECT_EQ(p.node("K").d.at("pressure"), Value(1.0));
  p.set("IORSH_DO_002", 1);
  p.pass();
  p.set("IORSH_DO_002", 0);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  // Falling from 1.0, about 0.46 s leaves 0.908 and about 0.52 s leaves 0.896, one on each side of
  // the limit.
  p.run_for(0.45);
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  p.run_for(0.06);
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(0)) << "drops as soon as the pressure is below 0.9";
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info: K: got start signal", "info: K: got stop signal"}));
}

TEST(Compressor, PowerRules) {
  // One step is one pass: the two commands are written before it and the powered state is compared
  // after it.
  struct Step {
    int start, stop, powered;
  };
  struct {
    const char* name;
    Map extra;
    bool drop_start, drop_stop;
    std::vector<Step> steps;
    std::vector<std::string> log;
  } cases[] = {
      {"no start command: always on", {}, true, false, {{0, 1, 1}, {0, 1, 1}}, {}},
      {"start command only: runs while held",
       {},
       false,
       true,
       {{1, 0, 1}, {1, 0, 1}, {0, 0, 0}},
       {"info: K: got start signal", "info: K: start signal ended"}},
      {"both held: toggles every tick",
       {},
       false,
       false,
       {{1, 1, 1}, {1, 1, 0}, {1, 1, 1}},
       {"info: K: got start signal", "info: K: got stop signal", "info: K: got start signal"}},
  };
  for (auto& c : cases) {
    LogCapture log;
    Map desc = compressor(c.extra);
    // Which keys exist selects the rule. Without a start key the unit is on even while stop is
    // held at 1; without a stop key, releasing start switches it off.
    if (c.drop_start) desc.erase("sig_start");
    if (c.drop_stop) desc.erase("sig_stop");
    Line p({{"K", desc}});
    for (const auto& s : c.steps) {
      p.set("IORSH_DO_001", s.start);
      p.set("IORSH_DO_002", s.stop);
      p.pass();
      EXPECT_EQ(p.node("K").d.at("is_powered"), Value(s.powered)) << c.name;
    }
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

TEST(Compressor, OverridesReplaceWhatIsReported) {
  Line p({{"K", compressor()}});
  Node& k = p.node("K");
  std::vector<std::string> keys;
  // The order is compared as well as the names, so reordering the declared overrides fails here.
  for (const auto& [key, v] : k._overrides) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"is_powered", "is_pressurizing", "is_temperature_ok",
                                            "is_pressure_ok", "is_malfunction", "pressure",
                                            "pressurization_speed"}));
  k.set_override("is_malfunction", 1);
  k.set_override("is_temperature_ok", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_005"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(0));

  p.set("IORSH_DO_001", 1);
  p.run_for(1);
  const double pressure = k.d.at("pressure").as_real();
  EXPECT_NEAR(pressure, 0.2, 1e-9);
  // Start is still held, yet 0.5 s under this override takes 0.1 off the pressure of 0.2: the
  // pressure follows the overridden state, while the node's own is_powered stays 1.
  k.set_override("is_powered", 0);
  p.run_for(0.5);
  EXPECT_NEAR(k.d.at("pressure").as_real(), 0.1, 1e-9) << "falls while overridden off";
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(k.d.at("is_powered"), Value(1));
  // A null value withdraws an override. The pressure override that follows is above 0.9, so
  // pressure ok is reported although the node's own pressure is only about 0.1.
  k.set_override("is_powered", Value());
  k.set_override("pressure", 0.95);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  EXPECT_EQ(k.get_info().at("d"), Value(k.d));
}

}  // namespace
}  // namespace zeb
