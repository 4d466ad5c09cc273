// plant-test end to end: the built program on the demo plant with the demo controller, in a
// temporary working directory, on free ports.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include <pugixml.hpp>

#include "process.h"
#include "zeblib/jsons.h"

namespace zeb::e2e {
namespace {

const fs::path kExamples = ZEB_EXAMPLES_DIR;

std::string demo_controller() {
  return std::string(ZEB_DEMO_CONTROLLER_EXE) + " --port {port} --structure " +
         (kExamples / "demo" / "structure.hjson").string() + " --recipe " +
         (kExamples / "demo" / "recipe.hjson").string() + " --batches 1 --link-timeout 3000";
}

std::vector<std::string> plant_args(std::vector<std::string> more) {
  std::vector<std::string> args{"--structure-hjson",
                                (kExamples / "demo" / "structure.hjson").string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The whole scenario library of the demo plant, as many at once as the machine holds (fewer
// when the programs run under a sanitizer, which makes every pass several times slower).
TEST(PlantTestProgram, ExamplesPassWithTheDemoController) {
  Sandbox box;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const char* jobs = "4";
#else
  const char* jobs = "0";
#endif
  std::vector<std::string> args =
      plant_args({"-j", jobs, "--controller", demo_controller(), "--junit", "junit.xml"});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kExamples / "scenarios"))
    if (entry.path().extension() == ".hjson") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 12u);
  args.insert(args.end(), files.begin(), files.end());
  Process p(ZEB_PLANT_TEST_EXE, args, box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(170)), 0) << p.out() << p.err();
  const std::string all_passed = std::to_string(files.size()) + " passed, 0 failed";
  EXPECT_NE(p.out().find(all_passed), std::string::npos) << p.out();

  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), static_cast<int>(files.size()));
  EXPECT_EQ(suite.attribute("failures").as_int(), 0);
  pugi::xml_node normal = suite.find_child_by_attribute("testcase", "name",
                                                        "normal batch within tolerance");
  ASSERT_TRUE(normal);
  // The controller's output rides along as the test case's output.
  EXPECT_NE(std::string(normal.child_value("system-out")).find("demo-controller: recipe"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(box.work() / "normal_batch_within_tolerance.controller.log"));
  EXPECT_TRUE(fs::exists(box.work() / "plant-test.log"));
  EXPECT_TRUE(fs::exists(box.work() / "plant-test.1.log"));
}

TEST(PlantTestProgram, BadScenarioFileExitsTwoAndRunsNothing) {
  Sandbox box;
  box.write(box.work() / "good.hjson", "{name: \"good\", steps: [{wait: 0.1}]}");
  box.write(box.work() / "bad.hjson",
            "{\n  name: bad\n  steps: [\n    {set: \"Nope.speed\", value: 1}\n  ]\n}\n");
  Process p(ZEB_PLANT_TEST_EXE, plant_args({"--junit", "junit.xml", "good.hjson", "bad.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.err(), "bad.hjson:4: unknown node 'Nope'\n");
  EXPECT_EQ(p.out().find("scenario good"), std::string::npos) << p.out();
  EXPECT_FALSE(fs::exists(box.work() / "junit.xml"));

  Process usage(ZEB_PLANT_TEST_EXE, {"--port", "x", "good.hjson"}, box.work());
  EXPECT_EQ(usage.wait(), 2);
}

TEST(PlantTestProgram, ControllerThatCannotStartFailsItsScenarioAndTheNextRuns) {
  Sandbox box;
  box.write(box.work() / "one.hjson", "{name: \"one\", steps: [{wait: 2}]}");
  box.write(box.work() / "two.hjson", "{name: \"two\", steps: [{wait: 2}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "/no/such/controller", "--junit", "junit.xml", "one.hjson",
                        "two.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(), 1) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_NE(out.find("scenario two"), std::string::npos) << out;
  EXPECT_NE(out.find("FAILED: the controller command could not be started (exit status 127)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0 passed, 2 failed"), std::string::npos) << out;
}

TEST(PlantTestProgram, RecordKeepsEachScenarioWithItsStepsAsEvents) {
  Sandbox box;
  box.write(box.work() / "force.hjson",
            "{\n  name: forced gate\n  steps: [\n    {force: \"IORSH_DI_011\", value: 1, for: 0.2}\n"
            "    {wait: 0.5}\n  ]\n}\n");
  Process p(ZEB_PLANT_TEST_EXE, plant_args({"--record", "rec", "force.hjson"}), box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.out() << p.err();
  std::vector<std::string> events;
  std::string end_reason;
  for (const Value& r : read_jsons_xz((box.work() / "rec" / "forced_gate.jsonl.xz").string())) {
    const Map& m = r.as_map();
    if (m.at("kind") == Value("event")) events.push_back(m.at("event").as_str());
    if (m.at("kind") == Value("end")) end_reason = m.at("reason").as_str();
  }
  EXPECT_EQ(end_reason, "passed");
  auto has = [&](const char* e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("scenario") && has("force_set") && has("force_cleared"))
      << ::testing::PrintToString(events);

  // A folder that cannot be written is found before anything runs.
  box.write(box.work() / "plain-file", "x");
  Process bad(ZEB_PLANT_TEST_EXE, plant_args({"--record", "plain-file/rec", "force.hjson"}),
              box.work());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("--record plain-file/rec"), std::string::npos) << bad.err();
  EXPECT_EQ(bad.out().find("scenario forced gate"), std::string::npos) << bad.out();
}

TEST(PlantTestProgram, InterruptStopsTheControllerAndStillWritesTheReport) {
  Sandbox box;
  box.write(box.work() / "long.hjson", "{name: \"long\", steps: [{wait: 100}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "echo $$ > controller.pid; exec sleep 100", "--junit",
                        "junit.xml", "long.hjson"}),
            box.work());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(box.work() / "controller.pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 1) << p.out() << p.err();
  std::ifstream pid_file(box.work() / "controller.pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // the controller is gone
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node tc = junit.child("testsuites").child("testsuite").child("testcase");
  EXPECT_STREQ(tc.child("failure").attribute("message").value(), "interrupted");
}

}  // namespace
}  // namespace zeb::e2e
