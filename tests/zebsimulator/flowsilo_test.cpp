/*
 * Checks a silo whose outflow is its gate opening times a flow taken from a curve or a speed
 * command. Most tests build a small plant with cement_into_bin, set command signals or overrides,
 * run a pass, and then compare the silo's d, its switch signals and what the Recorder sink was
 * offered. Computed values live in d while overrides sit beside them, so many checks look at both
 * the stored value and its effect. Commands and overrides have to be in place before the pass that
 * should see them. The tick of 0.125 s is an exact binary fraction, which lets many results be
 * compared for equality.
 */
#include "zebsimulator/equipment/flowsilo.h"

#include <gtest/gtest.h>

#include "silo_test_support.h"
#include "zeblib/value/errors.h"

// The test programs are compiled in batches: this file's helpers keep a scope of their own.
namespace zeb::flowsilo_test {
namespace {

using testing::LogCapture;
using testing::Rig;

// The tests write these four signals as commands; a silo reacts to one only if its description
// names it.
constexpr const char* kOpen = "IORSH_DO_001";
constexpr const char* kClose = "IORSH_DO_002";
constexpr const char* kEnable = "IORSH_DO_003";
constexpr const char* kFlowOut = "IORSH_AO_01";
// The silo writes these two gate switches and the tests read them back.
constexpr const char* kIsOpen = "IORSH_DI_001";
constexpr const char* kIsClosed = "IORSH_DI_002";

// The node's name matters: from CementFlow1 the silo derives both the material Cement and the
// full-open flow of 30 per second that later tests count on. Entries in extra are set last and can
// replace the defaults.
Structure cement_into_bin(Map extra = {}) {
  Map m{{"_type", "FlowSilo"},
        {"sink", "Bin"},
        {"sig_is_open", kIsOpen},
        {"sig_is_closed", kIsClosed}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return {{"CementFlow1", m}, {"Bin", Map{{"_type", "Recorder"}}}};
}

// The silo's name selects the end point of the default curve, so a CementFlow1 gets 0 at shut and
// 30 at open. The key lists are compared in order, so adding or moving a default in the
// constructor changes this test too.
TEST(FlowSilo, DefaultsOverridesAndSnapshot) {
  struct {
    const char* key;
    Value end_flow;
  } cases[] = {{"AggregateFlow1", 100},
               {"AdmixtureFlow1", 0.5},
               {"CementFlow1", 30},
               {"WaterFlow1", 10},
               {"WaterAdditionalWater", 10}};
  for (const auto& c : cases) {
    // A fresh capture for each row, made before the silo, so that the single expected line comes
    // from this constructor.
    LogCapture log;
    FlowSilo s(c.key);
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"curve", "open", "flow", "open_speed", "close_speed",
                                              "level", "amount"}));
    EXPECT_EQ(s.d.at("curve"), Value(List{List{0, 0}, List{1, c.end_flow}})) << c.key;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "debug: " + std::string(c.key) + ": overriding pouring speed to " +
                                  c.end_flow.str());
  }
  // Built again outside the loop to look at the override keys, which include the two switch
  // signals although d has no entry for them.
  FlowSilo s("CementFlow1");
  std::vector<std::string> overrides;
  for (const auto& [k, v] : s._overrides) overrides.push_back(k);
  EXPECT_EQ(overrides, (std::vector<std::string>{"open", "flow", "sig_is_open", "sig_is_closed",
                                                 "curve", "level", "amount"}));
  EXPECT_EQ(s.get_info(), s.d);
  // A name that does not begin with a known material gives no default flow, so construction itself
  // fails.
  EXPECT_THROW(FlowSilo("Flow1"), StructureError);
}

// These checks run while the plant is being built, before any tick. A null raw bound counts as
// missing, and a tolerance_percent of 0 does not count as given, so it may stand beside a
// tolerance.
TEST(FlowSilo, LoadingChecksRejectTheDescription) {
  struct {
    const char* name;
    Map extra;
    const char* message;  // empty: accepted
  } cases[] = {
      {"level without raw range",
       {{"sig_level", "IORSH_AI_001"}, {"level_min_raw", 0}},
       "CementFlow1: 'sig_level' needs 'level_min_raw' and 'level_max_raw'"},
      {"level with null raw",
       {{"sig_level", "IORSH_AI_001"}, {"level_min_raw", 0}, {"level_max_raw", Value()}},
       "CementFlow1: 'sig_level' needs 'level_min_raw' and 'level_max_raw'"},
      {"level with raw range",
       {{"sig_level", "IORSH_AI_001"}, {"level_min_raw", 0}, {"level_max_raw", 8191}},
       ""},
      {"empty level signal", {{"sig_level", ""}}, ""},
      {"both tolerances",
       {{"tolerance", 2}, {"tolerance_percent", 1}},
       "CementFlow1: 'tolerance' and 'tolerance_percent' may not both be given"},
      {"one tolerance set", {{"tolerance", 2}, {"tolerance_percent", 0}}, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      Rig r(cement_into_bin(c.extra));
    } catch (const StructureError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.name;
  }
}

// dt 0.125 moves the gate in exact steps: 1/16 opening, 1/8 closing.
TEST(FlowSilo, GateTravelByConfiguredCommands) {
  // When both commands are configured, open wins over close, and with neither set the gate rests.
  // A lone open command closes the gate when it drops to 0, and a lone close command opens it.
  // With no command configured the gate is fully open at once, without travelling. From 0.5 one
  // tick gives 0.5 + 0.0625 = 0.5625 or 0.5 - 0.125 = 0.375.
  struct {
    const char* name;
    Map commands;
    int open, close;
    Value after_one_tick;  // from half open
  } cases[] = {
      {"open only, 1", {{"sig_open", kOpen}}, 1, 0, 0.5625},
      {"open only, 0", {{"sig_open", kOpen}}, 0, 0, 0.375},
      {"both, open", {{"sig_open", kOpen}, {"sig_close", kClose}}, 1, 1, 0.5625},
      {"both, close", {{"sig_open", kOpen}, {"sig_close", kClose}}, 0, 1, 0.375},
      {"both, neither", {{"sig_open", kOpen}, {"sig_close", kClose}}, 0, 0, 0.5},
      {"close only, 1", {{"sig_close", kClose}}, 0, 1, 0.375},
      {"close only, 0", {{"sig_close", kClose}}, 0, 0, 0.5625},
      {"no commands", {}, 0, 0, 1},
  };
  for (const auto& c : cases) {
    Rig r(cement_into_bin(c.commands));
    Node& s = r.node("CementFlow1");
    // Starting half open leaves room for the gate to move either way without reaching an end.
    s.d.set("open", 0.5);
    s.set_override("open_speed", 100);  // speeds are read from d only
    r.set(kOpen, c.open);
    r.set(kClose, c.close);
    r.pass(0.125);
    EXPECT_EQ(s.d.at("open"), c.after_one_tick) << c.name;
  }
}

// The gate counts as open from the very first tick, so that tick pours as well: 0.125 s plus 10 s
// at 30 per second makes 303.75.
TEST(FlowSilo, WithoutGateCommandsPoursAtTheFullOpenFlow) {
  Rig r(cement_into_bin());
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(1));
  EXPECT_EQ(r.sig(kIsClosed), Value(0));
  EXPECT_EQ(r.node("CementFlow1").d.at("flow"), Value(30.0));
  r.run_for(10, 0.125);
  EXPECT_DOUBLE_EQ(r.recorder("Bin").held.get("Cement"), 30 * 10.125);
}

// A raw command of 4096 stands for the full flow of 30, so 2048 gives 15, and 8192 gives 60
// because there is no cap at the top. Downwards the flow is floored at -1: -4096 would give -30
// and is held, while -128 gives -0.9375 and passes unchanged.
TEST(FlowSilo, FlowFollowsTheSpeedCommand) {
  struct {
    const char* name;
    Value flow_out, enable;  // enable null: not configured
    double flow;
  } cases[] = {
      {"half speed", 2048, Value(), 15},
      {"full speed", 4096, Value(), 30},
      {"beyond full speed", 8192, Value(), 60},
      {"enabled", 2048, 1, 15},
      {"disabled", 2048, 0, 0},
      {"reversed, floored", -4096, Value(), -1},
      {"slightly reversed", -128, Value(), -0.9375},
  };
  for (const auto& c : cases) {
    Map extra{{"sig_flow_out", kFlowOut}};
    if (!c.enable.is_null()) extra.set("sig_flow_out_enable", kEnable);
    Rig r(cement_into_bin(extra));
    r.set(kFlowOut, c.flow_out);
    // The enable signal is 0 even in rows that do not configure it; those rows still pour, so an
    // unconfigured enable has no say. With no gate command the gate is fully open, and the offer
    // is simply flow times 0.125.
    r.set(kEnable, c.enable.is_null() ? Value(0) : c.enable);
    r.pass(0.125);
    EXPECT_EQ(r.node("CementFlow1").d.at("flow"), Value(c.flow)) << c.name;
    EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), c.flow * 0.125) << c.name;
  }
}

// The stored flow is the curve's value for a full opening, and the gate scales only the offer: 8
// is stored, while 0.5 * 8 * 0.125 = 0.5 is poured. Half open is neither end position, so both
// switches read 0.
TEST(FlowSilo, OverridesReplaceGateFlowCurveAndSwitches) {
  Rig r(cement_into_bin({{"sig_open", kOpen}}));
  Node& s = r.node("CementFlow1");
  s.set_override("open", 0.5);
  s.set_override("curve", List{List{0, 0}, List{1, 8}});
  r.pass(0.125);
  EXPECT_EQ(s.d.at("open"), Value(0)) << "the stored gate keeps following sig_open";
  EXPECT_EQ(s.d.at("flow"), Value(8.0));
  EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), 0.5 * 8 * 0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(0));
  EXPECT_EQ(r.sig(kIsClosed), Value(0));

  // Each override acts on its own output. The switches can both be forced to 1, a state the gate
  // itself cannot produce, and the flow of 4 halves the offer to 0.25.
  s.set_override("flow", 4);
  s.set_override("sig_is_open", 1);
  s.set_override("sig_is_closed", 1);
  r.pass(0.125);
  EXPECT_EQ(s.d.at("flow"), Value(8.0)) << "the flow keeps being computed underneath";
  EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), 0.5 * 4 * 0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(1));
  EXPECT_EQ(r.sig(kIsClosed), Value(1));

  // A curve needs more than one point. A bad one set as an override is noticed only in the tick
  // that uses it.
  s.set_override("curve", List{List{0, 0}});
  EXPECT_THROW(r.pass(0.125), ValueError);
}

// An overridden amount is taken over once and then cleared, so the silo goes on emptying from it:
// 5 less 30 * 0.125 = 3.75 leaves 1.25. The second tick can pour only that remainder and the third
// pours nothing. The level of 1.2 lies above full, and its raw signal is held at level_max_raw.
// The probe sees the amount poured in each tick.
TEST(FlowSilo, AmountLevelAndProbeAsThePlainSilo) {
  Rig r({{"Probe", Map{{"_type", "MoistureProbe"}}},
         {"CementFlow1", Map{{"_type", "FlowSilo"},
                             {"sink", "Bin"},
                             {"sig_level", "IORSH_AI_002"},
                             {"level_min_raw", 0},
                             {"level_max_raw", 8191},
                             {"moisture_probe", "Probe"},
                             {"moisture_probe_is_under", 1}}},
         {"Bin", Map{{"_type", "Recorder"}}}});
  Node& s = r.node("CementFlow1");
  s.set_override("amount", 5);
  s.set_override("level", 1.2);
  r.pass(0.125);
  EXPECT_EQ(r.sig("IORSH_AI_002"), Value(8191));
  EXPECT_EQ(s.d.at("amount"), Value(5 - 3.75));
  EXPECT_TRUE(s._overrides.at("amount").is_null());
  EXPECT_EQ(r.node("Probe").d.at("_material_is_touching"), Value(3.75));
  r.pass(0.125);
  EXPECT_EQ(s.d.at("amount"), Value(0.0));
  EXPECT_EQ(r.node("Probe").d.at("_material_is_touching"), Value(1.25));
  r.pass(0.125);
  EXPECT_EQ(r.node("Probe").d.at("_material_is_touching"), Value(0.0));
  EXPECT_DOUBLE_EQ(r.recorder("Bin").held.get("Cement"), 5);
}

// A missing sink gets past the loading checks: the Rig is built outside the try block and only the
// pass throws.
TEST(FlowSilo, FailsInItsFirstTickWithoutASink) {
  Rig r({{"CementFlow1", Map{{"_type", "FlowSilo"}}}});
  try {
    r.pass();
    ADD_FAILURE() << "no failure";
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "CementFlow1: key 'sink' is missing");
  }
}

}  // namespace
}  // namespace zeb::flowsilo_test
