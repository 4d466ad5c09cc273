#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "zeblib/hjson.h"
#include "zeblib/signal_memory.h"
#include "zeblib/value_json.h"
#include "zebsimulator/cycle.h"
#include "zebsimulator/node_command.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/scenario/condition.h"
#include "zebsimulator/scenario/engine.h"
#include "zebsimulator/scenario/loader.h"
#include "zebsimulator/scenario/report.h"
#include "zebsimulator/simulator_node.h"

namespace zeb {
namespace {

// A cement line: the silo pours into a bin weighed on a scale; the bin empties into the final
// sink. No controller: scenarios open the silo by forcing its output.
const char* const kPlant = R"({
  CementSilo1: {_type: "Silo", sig_open: "IORSH_DO_004", sig_is_open: "IORSH_DI_020",
                sig_is_closed: "IORSH_DI_021", sink: "CementBin1", speed: 30, open_speed: 2,
                close_speed: 4}
  CementBin1: {_type: "Bin", sig_open: "IORSH_DO_005", sig_is_closed: "IORSH_DI_022",
               sink: "Final", scale: "CementScale1", open_speed: 2, pouring_speed: 150}
  CementScale1: {_type: "Scale", sig: "IORSH_AI_01", range: 500}
  Final: {_type: "Final"}
})";

// A power of two, so that scenario times add up exactly.
constexpr double kDt = 0.125;

// The plant after one pass (as plant-test checks scenarios against it).
struct TestPlant {
  TestPlant() : objs(make_objs(value_from_json(parse_hjson(kPlant, "plant")).as_map())) {
    tick_all(objs, t, kDt, mem);
  }
  NodeMap objs;
  SignalMemory mem;
  double t = 0;
};

Scenario load(TestPlant& plant, const std::string& text, bool controller = false) {
  return load_scenario_text(text, "s.hjson", plant.objs, plant.mem, controller);
}

// Runs a scenario on its own plant, pass after pass of kDt, until it ends (at most 60 s).
struct ScenarioRun {
  explicit ScenarioRun(const std::string& text, ScenarioEngine::Hooks hooks = {}) {
    scenario = load(plant, text, static_cast<bool>(hooks.controller_status));
    ScenarioEngine engine(scenario, plant.objs, plant.mem, std::move(hooks));
    for (int i = 0; i < 600 && !engine.done(); ++i) {
      plant.t += kDt;
      tick_all(plant.objs, plant.t, kDt, plant.mem);
      engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    }
    EXPECT_TRUE(engine.done()) << text;
    outcome = engine.outcome();
    lines = engine.lines();
  }
  TestPlant plant;
  Scenario scenario;
  ScenarioOutcome outcome;
  std::vector<std::string> lines;
};

std::string scenario_text(const std::string& body) { return "{\n  name: case\n" + body + "\n}\n"; }

// --- steps, watches and triggers ---------------------------------------------------------

TEST(ScenarioEngine, StepsWatchesAndTriggersTable) {
  struct Case {
    const char* what;
    const char* body;  // members of the scenario after its name (from line 3)
    bool passed;
    const char* message;  // the failure's message, or its start when it ends in "..."
    int line;
  } cases[] = {
      {"wait lets time pass", "steps: [{wait: 1}, {expect: \"t >= 1 && t < 1.1\"}]", true, "", 0},
      {"a forced output is what the nodes read",
       "steps: [\n{force: \"IORSH_DO_004\", value: 1}\n"
       "{wait_until: \"CementScale1.amount >= 30\", within: 5}]",
       true, "", 0},
      {"wait_until fails naming every value",
       "steps: [\n{wait_until: \"CementScale1.amount >= 80 or IORSH_DI_021 == 0\", within: 1}]",
       false,
       "wait_until CementScale1.amount >= 80 or IORSH_DI_021 == 0 failed after 1.0 s: "
       "CementScale1.amount = 0, IORSH_DI_021 = 1",
       4},
      {"expect fails at once", "steps: [\n{wait: 0.5}\n{expect: \"CementSilo1.open > 0\"}]", false,
       "expect CementSilo1.open > 0 failed: CementSilo1.open = 0", 5},
      {"expect with within waits",
       "steps: [\n{force: \"IORSH_DO_004\", value: 1}\n"
       "{expect: \"CementSilo1.open >= 1\", within: 2}]",
       true, "", 0},
      {"hold fails on the first pass its condition is false",
       "steps: [\n{force: \"IORSH_DO_004\", value: 1, for: 1}\n{hold: \"IORSH_DO_004\", for: 3}]",
       false, "hold IORSH_DO_004 failed at 1.0 s: IORSH_DO_004 = 0", 5},
      {"a hold keeps the scenario going until its time is up",
       "steps: [{hold: \"CementScale1.amount == 0\", for: 2}]\n", true, "", 0},
      {"set and clear an override as the monitor does",
       "steps: [\n{set: \"CementSilo1.speed\", value: 0}\n{force: \"IORSH_DO_004\", value: 1}\n"
       "{wait: 2}\n{expect: \"CementScale1.amount == 0\"}\n{clear: \"CementSilo1.speed\"}\n"
       "{wait_until: \"CementScale1.amount > 0\", within: 1}]",
       true, "", 0},
      {"a force for a time ends on its own and the written value shows again",
       "steps: [\n{force: \"IORSH_DI_021\", value: 0, for: 0.5}\n{expect: \"IORSH_DI_021 == 0\"}\n"
       "{wait: 1}\n{expect: \"IORSH_DI_021 == 1\"}]",
       true, "", 0},
      {"unforce ends a force",
       "steps: [\n{force: \"IORSH_DI_021\", value: 0}\n{wait: 0.5}\n{unforce: \"IORSH_DI_021\"}\n"
       "{wait: 0.2}\n{expect: \"IORSH_DI_021\"}]",
       true, "", 0},
      {"a watch fails with its message",
       "steps: [{force: \"IORSH_DO_004\", value: 1}, {wait: 10}]\n"
       "watch: [\n{always: \"CementScale1.amount < 20\", message: \"scale overloaded\"}]",
       false, "watch CementScale1.amount < 20 failed at ...", 5},
      {"a trigger runs its steps once its condition comes true",
       "steps: [{force: \"IORSH_DO_004\", value: 1}, {wait: 5}, "
       "{expect: \"CementScale1.amount < 25\"}]\n"
       "on: [{when: \"CementScale1.amount > 10\", do: [{unforce: \"IORSH_DO_004\"}]}]",
       true, "", 0},
      {"a failing step inside a trigger fails the scenario",
       "steps: [{wait: 2}]\non: [\n{when: \"t > 0.5\", do: [\n{expect: \"IORSH_DI_021 == 0\"}]}]",
       false, "expect IORSH_DI_021 == 0 failed: IORSH_DI_021 = 1", 6},
      {"the timeout names the step waited on", "timeout: 1\nsteps: [\n{wait: 5}]", false,
       "timeout after 1.0 s waiting on step wait 5 (line 5)", 5},
      {"text compares for equality",
       "steps: [{expect: \"CementSilo1._type == 'Silo' and CementSilo1._type != \\\"Bin\\\"\"}]",
       true, "", 0},
      {"drift adds a growing offset to an analog input, then ends",
       "steps: [\n{fault: \"drift\", signal: \"IORSH_AI_01\", per_second: 100, for: 1}\n"
       "{wait: 0.5}\n{expect: \"IORSH_AI_01 >= 45 and IORSH_AI_01 <= 60\"}\n{wait: 1}\n"
       "{expect: \"IORSH_AI_01 == 0\"}]",
       true, "", 0},
      {"noise leaves the reading near its value",
       "steps: [{fault: \"noise\", signal: \"IORSH_AI_01\", sigma: 2}]\n"
       "watch: [{always: \"IORSH_AI_01 > -20 && IORSH_AI_01 < 20\"}]",
       true, "", 0},
      {"log writes its text", "steps: [{log: \"hello\"}]", true, "", 0},
  };
  for (const Case& c : cases) {
    ScenarioRun run(scenario_text(c.body));
    std::string all;
    for (const auto& l : run.lines) all += l + "\n";
    EXPECT_EQ(run.outcome.passed, c.passed) << c.what << "\n" << all;
    const std::string expected = c.message;
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      EXPECT_EQ(run.outcome.message.substr(0, expected.size() - 3),
                expected.substr(0, expected.size() - 3))
          << c.what;
    } else {
      EXPECT_EQ(run.outcome.message, expected) << c.what;
    }
    EXPECT_EQ(run.outcome.line, c.line) << c.what;
  }
}

TEST(ScenarioEngine, ConsoleLinesGiveTimeStepAndOutcome) {
  ScenarioRun run(scenario_text("steps: [\n{wait: 0.5}\n{log: \"dosing\"}]"));
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], "    0.50 s  line 4    wait 0.5: ok");
  EXPECT_EQ(run.lines[1], "    0.50 s  line 5    log dosing: ok");
  EXPECT_EQ(run.lines[2], "    0.50 s  PASSED case");
}

TEST(ScenarioEngine, RampOverridesOneValuePerPassAndLeavesTheEndValue) {
  TestPlant plant;
  Scenario s =
      load(plant, scenario_text("steps: [{ramp: \"CementSilo1.speed\", from: 0, to: 10, over: 1}, "
                                "{wait: 2}]"));
  ScenarioEngine engine(s, plant.objs, plant.mem, {});
  std::vector<double> seen;
  while (!engine.done() && plant.t < 5) {
    plant.t += kDt;
    tick_all(plant.objs, plant.t, kDt, plant.mem);
    engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    seen.push_back(plant.objs.at("CementSilo1")._overrides.at("speed").as_real());
  }
  ASSERT_TRUE(engine.outcome().passed);
  EXPECT_DOUBLE_EQ(seen[0], 0);
  EXPECT_NEAR(seen[4], 5, 1e-9);
  EXPECT_DOUBLE_EQ(seen.back(), 10);
}

TEST(ScenarioEngine, LinkFaultsControllerExitsAndTheFaultList) {
  std::vector<LinkFault> link;
  std::optional<int> status;
  std::vector<std::string> seen_faults;
  ScenarioEngine::Hooks hooks;
  hooks.set_link_fault = [&](LinkFault f) { link.push_back(f); };
  hooks.controller_status = [&] { return status; };
  TestPlant plant;
  Scenario s = load(plant,
                    scenario_text("steps: [\n{fault: \"link_down\", for: 1}\n"
                                  "{fault: \"link_delay\", ms: 30, for: 2}\n"
                                  "{controller_exits: 3, within: 5}]"),
                    true);
  ScenarioEngine engine(s, plant.objs, plant.mem, hooks);
  auto* simulator = dynamic_cast<Simulator*>(plant.objs.find("simulator"));
  for (int i = 0; i < 40 && !engine.done(); ++i) {
    plant.t += kDt;
    tick_all(plant.objs, plant.t, kDt, plant.mem);
    if (i == 30) status = 3;
    engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    if (i == 0 || i == 15)
      seen_faults.push_back(value_to_json(Value(simulator->get_info())).dump());
  }
  ASSERT_TRUE(engine.done());
  EXPECT_TRUE(engine.outcome().passed) << engine.outcome().message;
  ASSERT_EQ(link.size(), 4u);
  EXPECT_EQ(link[0], (LinkFault{true, 0}));
  EXPECT_EQ(link[1], (LinkFault{true, 30}));
  EXPECT_EQ(link[2], (LinkFault{false, 30}));  // the drop ended after 1 s
  EXPECT_EQ(link[3], (LinkFault{false, 0}));
  EXPECT_EQ(seen_faults[0],
            R"({"faults":[{"kind":"link_down","until":1.0},{"kind":"link_delay","ms":30.0,)"
            R"("until":2.0}]})");
  EXPECT_EQ(seen_faults[1], R"({"faults":[{"kind":"link_delay","ms":30.0,"until":2.0}]})");

  // The wrong status fails, naming both.
  status = 0;
  TestPlant other;
  Scenario wrong = load(other, scenario_text("steps: [{controller_exits: 1, within: 5}]"), true);
  ScenarioEngine e2(wrong, other.objs, other.mem, hooks);
  other.t += kDt;
  tick_all(other.objs, other.t, kDt, other.mem);
  e2.after_pass(other.objs, other.mem, other.t, kDt);
  EXPECT_EQ(e2.outcome().message, "controller_exits 1 failed: the controller ended with status 0");
}

// --- conditions ---------------------------------------------------------------------------

TEST(ScenarioCondition, GrammarTable) {
  TestPlant plant;
  plant.mem.set("IORSH_AI_05", Value(7));
  plant.mem.set("IORSH_DI_003", Value(true));
  struct {
    const char* text;
    bool holds;
  } cases[] = {
      {"IORSH_AI_05 == 7", true},
      {"IORSH_AI_05 != 7", false},
      {"IORSH_AI_05 > 6 && IORSH_AI_05 < 8", true},
      {"IORSH_AI_05 >= 8 || IORSH_AI_05 <= 6", false},
      {"IORSH_AI_05 > 6 and not IORSH_DI_003", false},
      {"!IORSH_DI_003 or IORSH_AI_05 >= 7", true},
      {"(IORSH_AI_05 + 3) * 2 / 4 == 5", true},
      {"IORSH_AI_05 - 10 < -2", true},
      {"IORSH_DI_003 == true and IORSH_DI_003 != false", true},
      {"IORSH_DI_003 + IORSH_DI_003 == 2", true},
      {"1 or 0 and 0", true},  // and binds tighter than or
      {"not (1 or 0) and 0", false},
      {"CementSilo1._type == \"Silo\"", true},
      {"CementSilo1._type == 'Bin'", false},
      {"CementBin1.d.sig_open == 'IORSH_DO_005'", true},  // further dots go into nested maps
      {"CementBin1.sig_open == 'IORSH_DO_005'", true},    // a key of d when info lacks it
      {"CementScale1.amount == 0", true},                 // a key of the info map
      {"t > 1.5", true},
      {"CementBin1.d.no_such_key == 0", false},  // missing below the first key reads null
  };
  for (const auto& c : cases) {
    Condition cond(c.text);
    cond.bind(plant.objs, plant.mem);
    EXPECT_EQ(cond.holds(2.0), c.holds) << c.text << ": " << cond.seen_values();
  }
}

TEST(ScenarioCondition, BadConditionsTable) {
  TestPlant plant;
  struct {
    const char* text;
    const char* error;  // start of the message
  } cases[] = {
      {"IORSH_AI_05 = 7", "'=' in \"IORSH_AI_05 = 7\" (compare with ==)"},
      {"(IORSH_AI_05 + ", "cannot read \"(IORSH_AI_05 + \": "},
      {"'abc == 1", "unterminated string in \"'abc == 1\""},
      {"IORSH_AI_05 ^ 2", "unexpected '^' in \"IORSH_AI_05 ^ 2\""},
      {"Mixer9.weight > 1", "unknown node 'Mixer9' in \"Mixer9.weight > 1\""},
      {"CementSilo1.colour > 1", "unknown key 'CementSilo1.colour' in \"CementSilo1.colour > 1\""},
      {"IORSH_QQ_1 > 1", "unknown signal 'IORSH_QQ_1' in \"IORSH_QQ_1 > 1\""},
  };
  for (const auto& c : cases) {
    try {
      Condition cond(c.text);
      cond.bind(plant.objs, plant.mem);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ConditionError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, std::string(c.error).size()), c.error) << c.text;
    }
  }
}

// --- the loader ---------------------------------------------------------------------------

TEST(ScenarioLoader, BadFilesTable) {
  TestPlant plant;
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  name: x\n  steps: [\n", "s.hjson:4:1: end of input inside the array opened at 3:10"},
      {"{\n  steps: []\n}", "s.hjson:1: the scenario has no name"},
      {"{\n  name: x\n}", "s.hjson:1: the scenario has no steps"},
      {"{\n  name: x\n  stepz: []\n}", "s.hjson:3: unknown key 'stepz'"},
      {"{\n  name: x\n  steps: [\n    {jump: 1}\n  ]\n}", "s.hjson:4: unknown step kind 'jump'"},
      {"{\n  name: x\n  steps: [\n    {wait: -1}\n  ]\n}",
       "s.hjson:4: negative time in 'wait': -1"},
      {"{\n  name: x\n  timeout: -5\n  steps: []\n}", "s.hjson:3: negative time in 'timeout': -5"},
      {"{\n  name: x\n  steps: [\n    {wait: 1, within: 2}\n  ]\n}",
       "s.hjson:4: unknown key 'within'"},
      {"{\n  name: x\n  steps: [\n    {set: \"Nope.speed\", value: 1}\n  ]\n}",
       "s.hjson:4: unknown node 'Nope'"},
      {"{\n  name: x\n  steps: [\n    {clear: \"CementSilo1.colour\"}\n  ]\n}",
       "s.hjson:4: unknown key 'CementSilo1.colour'"},
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_QQ_1\", value: 1}\n  ]\n}",
       "s.hjson:4: unknown signal 'IORSH_QQ_1'"},
      {"{\n  name: x\n  steps: [\n    {expect: \"Mixer9.weight > 1\"}\n  ]\n}",
       "s.hjson:4: unknown node 'Mixer9' in \"Mixer9.weight > 1\""},
      {"{\n  name: x\n  steps: [\n    {fault: \"noise\", signal: \"IORSH_DO_004\", sigma: 1}\n"
       "  ]\n}",
       "s.hjson:4: 'IORSH_DO_004' is not an analog input (IORSH_AI_nn)"},
      {"{\n  name: x\n  steps: [\n    {fault: \"meteor\"}\n  ]\n}",
       "s.hjson:4: unknown fault 'meteor' (link_down, link_delay, noise, drift)"},
      {"{\n  name: x\n  steps: [\n    {controller_exits: 0, within: 5}\n  ]\n}",
       "s.hjson:4: controller_exits needs a controller (--controller CMD)"},
      {"{\n  name: x\n  steps: [\n    {wait_until: \"t > 1\"}\n  ]\n}",
       "s.hjson:4: wait_until needs 'within'"},
      {"{\n  name: x\n  steps: []\n  on: [\n    {when: \"t > 1\", do: [\n      {wait: 1}\n"
       "      {ramp: \"CementSilo1.speed\", from: 0, to: 1, over: -2}\n    ]}\n  ]\n}",
       "s.hjson:7: negative time in 'over': -2"},
      {"{\n  name: x\n  steps: []\n  watch: [\n    {always: \"CementSilo1.open = 1\"}\n  ]\n}",
       "s.hjson:5: '=' in \"CementSilo1.open = 1\" (compare with ==)"},
  };
  for (const auto& c : cases) {
    try {
      load(plant, c.text);
      ADD_FAILURE() << c.text << "\nwas accepted";
    } catch (const ScenarioError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, std::string(c.error).size()), c.error) << c.text;
    }
  }
}

TEST(ScenarioLoader, ReadsEveryStepKindWithItsLine) {
  TestPlant plant;
  Scenario s = load(plant,
                    "{\n  name: all kinds\n  timeout: 30\n  steps: [\n"
                    "    {wait: 1}\n"
                    "    {wait_until: \"t > 1\", within: 2}\n"
                    "    {expect: \"t > 0\"}\n"
                    "    {hold: \"t >= 0\", for: 1}\n"
                    "    {set: \"CementSilo1.speed\", value: 3}\n"
                    "    {clear: \"CementSilo1.speed\"}\n"
                    "    {ramp: \"CementSilo1.speed\", from: 0, to: 5, over: 2}\n"
                    "    {force: \"IORSH_DI_021\", value: 0, for: 1}\n"
                    "    {unforce: \"IORSH_DI_021\"}\n"
                    "    {fault: \"link_delay\", ms: 20, for: 1}\n"
                    "    {fault: \"drift\", signal: \"IORSH_AI_01\", per_second: 3}\n"
                    "    {controller_exits: 0, within: 9}\n"
                    "    {log: \"done\"}\n  ]\n}\n",
                    true);
  EXPECT_EQ(s.name, "all kinds");
  EXPECT_EQ(s.timeout, 30);
  std::vector<std::string> labels;
  for (const Step& step : s.steps) labels.push_back(std::to_string(step.line) + " " + step.label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "5 wait 1",
                        "6 wait_until t > 1 within 2",
                        "7 expect t > 0",
                        "8 hold t >= 0 for 1",
                        "9 set CementSilo1.speed = 3",
                        "10 clear CementSilo1.speed",
                        "11 ramp CementSilo1.speed from 0 to 5 over 2",
                        "12 force IORSH_DI_021 = 0 for 1",
                        "13 unforce IORSH_DI_021",
                        "14 fault link_delay 20 ms for 1",
                        "15 fault drift IORSH_AI_01 per_second 3",
                        "16 controller_exits 0 within 9",
                        "17 log done",
                    }));
  EXPECT_TRUE(s.uses_controller);
}

// --- the monitor's force commands ---------------------------------------------------------

TEST(ScenarioMonitor, ForceCommandsAndTheForcesInTheSimulatorsInfo) {
  TestPlant plant;
  std::mutex m;
  struct {
    const char* path;
    int status;
    const char* info;  // the simulator's info afterwards
  } cases[] = {
      {"/simulator/force/IORSH_DI_021/0", 200, R"({"forces":{"IORSH_DI_021":0}})"},
      {"/simulator/force/IORSH_AI_01/1.5", 200,
       R"({"forces":{"IORSH_DI_021":0,"IORSH_AI_01":1.5}})"},
      {"/simulator/force/IORSH_DI_021", 200, R"({"forces":{"IORSH_AI_01":1.5}})"},
      {"/simulator/force/IORSH_QQ_1/1", 404, R"({"forces":{"IORSH_AI_01":1.5}})"},
      {"/simulator/force", 400, R"({"forces":{"IORSH_AI_01":1.5}})"},
      {"/simulator/force/IORSH_AI_01/x\"y", 400, R"({"forces":{"IORSH_AI_01":1.5}})"},
      {"/simulator/force/IORSH_AI_01/", 200, R"({})"},
  };
  for (const auto& c : cases) {
    WebAnswer a = node_command(plant.objs, m, c.path);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    EXPECT_EQ(value_to_json(Value(plant.objs.at("simulator").get_info())).dump(), c.info) << c.path;
  }
  plant.mem.force("IORSH_DI_021", Value(0));
  tick_all(plant.objs, 1.0, kDt, plant.mem);
  EXPECT_EQ(plant.mem.get("IORSH_DI_021"), Value(0));  // the silo's switch writes underneath
  EXPECT_EQ(plant.mem.get_written("IORSH_DI_021"), Value(true));
}

// --- the JUnit report ---------------------------------------------------------------------

TEST(ScenarioReport, JunitHasOneTestcasePerScenarioAndSurvivesAnyOutput) {
  const std::string path = ::testing::TempDir() + "junit-" + std::to_string(::getpid()) + ".xml";
  std::vector<ScenarioResult> results(2);
  results[0] = {"good", "dir/good.hjson", true, "", 0, 1.5, {"    1.50 s  PASSED good"}, ""};
  results[1] = {"bad <one>",
                "bad.hjson",
                false,
                "expect X > 1 failed: X = 0",
                7,
                2.25,
                {"    2.25 s  FAILED: expect X > 1 failed: X = 0"},
                std::string("ctl \x01 says \xff hi\n")};
  std::string error;
  ASSERT_TRUE(write_junit(path, results, error)) << error;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 2);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_STREQ(suite.attribute("time").value(), "3.750");
  pugi::xml_node second = suite.child("testcase").next_sibling("testcase");
  EXPECT_STREQ(second.attribute("name").value(), "bad <one>");
  EXPECT_STREQ(second.attribute("classname").value(), "bad");
  EXPECT_EQ(second.attribute("line").as_int(), 7);
  EXPECT_STREQ(second.child("failure").attribute("message").value(), "expect X > 1 failed: X = 0");
  EXPECT_STREQ(second.child_value("failure"), "bad.hjson:7: expect X > 1 failed: X = 0");
  EXPECT_NE(std::string(second.child_value("system-out")).find("ctl ? says ? hi"),
            std::string::npos);
  EXPECT_FALSE(suite.child("testcase").child("failure"));
  EXPECT_FALSE(write_junit("/no/such/dir/junit.xml", results, error));
  EXPECT_EQ(error, "cannot write /no/such/dir/junit.xml");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zeb
