/*
 * Exercises SBMBin, a bin whose rotary feeder discharges into a sink at a rate set by its speed, a
 * flow curve and its fullness. SBMRig wires one bin to a Recorder and fills it; a test then sets
 * signals or overrides, runs passes of a chosen length and reads the discharge as the Recorder's
 * total. Stored state in d and override values are kept apart, and several tests check both. Steps
 * such as 0.125 and 0.25 are exact in binary, which lets many comparisons be exact.
 */
#include "zebsimulator/equipment/sbmbin.h"

#include <gtest/gtest.h>

#include "silo_test_support.h"
#include "zeblib/value/errors.h"

// The test programs are compiled in batches: this file's helpers keep a scope of their own.
namespace zeb::sbmbin_test {
namespace {

using testing::LogCapture;
using testing::Rig;

constexpr const char* kEnable = "IORSH_DO_010";
constexpr const char* kSpeed = "IORSH_AO_02";

struct SBMRig : Rig {
  explicit SBMRig(Map extra = {}, double held = 1000) : Rig(structure(std::move(extra))) {
    // The base Rig must have built the nodes by now, since bin() looks SBM1 up by name. Filling
    // happens before any pass, so the first tick already has material to discharge.
    bin().add_contents(objs, Contents{{"Cement", held}}, t, 0);
  }
  static Structure structure(Map extra) {
    Map m{{"_type", "SBMBin"}, {"sink", "Out"}};
    for (const auto& [k, v] : extra) m.set(k, v);
    return {{"SBM1", m}, {"Out", Map{{"_type", "Recorder"}}}};
  }
  SBMBin& bin() { return dynamic_cast<SBMBin&>(node("SBM1")); }
  double out() { return recorder("Out").held.total(); }
  // Reads the stored speed, so a 'rotary_speed' override does not show here.
  double speed() { return bin().d.at("rotary_speed").as_real(); }
};

TEST(SBMBin, DefaultsOverridesAndSnapshot) {
  SBMBin b("SBM1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.d) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pouring_speed", "rotary_enable", "rotary_speed",
                                      "rotary_accel_limit", "speedup_at_max", "pid_maxflow"}));
  std::vector<std::string> overrides;
  for (const auto& [k, v] : b._overrides) overrides.push_back(k);
  EXPECT_EQ(overrides,
            (std::vector<std::string>{"rotary_enable", "rotary_speed", "rotary_accel_limit",
                                      "_stuck_amount", "curve", "speedup_at_max"}));
  NodeMap none;
  EXPECT_EQ(b.add_contents(none, {{"Cement", 7}}, 0, 0), (Contents{{"Cement", 7}}));
  EXPECT_EQ(b.get_info(),
            (Map{{"d", Value(b.d)}, {"amount", 7.0}, {"contents", Map{{"Cement", 7.0}}}}));
  // The stuck amount is a floor under the reported amount, not an addition to it: with 7 held, 30
  // reads 30 and 3 reads 7.
  b.set_override("_stuck_amount", 30);
  EXPECT_EQ(b.get_amount(), 30);
  b.set_override("_stuck_amount", 3);
  EXPECT_EQ(b.get_amount(), 7);
}

TEST(SBMBin, BothFullSwitchesAreRejectedAtLoading) {
  try {
    SBMRig r({{"sig_is_opened_full", "IORSH_DI_001"}, {"sig_is_closed_full", "IORSH_DI_002"}});
    ADD_FAILURE() << "accepted";
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(),
                 "SBM1: 'sig_is_opened_full' and 'sig_is_closed_full' may not both be given");
  }
  // An empty 'sig_is_closed_full' counts as not given, so this bin loads. The 5 would be lost if
  // the bin wrote to its switch signal.
  SBMRig one({{"sig_is_opened_full", "IORSH_DI_001"}, {"sig_is_closed_full", ""}});
  one.set("IORSH_DI_001", 5);
  one.pass();
  EXPECT_EQ(one.sig("IORSH_DI_001"), Value(5)) << "the bin writes no signals";
}

TEST(SBMBin, WithoutSpeedCommandRunsAtFullSpeedFromTheFirstTick) {
  struct {
    const char* name;
    Map extra;
    double held, per_second;
  } cases[] = {
      {"default curve", {}, 1000, 24},
      {"pid_maxflow", {{"pid_maxflow", 12}}, 1000, 12},
      {"own curve", {{"curve", List{List{0, 0}, List{1, 40}}}}, 1000, 40},
      {"fuller bin", {{"level_max", 1000}}, 500, 24 * 1.05},
  };
  for (const auto& c : cases) {
    SBMRig r(c.extra, c.held);
    // Full speed is there in this first pass, without the ramp seen when a speed signal is wired.
    // The default curve gives 24 per second, so 0.125 s yields 3; the bin filled to 500 of 1000
    // gets a factor of 1.05 and yields 3.15.
    r.pass(0.125);
    EXPECT_EQ(r.bin().d.at("rotary_enable"), Value(1)) << c.name;
    EXPECT_EQ(r.bin().d.at("rotary_speed"), Value(1)) << c.name;
    EXPECT_NEAR(r.out(), c.per_second * 0.125, 1e-9) << c.name;
    EXPECT_NEAR(r.bin().get_amount() + r.out(), c.held, 1e-9) << c.name;
  }
}

TEST(SBMBin, SpeedRampsAtTheAccelerationLimit) {
  SBMRig r({{"sig_rotary_speed", kSpeed}});
  r.set(kSpeed, 4096);
  for (int i = 1; i <= 10; ++i) {
    // By default the speed may change by 1 per second, so 0.1 s adds 0.1 and ten passes reach the
    // full speed that a raw 4096 asks for.
    r.pass(0.1);
    EXPECT_NEAR(r.speed(), 0.1 * i, 1e-12) << "tick " << i;
  }
  r.pass(0.1);
  EXPECT_DOUBLE_EQ(r.speed(), 1);
  // A limit of 4 allows a change of 0.4 in one pass, and it holds for slowing as well: 1 falls to
  // 0.6.
  r.bin().set_override("rotary_accel_limit", 4);
  r.set(kSpeed, 0);
  r.pass(0.1);
  EXPECT_NEAR(r.speed(), 0.6, 1e-12);
}

TEST(SBMBin, EnableSignalLogsAndRunsTheFeederDown) {
  // A curve with flow at standstill shows when the zero-flow rule applies.
  SBMRig r({{"sig_rotary_enable", kEnable},
            {"sig_rotary_speed", kSpeed},
            {"curve", List{List{0, 4}, List{1, 24}}}});
  LogCapture log;
  r.set(kSpeed, 4096);
  r.pass(0.25);
  EXPECT_EQ(r.bin().d.at("rotary_enable"), Value(0));
  EXPECT_EQ(r.speed(), 0);
  EXPECT_DOUBLE_EQ(r.out(), 0) << "disabled at standstill: nothing, whatever the curve says";

  r.set(kEnable, 1);
  // Four passes of 0.25 s take the speed from 0 to exactly 1.
  r.run_for(1, 0.25);
  EXPECT_EQ(r.speed(), 1);
  r.set(kEnable, 0);
  r.pass(0.25);
  EXPECT_EQ(r.speed(), 0.75);
  double before = r.out();
  // The speed first drops from 0.75 to 0.5 and the flow then uses the new value: (4 + 10) * 0.25 =
  // 3.5.
  r.pass(0.25);
  EXPECT_DOUBLE_EQ(r.out() - before, (4 + 20 * 0.5) * 0.25) << "running down still discharges";
  r.run_for(1, 0.25);
  before = r.out();
  r.pass(0.25);
  EXPECT_DOUBLE_EQ(r.out() - before, 0);
  // Only changes of the enable state are logged: the disabled start and the passes that repeat a
  // state add no line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info: SBM1: enabling rotary",
                                                   "info: SBM1: disabling rotary"}));
}

TEST(SBMBin, EnableOverrideActsOnTargetAndZeroFlowTest) {
  SBMRig r({{"sig_rotary_enable", kEnable},
            {"sig_rotary_speed", kSpeed},
            {"curve", List{List{0, 4}, List{1, 24}}}});
  r.set(kSpeed, 4096);
  // The enable signal is still 0, so the rise to 0.25 can come only from the override.
  r.bin().set_override("rotary_enable", 1);
  r.pass(0.25);
  EXPECT_EQ(r.bin().d.at("rotary_enable"), Value(0)) << "the state keeps following the signal";
  EXPECT_EQ(r.speed(), 0.25);

  r.set(kEnable, 1);
  r.set(kSpeed, 0);
  r.bin().set_override("rotary_enable", 0);
  r.run_for(1, 0.25);
  EXPECT_EQ(r.bin().d.at("rotary_enable"), Value(1));
  // The signal is on but overridden off. The curve gives 4 per second at speed 0, so this pass
  // would pour 1 if the zero-flow test used the stored state.
  double before = r.out();
  r.pass(0.25);
  EXPECT_DOUBLE_EQ(r.out() - before, 0) << "overridden off at standstill";
}

TEST(SBMBin, DischargeOverridesAndNegativeFlow) {
  SBMRig r;
  r.bin().set_override("rotary_speed", 0.5);
  r.bin().set_override("curve", List{List{0, 0}, List{1, 40}});
  // Speed 0.5 on the overriding curve gives 20 per second, 2.5 in this pass; the stored speed of 1
  // would give 5.
  r.pass(0.125);
  EXPECT_DOUBLE_EQ(r.out(), 20 * 0.125);
  EXPECT_EQ(r.speed(), 1) << "the stored speed is set underneath";

  r.bin().set_override("curve", List{List{0, -8}, List{1, -8}});
  double held = r.bin().contents.total();
  // A flow of -8 per second over 0.125 s is -1, so the bin gains 1.
  r.pass(0.125);
  EXPECT_DOUBLE_EQ(r.bin().contents.total(), held + 1) << "a negative flow is not clamped";

  // Two points at the same speed leave no slope to interpolate on. Setting the override does not
  // throw; the error comes when a pass uses the curve.
  r.bin().set_override("curve", List{List{1, 0}, List{1, 5}});
  EXPECT_THROW(r.pass(0.125), ValueError);
}

TEST(SBMBin, StuckAmountRaisesTheFullnessFactor) {
  SBMRig r({{"level_max", 100}}, 50);
  // Only 50 are held, but the stuck 100 makes the fullness 100 / 100, so the factor is 1 + 1 * 0.5
  // = 1.5. The held amount alone would give 1.25.
  r.bin().set_override("_stuck_amount", 100);
  r.bin().set_override("speedup_at_max", 0.5);
  r.pass(0.125);
  EXPECT_DOUBLE_EQ(r.out(), 24 * 1.5 * 0.125);
}

TEST(SBMBin, FailsInItsFirstTickWithoutAUsableSink) {
  struct {
    Value sink;
    const char* message;
  } cases[] = {{Value(), "SBM1: key 'sink' is missing"},
               {"Ghost", "SBM1: sink 'Ghost' is not a node of the structure"},
               {"CementSilo9", "SBM1: CementSilo9 cannot receive material"}};
  for (const auto& c : cases) {
    // SBM1 is described without a sink so that building the rig succeeds and the failure falls in
    // the pass.
    Rig r({{"SBM1", Map{{"_type", "SBMBin"}}},
           {"CementSilo9", Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_001"}}}});
    r.node("SBM1").d.set("sink", c.sink);  // set after wiring, which rejects unknown keys
    try {
      r.pass();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace zeb::sbmbin_test
