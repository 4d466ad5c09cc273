/*
 * Runs small scenarios against a simulated cement line plant and checks the engine, the loader,
 * the monitor's force commands, the reports and the excerpts of controller output. Most engine
 * tests build scenario text, load it against a plant that has already had one pass, then repeat
 * the same cycle: advance the clock, tick the nodes, call after_pass. The plant's nodes and signal
 * memory are shared by the ticking and the engine, so what a step writes in after_pass reaches the
 * nodes on the next tick. Expected messages carry the line numbers of the scenario text, so a
 * change in how that text is laid out changes the expectations too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <vector>

#include "zeblib/config/hjson.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/core/simulator_node.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/node_command.h"
#include "zebsimulator/scenario/condition.h"
#include "zebsimulator/scenario/controller_process.h"
#include "zebsimulator/scenario/engine.h"
#include "zebsimulator/scenario/loader.h"
#include "zebsimulator/scenario/report.h"

#include "cement_line_plant.h"

namespace zeb {
namespace {

// A silo over a weighed bin: enough for every kind of name a condition or step reads.
const char* const kPlant = kCementLinePlant;

// A power of two, so that scenario times add up exactly.
constexpr double kDt = 0.125;

// The plant after one pass (as plant-test checks scenarios against it).
struct TestPlant {
  // The Hjson text goes through a JSON value into a map from which the nodes are made. The members
  // are initialised in the order they are declared, so t is already 0 when the body uses it.
  TestPlant() : objs(make_objs(value_from_json(parse_hjson(kPlant, "plant")).as_map(), class_table())) {
    // Ticks once at t = 0 so that the nodes have computed values and written their signals before
    // a scenario is loaded. The tests that drive this plant start ticking at 0.125 s, and no pass
    // is repeated.
    tick_all(objs, t, kDt, mem);
  }
  NodeMap objs;
  SignalMemory mem;
  // Plant time in seconds, moved on by whoever ticks the plant. It is not the t of a condition:
  // scenario time counts from the engine's first pass, so plant time 0.125 is scenario time 0.
  double t = 0;
};

// The file name given here is why every expected loader message starts with "s.hjson:". The
// controller flag says whether a controller will be there; with false a controller_exits step is
// refused while loading, not when it is reached.
Scenario load(TestPlant& plant, const std::string& text, bool controller = false) {
  return load_scenario_text(text, "s.hjson", plant.objs, plant.mem, controller);
}

// Runs a scenario on its own plant, pass after pass of kDt, until it ends (at most 60 s).
struct ScenarioRun {
  // Loads and runs the whole scenario inside the constructor, so a test only reads the results.
  // Scenario time is 0 at the first after_pass, although the plant clock is then at 0.125 s. After
  // {wait: 1} the ninth pass has scenario time 8 * 0.125 = 1.0 and plant time 1.125, which is why
  // a step can expect t >= 1 && t < 1.1.
  explicit ScenarioRun(const std::string& text, ScenarioEngine::Hooks hooks = {}) {
    // A status hook stands for a controller being present, so the same hook decides whether
    // controller_exits may be used. This has to be read before the hooks are moved into the engine
    // on the next line, as a moved-from function may be empty.
    scenario = load(plant, text, static_cast<bool>(hooks.controller_status));
    ScenarioEngine engine(scenario, plant.objs, plant.mem, std::move(hooks));
    // 600 passes of 0.125 s cover 75 s of plant time. The bound keeps a scenario that does not end
    // from hanging the test; it then fails the check after the loop.
    for (int i = 0; i < 600 && !engine.done(); ++i) {
      plant.t += kDt;
      // The nodes run before the engine looks at them, so conditions see the values of this pass.
      // Swapping the two calls would judge each step on the previous pass and shift every time in
      // the tables.
      tick_all(plant.objs, plant.t, kDt, plant.mem);
      engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    }
    // EXPECT is used because an ASSERT returns from the function it stands in, which does not
    // compile in a constructor.
    EXPECT_TRUE(engine.done()) << text;
    // The engine is local to this constructor, so the outcome and the console lines are kept in
    // members for the test to read afterwards.
    outcome = engine.outcome();
    lines = engine.lines();
  }
  // Declared before the scenario, which was loaded against it, so the plant is destroyed after the
  // scenario.
  TestPlant plant;
  Scenario scenario;
  ScenarioOutcome outcome;
  std::vector<std::string> lines;
};

std::string scenario_text(const std::string& body) { return "{\n  name: case\n" + body + "\n}\n"; }

// --- steps, watches and triggers ---------------------------------------------------------

TEST(ScenarioEngine, StepsWatchesAndTriggersTable) {
  // Each row runs on a plant of its own, so no force or override carries over to the next. The
  // bounds in the bodies leave room for the pass length: drift of 100 per second read after 0.5 s
  // is about 50, inside 45 to 60. With forces of 100 for 1 s and 200 for 3 s on one signal, the
  // reading is 200 at 1.5 s and back to 0 at 3.5 s.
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
      {"a trigger's steps still running when the main steps end are waited for",
       "steps: [{wait: 1}]\non: [\n{when: \"t > 0.2\", do: [\n{wait: 2}\n{expect: \"false\"}]}]",
       false, "expect false failed", 7},
      {"a trigger still running at the timeout is named",
       "timeout: 2\nsteps: [{wait: 1}]\non: [\n{when: \"t > 0.2\", do: [\n{wait: 5}]}]", false,
       "timeout after 2.0 s waiting on step wait 5 (line 7) of the trigger at line 6", 7},
      {"a hold still running at the timeout is named",
       "timeout: 1\nsteps: [\n{hold: \"t >= 0\", for: 5}]", false,
       "timeout after 1.0 s waiting on hold t >= 0 (line 5) until 5.0 s", 5},
      {"a value that is missing fails a check whichever way it is asked",
       "steps: [\n{expect: \"not (CementBin1.contents.Water > 0)\"}]", false,
       "expect not (CementBin1.contents.Water > 0) failed: CementBin1.contents.Water = missing", 4},
      {"an error found while evaluating names its step's line",
       "steps: [\n{wait: 0.5}\n{expect: \"CementSilo1._type > CementSilo1.sig_open\"}]", false,
       "line 5: text compares with == and != only (position 19 in \"CementSilo1._type > "
       "CementSilo1.sig_open\")",
       5},
      // A set or clear of a key ends a ramp of that key: the later step wins.
      {"a set during a ramp of its key stands",
       "steps: [\n{ramp: \"CementSilo1.speed\", from: 100, to: 200, over: 4}\n{wait: 0.5}\n"
       "{set: \"CementSilo1.speed\", value: 0}\n{force: \"IORSH_DO_004\", value: 1}\n{wait: 2}\n"
       "{expect: \"CementScale1.amount == 0\"}]",
       true, "", 0},
      {"a clear during a ramp of its key stands",
       "steps: [\n{ramp: \"CementSilo1.speed\", from: 0, to: 0, over: 4}\n{wait: 0.5}\n"
       "{clear: \"CementSilo1.speed\"}\n{force: \"IORSH_DO_004\", value: 1}\n"
       "{wait_until: \"CementScale1.amount > 0\", within: 2}]",
       true, "", 0},
      // Forces of one signal stack: an inner one ends and the outer one stands again.
      {"an inner timed force gives the signal back to the outer force",
       "steps: [\n{force: \"IORSH_AI_01\", value: 100}\n{wait: 0.25}\n"
       "{force: \"IORSH_AI_01\", value: 200, for: 0.5}\n{expect: \"IORSH_AI_01 == 200\"}\n"
       "{wait: 1}\n{expect: \"IORSH_AI_01 == 100\"}]",
       true, "", 0},
      {"an outer timed force that ends first leaves the inner one standing",
       "steps: [\n{force: \"IORSH_AI_01\", value: 100, for: 1}\n"
       "{force: \"IORSH_AI_01\", value: 200, for: 3}\n{wait: 1.5}\n"
       "{expect: \"IORSH_AI_01 == 200\"}\n{wait: 2}\n{expect: \"IORSH_AI_01 == 0\"}]",
       true, "", 0},
      {"unforce ends every force of the signal",
       "steps: [\n{force: \"IORSH_AI_01\", value: 100}\n{force: \"IORSH_AI_01\", value: 200}\n"
       "{unforce: \"IORSH_AI_01\"}\n{wait: 0.25}\n{expect: \"IORSH_AI_01 == 0\"}]",
       true, "", 0},
      // The scenario ends a pass after its last step: watches and triggers see what it did.
      {"a watch sees what the last step did",
       "steps: [\n{wait: 0.5}\n{force: \"IORSH_DI_021\", value: 0}]\n"
       "watch: [\n{always: \"IORSH_DI_021 == 1\"}]",
       false, "watch IORSH_DI_021 == 1 failed at ...", 7},
      {"a trigger fires on what the last step did",
       "steps: [\n{wait: 0.5}\n{force: \"IORSH_DI_021\", value: 0}]\n"
       "on: [\n{when: \"IORSH_DI_021 == 0\", do: [\n{expect: \"false\"}]}]",
       false, "expect false failed", 8},
      {"a watch that reads a missing value fails",
       "steps: [{wait: 1}]\nwatch: [\n{always: \"CementBin1.contents.Water != 1\"}]", false,
       "watch CementBin1.contents.Water != 1 failed at 0.0 s: CementBin1.contents.Water = missing",
       5},
  };
  // The checks are EXPECTs, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) {
    ScenarioRun run(scenario_text(c.body));
    std::string all;
    // The console lines are joined only to be shown when the check of the verdict fails, as they
    // tell which step went wrong and when.
    for (const auto& l : run.lines) all += l + "\n";
    EXPECT_EQ(run.outcome.passed, c.passed) << c.what << "\n" << all;
    const std::string expected = c.message;
    // The size is tested first because the expected message of a passing row is empty: size() - 3
    // would wrap round to a huge unsigned number and substr would throw. Rows ending in "..."
    // leave out the rest of the message, such as the time at which a watch failed, and compare
    // only what stands before the dots.
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      EXPECT_EQ(run.outcome.message.substr(0, expected.size() - 3),
                expected.substr(0, expected.size() - 3))
          << c.what;
    } else {
      EXPECT_EQ(run.outcome.message, expected) << c.what;
    }
    // Checked for passing rows as well, where the line must stay 0.
    EXPECT_EQ(run.outcome.line, c.line) << c.what;
  }
}

// Fixes the exact layout of the console output, column widths included. The log step is told at
// the same 0.50 s as the end of the wait, so a step that takes no time runs in the pass in which
// the one before it ended.
TEST(ScenarioEngine, ConsoleLinesGiveTimeStepAndOutcome) {
  ScenarioRun run(scenario_text("steps: [\n{wait: 0.5}\n{log: \"dosing\"}]"));
  // An ASSERT, as the lines below index the vector and would read past its end if a line were
  // missing.
  ASSERT_EQ(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[0], "    0.50 s  line 4    wait 0.5: ok");
  // The verdict comes at 0.625 s, one pass after the log step. With two decimals this prints as
  // 0.62, because 0.625 is exact in binary and the tie goes to the even digit.
  EXPECT_EQ(run.lines[1], "    0.50 s  line 5    log dosing: ok");
  // The scenario passes a pass after its last step (passes of 0.125 s).
  EXPECT_EQ(run.lines[2], "    0.62 s  PASSED case");
}

TEST(ScenarioEngine, HoldsReportTheirEndAndWaitsKeepTheirScheduledTimes) {
  // A hold gives a line of its own when its time is up, besides the verdict, hence three lines
  // here. The second one carries the end time and how long the condition held.
  ScenarioRun hold(scenario_text("steps: [\n{hold: \"CementScale1.amount == 0\", for: 2}]"));
  ASSERT_TRUE(hold.outcome.passed) << hold.outcome.message;
  ASSERT_EQ(hold.lines.size(), 3u);
  EXPECT_EQ(hold.lines[1],
            "    2.00 s  line 4    hold CementScale1.amount == 0 for 2: held for 2.0 s");

  // 100 waits of 0.1 s on passes of 0.125 s end at 10 s, not at 100 passes.
  std::string steps = "steps: [";
  // If each wait were measured from the pass that ended the one before, every 0.1 s would be
  // rounded up to 0.125 s and the list would take 12.5 s. Counting from the scheduled end of the
  // previous wait gives 100 * 0.1 = 10 s. The upper limit of 10.125 allows one pass for the
  // rounding error of adding 0.1 a hundred times.
  for (int i = 0; i < 100; ++i) steps += "{wait: 0.1}, ";
  ScenarioRun waits(scenario_text(steps + "{expect: \"t >= 10 and t <= 10.125\"}]"));
  EXPECT_TRUE(waits.outcome.passed) << waits.outcome.message;
}

TEST(ScenarioEngine, ChecksThatPassWhileANameHasNoValueWarn) {
  // Both conditions are decided by the half that reads t, while the half that reads Water is
  // unknown. The checks therefore pass, but the name without a value is reported, since a misnamed
  // or empty reading could otherwise go unnoticed behind an "or". The first step holds at 0 s and
  // the second once t passes 0.5.
  ScenarioRun run(
      scenario_text("steps: [\n{expect: \"CementBin1.contents.Water > 0 or t >= 0\"}\n"
                    "{wait_until: \"CementBin1.contents.Water == 0 or t > 0.5\", within: 1}]"));
  ASSERT_TRUE(run.outcome.passed) << run.outcome.message;
  EXPECT_EQ(run.lines[0],
            "    0.00 s  line 4    expect CementBin1.contents.Water > 0 or t >= 0: ok (warning: "
            "CementBin1.contents.Water read no value)");
  EXPECT_EQ(
      run.outcome.warnings,
      (std::vector<std::string>{"line 4: CementBin1.contents.Water > 0 or t >= 0 held while "
                                "CementBin1.contents.Water read no value",
                                "line 5: CementBin1.contents.Water == 0 or t > 0.5 held while "
                                "CementBin1.contents.Water read no value"}));
  // The counterpart: a check whose names all have values passes without a warning.
  ScenarioRun clean(scenario_text("steps: [{expect: \"CementScale1.amount == 0\"}]"));
  EXPECT_TRUE(clean.outcome.warnings.empty());
}

TEST(ScenarioEngine, AControllerThatEndsUnaskedFailsAtOnceUnlessAllowed) {
  // An empty optional means the controller is still running; a number is the status it ended with.
  // Here it has ended before the first pass.
  std::optional<int> status = 3;
  ScenarioEngine::Hooks hooks;
  // The lambda captures status by reference. Each ScenarioRun below gets its own copy of the
  // hooks, but all copies read this one variable, so setting it to 127 further down changes what
  // the last run sees.
  hooks.controller_status = [&] { return status; };
  hooks.controller_tail = [] { return std::string("cleanup done\nbye"); };
  ScenarioRun ended(scenario_text("steps: [{wait: 5}]"), hooks);
  EXPECT_FALSE(ended.outcome.passed);
  // What the tail hook returns is appended after the status, so the message shows the controller's
  // last words without a look at its log.
  EXPECT_EQ(ended.outcome.message,
            "controller exited with status 3 at 0.0 s; its last lines:\ncleanup done\nbye");
  // The end is noticed on the first pass, at scenario time 0, and does not wait for the 5 s step
  // to finish.
  EXPECT_EQ(ended.outcome.seconds, 0);

  // With controller_may_exit the same early end is no failure, and the wait runs its full second.
  ScenarioRun allowed(scenario_text("controller_may_exit: true\nsteps: [{wait: 1}]"), hooks);
  EXPECT_TRUE(allowed.outcome.passed) << allowed.outcome.message;

  // A controller_exits step that is waiting takes the end: no failure, and none after.
  ScenarioRun expected(scenario_text("steps: [{controller_exits: 3, within: 1}, {wait: 1}]"),
                       hooks);
  EXPECT_TRUE(expected.outcome.passed) << expected.outcome.message;
  // One further down the list has not been reached: the end comes unasked.
  ScenarioRun too_early(scenario_text("steps: [{wait: 1}, {controller_exits: 3, within: 5}]"),
                        hooks);
  EXPECT_FALSE(too_early.outcome.passed);
  // rfind with position 0 only matches at the start, so this is a prefix test. The rest of the
  // message is the controller's tail, already checked above.
  EXPECT_EQ(too_early.outcome.message.rfind("controller exited with status 3 at 0.0 s", 0), 0u)
      << too_early.outcome.message;

  // A shell gives 127 when it cannot find the command. That fails the scenario even with
  // controller_may_exit, since the controller did not end early but did not run at all.
  status = 127;
  ScenarioRun cannot_start(scenario_text("controller_may_exit: true\nsteps: [{wait: 1}]"), hooks);
  EXPECT_EQ(cannot_start.outcome.message.rfind(
                "the controller command could not be started (exit status 127); see", 0),
            0u)
      << cannot_start.outcome.message;
}

// Drives the engine by hand instead of through ScenarioRun, because the override has to be looked
// at after every pass and not just at the end.
TEST(ScenarioEngine, RampOverridesOneValuePerPassAndLeavesTheEndValue) {
  TestPlant plant;
  Scenario s =
      load(plant, scenario_text("steps: [{ramp: \"CementSilo1.speed\", from: 0, to: 10, over: 1}, "
                                "{wait: 2}]"));
  ScenarioEngine engine(s, plant.objs, plant.mem, {});
  std::vector<double> seen;
  // The ramp does not hold up the list, so the wait starts along with it and the scenario ends
  // soon after 2 s. The limit of 5 s only matters if the scenario fails to end.
  while (!engine.done() && plant.t < 5) {
    plant.t += kDt;
    tick_all(plant.objs, plant.t, kDt, plant.mem);
    engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    // Read after after_pass, so seen[0] is what the engine wrote on its first pass, at scenario
    // time 0.
    seen.push_back(plant.objs.at("CementSilo1")._overrides.at("speed").as_real());
  }
  // A passed scenario has gone through at least the 2 s wait, so seen has well over five entries
  // and the indexing below stays in range.
  ASSERT_TRUE(engine.outcome().passed);
  EXPECT_DOUBLE_EQ(seen[0], 0);
  // The fifth pass is at 4 * 0.125 = 0.5 s, half way through the 1 s ramp: 0 + (10 - 0) * 0.5 = 5.
  EXPECT_NEAR(seen[4], 5, 1e-9);
  // The ramp is over after 1 s, but its last value stays as an override; it takes a clear step to
  // give the key back to the plant.
  EXPECT_DOUBLE_EQ(seen.back(), 10);
}

// Two timed link faults overlap and the hook is told the combined state at each change, not each
// fault by itself. This gives four calls: the drop starts, the 30 ms delay joins it, the drop ends
// at 1 s, and the delay ends at 2 s.
TEST(ScenarioEngine, LinkFaultsControllerExitsAndTheFaultList) {
  std::vector<LinkFault> link;
  std::optional<int> status;
  std::vector<std::string> seen_faults;
  ScenarioEngine::Hooks hooks;
  hooks.set_link_fault = [&](LinkFault f) { link.push_back(f); };
  // Empty at first, so the controller counts as running until the loop below sets a status.
  hooks.controller_status = [&] { return status; };
  TestPlant plant;
  Scenario s = load(plant,
                    scenario_text("steps: [\n{fault: \"link_down\", for: 1}\n"
                                  "{fault: \"link_delay\", ms: 30, for: 2}\n"
                                  "{controller_exits: 3, within: 5}]"),
                    true);
  ScenarioEngine engine(s, plant.objs, plant.mem, hooks);
  // The simulator node lists the active faults in its info. The pointer refers to a node held by
  // plant.objs, so it is good only as long as the plant is.
  auto* simulator = dynamic_cast<Simulator*>(plant.objs.find("simulator"));
  for (int i = 0; i < 40 && !engine.done(); ++i) {
    plant.t += kDt;
    tick_all(plant.objs, plant.t, kDt, plant.mem);
    // Pass i = 30 is at scenario time 30 * 0.125 = 3.75 s, inside the 5 s that controller_exits
    // waits. The status is set before after_pass, so the engine sees it on this same pass.
    if (i == 30) status = 3;
    engine.after_pass(plant.objs, plant.mem, plant.t, kDt);
    // Samples the fault list at 0 s, when both faults are active, and at 15 * 0.125 = 1.875 s,
    // when the drop has ended and the delay still has until 2 s.
    if (i == 0 || i == 15)
      seen_faults.push_back(value_to_json(Value(simulator->get_info())).dump());
  }
  ASSERT_TRUE(engine.done());
  EXPECT_TRUE(engine.outcome().passed) << engine.outcome().message;
  // Asserted before the entries are indexed. A fifth call would mean that the hook is also called
  // on passes where nothing changed.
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
  // A fresh plant, as the first one has already been run. The hooks are used again and still read
  // the same status variable, now 0.
  TestPlant other;
  Scenario wrong = load(other, scenario_text("steps: [{controller_exits: 1, within: 5}]"), true);
  ScenarioEngine e2(wrong, other.objs, other.mem, hooks);
  other.t += kDt;
  tick_all(other.objs, other.t, kDt, other.mem);
  // One pass is enough: the step is waiting from scenario time 0 and the controller has already
  // ended.
  e2.after_pass(other.objs, other.mem, other.t, kDt);
  EXPECT_EQ(e2.outcome().message, "controller_exits 1 failed: the controller ended with status 0");
}

// --- the loader ---------------------------------------------------------------------------

TEST(ScenarioLoader, BadFilesTable) {
  // One plant serves all rows, because loading is all they do: nothing is ticked and no step runs.
  TestPlant plant;
  struct {
    const char* text;
    // The start of the message. Some rows stop early, for instance before the kind of value a key
    // holds, so that only the part that matters to the reader is fixed.
    const char* error;
  } cases[] = {
      {"{\n  name: x\n  steps: [\n", "s.hjson:4:1: end of input inside the array opened at 3:10"},
      {"{\n  steps: [{wait: 1}]\n}", "s.hjson:1: the scenario has no name"},
      {"{\n  name: x\n}", "s.hjson:1: the scenario has no steps"},
      {"{\n  name: x\n  stepz: []\n}", "s.hjson:3: unknown key 'stepz'"},
      {"{\n  name: x\n  steps: [\n    {jump: 1}\n  ]\n}", "s.hjson:4: unknown step kind 'jump'"},
      {"{\n  name: x\n  steps: [\n    {wait: -1}\n  ]\n}",
       "s.hjson:4: negative time in 'wait': -1"},
      {"{\n  name: x\n  timeout: -5\n  steps: [{wait: 1}]\n}",
       "s.hjson:3: negative time in 'timeout': -5"},
      {"{\n  name: x\n  steps: [\n    {wait: 1, within: 2}\n  ]\n}",
       "s.hjson:4: unknown key 'within'"},
      {"{\n  name: x\n  steps: [\n    {set: \"Nope.speed\", value: 1}\n  ]\n}",
       "s.hjson:4: unknown node 'Nope'"},
      {"{\n  name: x\n  steps: [\n    {clear: \"CementSilo1.colour\"}\n  ]\n}",
       "s.hjson:4: unknown key 'CementSilo1.colour'"},
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_QQ_1\", value: 1}\n  ]\n}",
       "s.hjson:4: unknown signal 'IORSH_QQ_1'"},
      // A signal beyond the exchanged blocks that no node names reads 0 for ever: refused,
      // with the closest names the plant wires. Unwired names the controller exchanges stand.
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_DI_160\", value: 1}\n  ]\n}",
       "s.hjson:4: unknown signal 'IORSH_DI_160': no node of the plant names it and the "
       "controller does not exchange it (closest wired names: IORSH_DI_020, IORSH_DI_021, "
       "IORSH_DI_022)"},
      {"{\n  name: x\n  steps: [\n    {hold: \"not IORSH_DI_160\", for: 1}\n  ]\n}",
       "s.hjson:4: unknown signal 'IORSH_DI_160': no node of the plant names it"},
      {"{\n  name: x\n  steps: [\n    {unforce: \"IORSH_DO_999\"}\n  ]\n}",
       "s.hjson:4: unknown signal 'IORSH_DO_999': no node of the plant names it"},
      {"{\n  name: x\n  steps: [{wait: 1}]\n  watch: [\n    {always: \"IORSH_AI_64 < 5\"}\n"
       "  ]\n}",
       "s.hjson:5: unknown signal 'IORSH_AI_64': no node of the plant names it"},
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
      {"{\n  name: x\n  steps: [{wait: 1}]\n  on: [\n    {when: \"t > 1\", do: [\n      {wait: 1}\n"
       "      {ramp: \"CementSilo1.speed\", from: 0, to: 1, over: -2}\n    ]}\n  ]\n}",
       "s.hjson:7: negative time in 'over': -2"},
      {"{\n  name: x\n  steps: [{wait: 1}]\n  watch: [\n    {always: \"CementSilo1.open = 1\"}\n  "
       "]\n}",
       "s.hjson:5: '=' (compare with ==) at position 18 in \"CementSilo1.open = 1\""},
      // What cannot work is refused before anything runs.
      {"{\n  name: x\n  steps: [\n    {expect: \"CementBin1.contents.Cemnet != 0\"}\n  ]\n}",
       "s.hjson:4: unknown key 'CementBin1.contents.Cemnet' (CementBin1.contents has no material "
       "'Cemnet' (Aggregate, Admixture, Cement, Water, Concrete)) in \"CementBin1.contents.Cemnet "
       "!= 0\""},
      {"{\n  name: x\n  steps: [\n    {expect: \"CementBin1.d.no_such_key == 0\"}\n  ]\n}",
       "s.hjson:4: unknown key 'CementBin1.d.no_such_key' (CementBin1.d has no key 'no_such_key')"},
      {"{\n  name: x\n  steps: [\n    {expect: \"CementScale1.amount.kg > 0\"}\n  ]\n}",
       "s.hjson:4: unknown key 'CementScale1.amount.kg' (CementScale1.amount is a "},
      {"{\n  name: x\n  steps: []\n}", "s.hjson:3: the list of steps is empty"},
      {"{\n  name: x\n  steps: [{wait: 1}]\n  on: [{when: \"t > 1\", do: []}]\n}",
       "s.hjson:4: the list of steps is empty"},
      {"{\n  name: \"  \"\n  steps: [{wait: 1}]\n}", "s.hjson:2: the name is empty"},
      {"{\n  name: x\n  steps: [\n    {wait: 0.1, wait: 3}\n  ]\n}",
       "s.hjson:4: 'wait' is given twice (only one may stand)"},
      {"{\n  name: x\n  steps: [\n    {set: \"CementSilo1.speed\", value: \"fast\"}\n  ]\n}",
       "s.hjson:4: a text cannot stand where CementSilo1.speed holds a "},
      {"{\n  name: x\n  steps: [\n    {ramp: \"CementSilo1.sig_open\", from: 0, to: 1, over: 1}\n"
       "  ]\n}",
       "s.hjson:4: cannot ramp CementSilo1.sig_open: it holds a text"},
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_AI_00\", value: 70000}\n  ]\n}",
       "s.hjson:4: analog signal IORSH_AI_00 is forced to a whole number of counts from 0 to 8191, "
       "not 70000"},
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_DI_021\", value: 2}\n  ]\n}",
       "s.hjson:4: digital signal IORSH_DI_021 is forced to 0, 1, true or false, not 2"},
      {"{\n  name: x\n  steps: [\n    {force: \"IORSH_DI_021\", value: \"on\"}\n  ]\n}",
       "s.hjson:4: a signal is forced to a number or true/false, not a text"},
      {"{\n  name: x\n  steps: [\n    {fault: \"drift\", signal: \"IORSH_AI_64\", per_second: 1}\n"
       "  ]\n}",
       "s.hjson:4: 'IORSH_AI_64' is not sent to the controller"},
      {"{\n  name: x\n  steps: [\n    {fault: \"link_delay\", ms: 3000000000}\n  ]\n}",
       "s.hjson:4: a link delay of 3e+09 ms is beyond 60000 ms (60 s)"},
      {"{\n  name: x\n  steps: [\n    {controller_exits: 256, within: 5}\n  ]\n}",
       "s.hjson:4: exit status 256 cannot be (a process ends with 0 to 255)"},
      {"{\n  name: x\n  controller_may_exit: 1\n  steps: [{wait: 1}]\n}",
       "s.hjson:3: 'controller_may_exit' is true or false"},
  };
  for (const auto& c : cases) {
    try {
      // Loaded without a controller, which is what refuses controller_exits: 0. The row with
      // status 256 gets its own message all the same, so the range 0 to 255 is checked before the
      // presence of a controller.
      load(plant, c.text);
      // Reached only if load did not throw. It records the failure and goes on with the next row.
      ADD_FAILURE() << c.text << "\nwas accepted";
    } catch (const ScenarioError& e) {
      const std::string what = e.what();
      // Cuts the message to the length of the expected text. A message shorter than that is
      // compared whole and so fails.
      EXPECT_EQ(what.substr(0, std::string(c.error).size()), c.error) << c.text;
    }
  }
}

// Names the controller exchanges stand though no node wires them; a name beyond those blocks
// stands only when a node of the plant names it.
TEST(ScenarioLoader, SignalsBeyondTheExchangedBlocksStandOnlyWhenANodeNamesThem) {
  // A plant with a single scale wired to IORSH_AI_80. That number lies beyond the exchanged analog
  // inputs, as the refusal of IORSH_AI_64 in the table above shows, so only the naming by Scale9
  // makes it known.
  NodeMap objs = make_objs(
      value_from_json(parse_hjson(R"({Scale9: {_type: "Scale", sig: "IORSH_AI_80", range: 9}})",
                                  "plant"))
          .as_map(),
      class_table());
  SignalMemory mem;
  tick_all(objs, 0, kDt, mem);
  // IORSH_DI_127 and IORSH_AO_63 are named by no node here and are accepted because the controller
  // exchanges them. IORSH_AI_80 is accepted both in a condition and as the target of a force.
  const Scenario s = load_scenario_text(
      scenario_text("steps: [{expect: \"IORSH_AI_80 >= 0 and not IORSH_DI_127 and "
                    "IORSH_AO_63 == 0\"}, {force: \"IORSH_AI_80\", value: 3}]"),
      "s.hjson", objs, mem, false);
  EXPECT_EQ(s.steps.size(), 2u);
  try {
    // One number further on, nothing names the signal and nothing exchanges it. The list of
    // closest names has a single entry, because this plant wires only one.
    load_scenario_text(scenario_text("steps: [{force: \"IORSH_AI_81\", value: 3}]"), "s.hjson",
                       objs, mem, false);
    ADD_FAILURE() << "IORSH_AI_81 was accepted";
  } catch (const ScenarioError& e) {
    EXPECT_EQ(std::string(e.what()),
              "s.hjson:3: unknown signal 'IORSH_AI_81': no node of the plant names it and the "
              "controller does not exchange it (closest wired names: IORSH_AI_80)");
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
  // Line and label are joined into one string so that a single comparison checks the order, the
  // line and the wording of each step. The labels also appear in console lines and timeout
  // messages, so a change to them shows there too.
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
  // Set by the loader from the steps themselves; this list has link faults and a controller_exits
  // step.
  EXPECT_TRUE(s.uses_controller);
}

// --- the monitor's force commands ---------------------------------------------------------

TEST(ScenarioMonitor, ForceCommandsAndTheForcesInTheSimulatorsInfo) {
  // The rows share one plant and build on each other: each expected info is what all requests so
  // far have left. Reordering or removing a row changes the expectations of those after it.
  TestPlant plant;
  std::mutex m;
  struct {
    const char* path;
    int status;
    // A path with a value sets a force, and one with no value, or with an empty value after the
    // last slash, removes it. The refused requests expect the same info as the row before them,
    // which shows that a failed request leaves the forces alone.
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
    // Read after every request, including those answered with 404 or 400.
    EXPECT_EQ(value_to_json(Value(plant.objs.at("simulator").get_info())).dump(), c.info) << c.path;
  }
  // Goes straight to the signal memory, without the monitor. A force covers the written value and
  // does not replace it: after the tick, get gives the forced 0 while get_written gives the true
  // that the silo wrote, which is what shows again once the force ends.
  plant.mem.force("IORSH_DI_021", Value(0));
  tick_all(plant.objs, 1.0, kDt, plant.mem);
  EXPECT_EQ(plant.mem.get("IORSH_DI_021"), Value(0));  // the silo's switch writes underneath
  EXPECT_EQ(plant.mem.get_written("IORSH_DI_021"), Value(true));
}

// --- the JUnit report ---------------------------------------------------------------------

TEST(ScenarioReport, JunitHasOneTestcasePerScenarioAndSurvivesAnyOutput) {
  // The process id keeps test runs that go on at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "junit-" + std::to_string(::getpid()) + ".xml";
  // One result of each sort: passed, failed and skipped.
  std::vector<ScenarioResult> results(3);
  // The values are given by position, so a field added in the middle of ScenarioResult shifts
  // them. The 1.5 is the time of the testcase and the final 5.25 that of the teardown, which is
  // reported separately.
  results[0] = {"good", "dir/good.hjson", true, "", 0, 1.5, {"    1.50 s  PASSED good"}, "", {},
                false, 5.25};
  results[0].warnings = {"line 4: X > 1 or t > 0 held while X read no value"};
  results[1] = {"bad <one>",
                "bad.hjson",
                false,
                "expect X > 1 failed: X = 0",
                7,
                2.25,
                {"    2.25 s  FAILED: expect X > 1 failed: X = 0"},
                std::string("ctl \x01 says \xff hi\n"),
                {},
                false,
                0.5};
  results[2].name = "later";
  results[2].file = "later\xc0\xaf.hjson";  // an overlong '/' in a file name
  results[2].skipped = true;
  results[2].message = "not run: interrupted";
  std::string error;
  // The suite's time is the run's wall time as given, not a sum of the testcases' times.
  ASSERT_TRUE(write_junit(path, results, 9.5, error)) << error;
  // The file is read back by an XML parser, so the checks compare unescaped text. A name such as
  // "bad <one>" written without escaping would already fail to load.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path.c_str()));
  pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  // The skipped scenario counts among the tests but not among the failures.
  EXPECT_EQ(suite.attribute("tests").as_int(), 3);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);
  // The 9.5 passed to write_junit. Adding up the testcases would give 1.5 + 2.25 = 3.75.
  EXPECT_STREQ(suite.attribute("time").value(), "9.500");
  pugi::xml_node first = suite.child("testcase");
  EXPECT_FALSE(first.child("failure"));
  // A testcase's time ends with its verdict; the teardown is a line of its output.
  EXPECT_STREQ(first.attribute("time").value(), "1.500");
  EXPECT_STREQ(first.child_value("system-out"),
               "    1.50 s  PASSED good\n"
               "teardown after the verdict: 5.250 s (controller stopped, plant closed)\n");
  // Warnings go to system-err with a prefix and do not turn the testcase into a failure.
  EXPECT_STREQ(first.child_value("system-err"),
               "warning: line 4: X > 1 or t > 0 held while X read no value\n");
  pugi::xml_node second = first.next_sibling("testcase");
  EXPECT_STREQ(second.attribute("name").value(), "bad <one>");
  // The class name is the scenario file without its extension.
  EXPECT_STREQ(second.attribute("classname").value(), "bad");
  EXPECT_EQ(second.attribute("line").as_int(), 7);
  // The attribute holds the bare message, and the element's text puts file and line in front of
  // it.
  EXPECT_STREQ(second.child("failure").attribute("message").value(), "expect X > 1 failed: X = 0");
  EXPECT_STREQ(second.child_value("failure"), "bad.hjson:7: expect X > 1 failed: X = 0");
  // The control character 0x01 and the stray byte 0xff each become one question mark; the text
  // around them is kept.
  EXPECT_NE(std::string(second.child_value("system-out")).find("ctl ? says ? hi"),
            std::string::npos);
  pugi::xml_node third = second.next_sibling("testcase");
  EXPECT_STREQ(third.child("skipped").attribute("message").value(), "not run: interrupted");
  // The two bytes of the overlong form are replaced one by one, which gives two question marks.
  EXPECT_STREQ(third.attribute("file").value(), "later??.hjson");
  // A skipped result also has passed unset here, so the writer has to look at skipped first or it
  // would report a failure.
  EXPECT_FALSE(third.child("failure"));

  // A failed write leaves the old report whole and says why.
  EXPECT_FALSE(write_junit("/no/such/dir/junit.xml", results, 9.5, error));
  // The directory does not exist, so the write fails. Only the start of the message is compared,
  // because what follows is the reason for the failure.
  EXPECT_EQ(error.rfind("cannot write /no/such/dir/junit.xml: ", 0), 0u) << error;
  std::remove(path.c_str());
}

// Whatever bytes come in, what goes out is well-formed UTF-8 of characters XML 1.0 allows.
// What a controller wrote reaches the console only as printable text: it cannot move the
// cursor, clear a line or recolour plant-test's own lines.
TEST(ScenarioReport, PrintableTextEscapesControlCharactersTable) {
  // Line feeds, tabs and UTF-8 letters pass through, while other control characters become a
  // visible \x and two hex digits. A carriage return counts among these: "50%\rPASSED" would
  // otherwise let the second part overwrite the first on a terminal. The row with a zero byte
  // gives its length, as a string built from the bare literal would end at that byte.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text\nnext line\tand a tab", "plain text\nnext line\tand a tab"},
      {"50%\rPASSED", "50%\\x0dPASSED"},
      {"\x1b[2K\x1b[1A  FAILED", "\\x1b[2K\\x1b[1A  FAILED"},
      {std::string("a\0b\x08\x7f", 5), "a\\x00b\\x08\\x7f"},
      {"K\xc3\xbchler", "K\xc3\xbchler"},  // UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

// A malformed sequence gives one question mark per byte, so the three bytes of a surrogate give
// three. U+FFFE is well-formed UTF-8 but not allowed in XML, and gives one for the whole
// character. Unlike printable_text, this keeps the carriage return, which XML can hold.
TEST(ScenarioReport, XmlTextKeepsCharactersAndReplacesWhatXmlCannotHoldTable) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain text\tand\r\nlines", "plain text\tand\r\nlines"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("nul \0 bell \x07 esc \x1b", 18), "nul ? bell ? esc ?"},
      {"lone \x80 continuation, cut \xe2\x82", "lone ? continuation, cut ??"},
      {"\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf", "?? ??? ????"},       // overlong forms of '/'
      {"\xed\xa0\x80 \xed\xbf\xbf", "??? ???"},                        // surrogates
      {"\xef\xbf\xbe \xef\xbf\xbf \xef\xbf\xbd", "? ? \xef\xbf\xbd"},  // U+FFFE, U+FFFF, U+FFFD
      {"\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xff", "???? ???? ?"},       // beyond U+10FFFF
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                        // U+10FFFF itself
  };
  for (const auto& c : cases) EXPECT_EQ(xml_text(c.in), c.out) << c.in;
}

// Random controller output, file names and messages still give a file the JUnit schema accepts.
TEST(ScenarioReport, JunitOfRandomBytesPassesTheSchema) {
  // The exit status of a trial call tells whether the tool is there. Without it the test is
  // skipped, not failed.
  if (std::system("xmllint --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xmllint is not installed (scripts/install-deps installs it)";
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "junit-random-" + std::to_string(::getpid()) + ".xml";
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The calls to
  // bytes inside braces are evaluated from left to right, which keeps the sequence the same across
  // compilers.
  std::mt19937 random(7);
  // Gives n bytes of any value from 0 to 255, zero bytes and broken UTF-8 included.
  auto bytes = [&](size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
  };
  std::vector<ScenarioResult> results(3);
  // Random bytes go into the name, file, message, console line and 64 KiB of output, so every text
  // path of the writer is covered by one failing result.
  results[0] = {bytes(40),    bytes(30),        false, bytes(200), 3, 1.0,
                {bytes(300)}, bytes(64 * 1024), {},    false, 2.0};
  results[0].warnings = {bytes(100)};
  results[1] = {bytes(10), bytes(10), true, "", 0, 0.5, {}, "", {}, false, 0};
  results[2].name = bytes(20);
  results[2].file = bytes(20);
  results[2].skipped = true;
  results[2].message = bytes(20);
  std::string error;
  ASSERT_TRUE(write_junit(path, results, 3.0, error)) << error;
  const std::string schema = std::string(ZEB_TEST_DATA_DIR) + "/junit/junit.xsd";
  // xmllint exits with 0 only if the file is well-formed and fits the schema. The paths are quoted
  // because they pass through a shell.
  EXPECT_EQ(
      std::system(("xmllint --noout --schema '" + schema + "' '" + path + "' 2>/dev/null").c_str()),
      0);
  // The check itself fails on a file that breaks the schema.
  const std::string broken = path + ".broken.xml";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before xmllint reads it.
  std::ofstream(broken) << "<testsuites><testsuite name=\"x\"><testcase/></testsuite></testsuites>";
  // Guards against a check that accepts everything, which would make the result above worthless.
  EXPECT_NE(std::system(
                ("xmllint --noout --schema '" + schema + "' '" + broken + "' 2>/dev/null").c_str()),
            0);
  std::remove(path.c_str());
  std::remove(broken.c_str());
}

// --- the controller's output --------------------------------------------------------------

TEST(ScenarioControllerOutput, ExcerptKeepsHeadAndTailAndLastLinesComeFromTheEnd) {
  const std::string path =
      ::testing::TempDir() + "controller-out-" + std::to_string(::getpid()) + ".log";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  // Binary mode keeps line ends as single bytes, so the file has exactly text.size() bytes and the
  // counts below are right.
  std::ofstream(path, std::ios::binary) << text;
  const std::string excerpt = output_excerpt(path, 12, 20);
  EXPECT_EQ(excerpt, text.substr(0, 12) + "\n... (" + std::to_string(text.size() - 32) +
                         " bytes left out) ...\n" + text.substr(text.size() - 20));
  // Head and tail together cover the file exactly, so there is nothing to leave out and no note is
  // put in.
  EXPECT_EQ(output_excerpt(path, text.size(), 0), text);  // a short output is kept whole
  // The line end that closes the file does not count as an extra empty line and is not part of the
  // result.
  EXPECT_EQ(last_lines(path, 3), "line 1997\nline 1998\nline 1999");
  std::ofstream(path, std::ios::binary) << "only\n";
  // With fewer lines than asked for, those there are come back.
  EXPECT_EQ(last_lines(path, 3), "only");
  // A file that does not exist gives an empty text and no exception, so a message can be built
  // even when there is no output.
  EXPECT_EQ(last_lines(path + ".missing", 3), "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace zeb
