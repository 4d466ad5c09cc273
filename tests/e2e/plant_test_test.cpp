// plant-test end to end: the built program on the demo plant with the demo controller, in a
// temporary working directory, on free ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <algorithm>

#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "process.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_tools.h"

namespace zeb::e2e {
namespace {

// Runs the built plant-test program as a child process and checks what its user would see: exit
// status, standard output and error, JUnit report, logs and recordings. Each test makes a Sandbox,
// writes small scenario files into its work folder or takes the examples library, starts a Process
// there and reads the results after wait(). Status 0 means that the scenarios passed, 1 that one
// failed or was interrupted, and 2 that the run was refused before it started. Processes in one
// sandbox write to the same stdout.txt and stderr.txt, emptied at each start, so a test must read
// one program's output before it starts the next.
const fs::path kExamples = ZEB_EXAMPLES_DIR;

// The `{port}` is not filled in here: it reaches plant-test literally, inside the one string that
// follows --controller.
std::string demo_controller() {
  return std::string(ZEB_DEMO_CONTROLLER_EXE) + " --port {port} --structure " +
         (kExamples / "demo" / "structure.hjson").string() + " --recipe " +
         (kExamples / "demo" / "recipe.hjson").string() + " --batches 1 --link-timeout 3000";
}

// Puts the demo plant's structure option in front of `more`, so a test lists only its own options
// and scenario files. Tests that need another structure, or none, pass their arguments to Process
// directly.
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
  // A directory iterator gives its entries in no set order; sorting makes the command line the
  // same on every run.
  std::sort(files.begin(), files.end());
  // Guards against an examples folder that is empty or has lost files, where the checks below
  // would hold with little or nothing run.
  ASSERT_GE(files.size(), 12u);
  args.insert(args.end(), files.begin(), files.end());
  Process p(ZEB_PLANT_TEST_EXE, args, box.work());
  // wait() gives -1 when the time runs out, so a hang fails here too. The assertion ends the test
  // because the rest reads a report that only a finished run leaves.
  ASSERT_EQ(p.wait(std::chrono::seconds(170)), 0) << p.out() << p.err();
  // With 14 files, for example, the summary must hold "14 passed, 0 failed", so a scenario that
  // was dropped without a word also fails the test.
  const std::string all_passed = std::to_string(files.size()) + " passed, 0 failed";
  EXPECT_NE(p.out().find(all_passed), std::string::npos) << p.out();

  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), static_cast<int>(files.size()));
  EXPECT_EQ(suite.attribute("failures").as_int(), 0);
  // The lookup goes by the scenario's name, not its file name, so renaming that scenario in the
  // library breaks this test. The controller log checked below takes its name from the same text,
  // with underscores for the spaces.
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

// Every scenario of the library finds a controller that does nothing: one that sleeps through
// the scenario, and one that prints a line and ends with its fault status at once. A scenario
// that passes against either would pass against any controller.
TEST(PlantTestProgram, ExamplesFailWithControllersThatDoNothing) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kExamples / "scenarios"))
    if (entry.path().extension() == ".hjson") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 12u);
  // The first controller stays alive but silent, the second ends by itself, so both ways of doing
  // nothing are covered.
  for (const char* controller : {"sleep 600", "echo starting; exit 1"}) {
    SCOPED_TRACE(controller);
    // Made anew for each controller, so that the second round cannot read the junit.xml left by
    // the first.
    Sandbox box;
    std::vector<std::string> args =
        plant_args({"-j", "0", "--controller", controller, "--junit", "junit.xml"});
    args.insert(args.end(), files.begin(), files.end());
    Process p(ZEB_PLANT_TEST_EXE, args, box.work());
    // Status 1 and not 2: the scenarios must have been run and failed, not refused as bad input.
    ASSERT_EQ(p.wait(std::chrono::seconds(240)), 1) << p.out() << p.err();
    // The failed count equals the number of files, so a longer number that ends in 0, as in "10
    // passed", cannot match by accident: with 12 files it would need 22 results.
    EXPECT_NE(p.out().find("0 passed, " + std::to_string(files.size()) + " failed"),
              std::string::npos)
        << p.out();
    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
    // Checks the verdicts one by one, so that a scenario which passes against an idle controller
    // is named in the message.
    for (pugi::xml_node tc : junit.child("testsuites").child("testsuite").children("testcase"))
      EXPECT_TRUE(tc.child("failure")) << tc.attribute("name").value();
  }
}

// The good file comes first on the command line, so the absence of its output shows that the files
// are checked together before the first one runs.
TEST(PlantTestProgram, BadScenarioFileExitsTwoAndRunsNothing) {
  Sandbox box;
  box.write(box.work() / "good.hjson", "{name: \"good\", steps: [{wait: 0.1}]}");
  // The unknown node stands on the fourth line of this text: the brace, the name and the steps
  // take the first three. That is the 4 in the expected message.
  box.write(box.work() / "bad.hjson",
            "{\n  name: bad\n  steps: [\n    {set: \"Nope.speed\", value: 1}\n  ]\n}\n");
  Process p(ZEB_PLANT_TEST_EXE, plant_args({"--junit", "junit.xml", "good.hjson", "bad.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(), 2);
  // Compares the whole of standard error, so a second message or a log line there would fail the
  // test as well.
  EXPECT_EQ(p.err(), "bad.hjson:4: unknown node 'Nope'\n");
  EXPECT_EQ(p.out().find("scenario good"), std::string::npos) << p.out();
  EXPECT_FALSE(fs::exists(box.work() / "junit.xml"));

  // A port that is not a number is a usage error and shares status 2 with the bad scenario file.
  Process usage(ZEB_PLANT_TEST_EXE, {"--port", "x", "good.hjson"}, box.work());
  EXPECT_EQ(usage.wait(), 2);
}

// A plant file named as a folder stops plant-test before anything runs, naming the option, as it
// stops the simulator.
TEST(PlantTestProgram, PlantFileThatIsAFolderExitsTwoNamingTheOption) {
  Sandbox box;
  box.write(box.work() / "good.hjson", "{name: \"good\", steps: [{wait: 0.1}]}");
  fs::create_directories(box.work() / "plant");
  // Does not use plant_args, which would put the demo plant's own --structure-hjson in front of
  // the folder under test.
  Process p(ZEB_PLANT_TEST_EXE, {"--structure-hjson", "plant", "good.hjson"}, box.work());
  EXPECT_EQ(p.wait(), 2);
  EXPECT_EQ(p.err(),
            "plant-test: cannot build the plant: --structure-hjson: 'plant' is not a regular "
            "file\n");
  EXPECT_EQ(p.out().find("scenario good"), std::string::npos) << p.out();
}

// A saved plant state that does not fit the plant stops the run before anything runs, naming
// the first mismatch: given on the command line or by a scenario (relative to its file).
TEST(PlantTestProgram, InitialStateThatDoesNotFitExitsTwoAndRunsNothing) {
  Sandbox box;
  box.write(box.work() / "good.hjson", "{name: \"good\", steps: [{wait: 0.1}]}");
  // Well-formed and of the right format, but it lists a node that the demo plant lacks, so it gets
  // past parsing and fails on the comparison with the plant.
  box.write(box.work() / "other.json",
            R"({"format": "zebsim-plant-state", "version": 1, "clock": 0,
                "plant": {"nodes": {"Kiln1": "Silo"}}, "nodes": {}})");
  // Lies beside saved.hjson, which names it as plain "damaged.json". The expected message says
  // sub/damaged.json, which proves that the path is taken from the scenario's folder and not from
  // the working directory.
  box.write(box.work() / "sub" / "damaged.json", "{\"format\": ");
  // A key of the wrong kind, which failed the run at its first pass with exit status 1.
  std::ifstream saved_file(kExamples / "scenarios" / "saved" / "mid_batch.state.json");
  std::string saved((std::istreambuf_iterator<char>(saved_file)), std::istreambuf_iterator<char>());
  // The inner find moves the start to the CementSilo1 object, so an equal speed in a node before
  // it is not the one changed. If that object is missing, the search starts at npos and finds
  // nothing, so the one assertion below covers both failures.
  const size_t speed = saved.find("\"speed\": 30", saved.find("\"CementSilo1\": {"));
  ASSERT_NE(speed, std::string::npos);
  // The 11 is the length of the text found: seven characters for the quoted key, two for the colon
  // and the space, two for the 30. The rest of the saved state stays as it was, so only the kind
  // of this value can be at fault.
  box.write(box.work() / "fast.json", saved.replace(speed, 11, "\"speed\": \"fast\""));
  box.write(box.work() / "sub" / "saved.hjson",
            "{name: \"saved\", initial_state: \"damaged.json\", steps: [{wait: 0.1}]}");
  struct Case {
    std::vector<std::string> args;
    // Text that must appear somewhere in standard error; it need not be the whole message.
    const char* names;
  } cases[] = {
      {{"--initial-state", "other.json", "good.hjson"},
       "plant state other.json: it was saved from another plant: node 'Kiln1' (Silo) is not in "
       "this plant"},
      {{"good.hjson", "sub/saved.hjson"}, "plant state sub/damaged.json: damaged, not JSON"},
      {{"--initial-state", "fast.json", "good.hjson"},
       "plant state fast.json: node 'CementSilo1': \"speed\" must be a number, got 'fast'"},
  };
  for (const Case& c : cases) {
    Process p(ZEB_PLANT_TEST_EXE, plant_args(c.args), box.work());
    EXPECT_EQ(p.wait(), 2) << p.out() << p.err();
    EXPECT_NE(p.err().find(c.names), std::string::npos) << p.err();
    // No scenario name here: the bare word with its space rules out a start line for either file.
    EXPECT_EQ(p.out().find("scenario "), std::string::npos) << p.out();
  }
}

// The scenarios only wait, so they would pass by themselves; the failures can come only from the
// controller. The second one must still be run, since a controller that cannot start does not end
// the whole run.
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
  // 127 is the status a POSIX shell gives for a command it cannot find.
  EXPECT_NE(out.find("FAILED: the controller command could not be started (exit status 127)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0 passed, 2 failed"), std::string::npos) << out;
}

// The golden-run gate on plant-test's own recording of a batch: it matches itself, and the same
// recording cut off halfway (as a run killed on the way leaves it) never matches.
TEST(PlantTestProgram, ARecordingOfABatchCutOffHalfwayNeverMatches) {
  Sandbox box;
  const std::string scenario = (kExamples / "scenarios" / "normal_batch.hjson").string();
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", demo_controller(), "--record", "rec", scenario}),
            box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(150)), 0) << p.out() << p.err();
  std::vector<fs::path> recordings;
  for (const auto& e : fs::directory_iterator(box.work() / "rec")) recordings.push_back(e.path());
  ASSERT_EQ(recordings.size(), 1u);
  auto diff = [&](const fs::path& a, const fs::path& b) {
    std::ostringstream out, err;
    const int status = record_diff(a.string(), b.string(), DiffOptions{}, out, err);
    return std::make_pair(status, out.str() + err.str());
  };
  const auto [same, said] = diff(recordings[0], recordings[0]);
  // The base case: without it, a comparison that rejected everything would pass the checks on the
  // cut file.
  EXPECT_EQ(same, 0) << said;
  const fs::path cut = box.work() / "cut.jsonl.xz";
  fs::copy_file(recordings[0], cut);
  // Half of the compressed file keeps a valid beginning but loses its end, as when the writer was
  // stopped.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  // Tries the cut file on either side, because the comparison might look for an end in only one of
  // its two inputs.
  for (bool cut_first : {false, true}) {
    const auto [status, text] = cut_first ? diff(cut, recordings[0]) : diff(recordings[0], cut);
    EXPECT_EQ(status, 3) << text;
    EXPECT_NE(text.find("incomplete"), std::string::npos) << text;
  }
}

TEST(PlantTestProgram, RecordKeepsEachScenarioWithItsStepsAsEvents) {
  Sandbox box;
  // The force lasts 0.2 and the wait after it 0.5, which leaves time for the release to be
  // recorded before the scenario ends.
  box.write(
      box.work() / "force.hjson",
      "{\n  name: forced gate\n  steps: [\n    {force: \"IORSH_DI_011\", value: 1, for: 0.2}\n"
      "    {wait: 0.5}\n  ]\n}\n");
  Process p(ZEB_PLANT_TEST_EXE, plant_args({"--record", "rec", "force.hjson"}), box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.out() << p.err();
  std::vector<std::string> events;
  std::string end_reason;
  // The file name comes from the scenario's name, "forced gate", not from force.hjson. Event
  // records are gathered by name, and the end record gives the reason the recording closed.
  for (const Value& r : read_jsons_xz((box.work() / "rec" / "forced_gate.jsonl.xz").string())) {
    const Map& m = r.as_map();
    if (m.at("kind") == Value("event")) events.push_back(m.at("event").as_str());
    if (m.at("kind") == Value("end")) end_reason = m.at("reason").as_str();
  }
  EXPECT_EQ(end_reason, "passed");
  auto has = [&](const char* e) {
    return std::find(events.begin(), events.end(), e) != events.end();
  };
  EXPECT_TRUE(has("scenario") && has("force_set") && has("force_cleared"))
      << ::testing::PrintToString(events);

  // A folder that cannot be written is found before anything runs.
  box.write(box.work() / "plain-file", "x");
  // A path below a regular file cannot be created even by root, whereas a folder without write
  // permission would not stop root.
  Process bad(ZEB_PLANT_TEST_EXE, plant_args({"--record", "plain-file/rec", "force.hjson"}),
              box.work());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("--record plain-file/rec"), std::string::npos) << bad.err();
  EXPECT_EQ(bad.out().find("scenario forced gate"), std::string::npos) << bad.out();
}

TEST(PlantTestProgram, InterruptStopsTheControllerAndStillWritesTheReport) {
  Sandbox box;
  box.write(box.work() / "long.hjson", "{name: \"long\", steps: [{wait: 100}]}");
  // `exec` keeps the shell's process id, so the number written to controller.pid is also that of
  // the sleep that must be gone later.
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "echo $$ > controller.pid; exec sleep 100", "--junit",
                        "junit.xml", "long.hjson"}),
            box.work());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(box.work() / "controller.pid") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The shell creates the file before echo fills it, so its existence alone does not mean that the
  // number is there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.signal(SIGINT);
  // The default limit of 20 s is far below the scenario's wait of 100, so a status of 1 also shows
  // that the interrupt cut the scenario short.
  EXPECT_EQ(p.wait(), 1) << p.out() << p.err();
  std::ifstream pid_file(box.work() / "controller.pid");
  int pid = 0;
  pid_file >> pid;
  // Zero would make the kill below address the test's own process group instead of the controller.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
  // this also requires that the controller has been reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // the controller is gone
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node tc = junit.child("testsuites").child("testsuite").child("testcase");
  EXPECT_STREQ(tc.child("failure").attribute("message").value(), "interrupted");
}

// Waits until `file` holds a number (a pid written by a controller) and returns it; 0 if not.
int read_pid(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Polls /proc for up to 5 s, since a killed process may take a moment to disappear. An empty text
// means that the entry no longer exists.
bool gone(int pid) {
  // Reaped by plant-test, or at least a zombie of nobody's: no longer running.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold a parenthesis, so the last one is
    // sought. In "1234 (sleep) Z 1" the state letter is two characters after it.
    const size_t close = text.rfind(')');
    if (text.empty() ||
        (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z'))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(PlantTestProgram, ControllerLifeEndsWithItsScenario) {
  Sandbox box;
  box.write(box.work() / "short.hjson", "{name: \"short\", steps: [{wait: 1}]}");
  // A child that left the process group (setsid) is still ended.
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "setsid sleep 300 & echo $! > child.pid; sleep 300",
                        "short.hjson"}),
            box.work());
  // Status 0: a controller that is ended because its scenario is over does not count as a failure.
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.out() << p.err();
  const int child = read_pid(box.work() / "child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(gone(child)) << "the setsid child " << child << " outlived plant-test";
  // Runs after a failed check, so that a leftover sleep does not stay on the machine for its 300
  // s.
  if (!gone(child)) ::kill(child, SIGKILL);

  // SIGTERM reaches the controller behind the shell, and it gets the grace time to clean up
  // even though the shell itself ends at once.
  Process q(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller",
                        "sh -c 'trap \"sleep 0.3; echo cleaned up; exit 0\" TERM; "
                        "while :; do sleep 0.05; done'; true",
                        "--junit", "junit.xml", "short.hjson"}),
            box.work());
  // The `; true` at the end of the command keeps the outer shell as a process of its own, instead
  // of letting it turn into the inner one. The outer shell has no trap and the inner one does,
  // which sets up the case described above.
  EXPECT_EQ(q.wait(std::chrono::seconds(30)), 0) << q.out() << q.err();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  // The line is printed 0.3 s after the signal, so it is in the report only if the output is still
  // collected while the group shuts down.
  EXPECT_NE(
      std::string(
          junit.child("testsuites").child("testsuite").child("testcase").child_value("system-out"))
          .find("cleaned up"),
      std::string::npos);
}

// Every process of the controller's group ends when plant-test is killed, however the shell
// starts it: exec'd by the shell, behind a `cd` (the shell forks it), or behind a wrapper script
// that forks a child of its own and waits.
TEST(PlantTestProgram, ControllerEndsWhenPlantTestIsKilled) {
  Sandbox box;
  box.write(box.work() / "long.hjson", "{name: \"long\", steps: [{wait: 100}]}");
  // An absolute path, because two of the commands change to /tmp before they write the file.
  const std::string pid_file = (box.work() / "controller.pid").string();
  // The number written is that of the background sleep, a grandchild of the shell that plant-test
  // starts, so a kill that reached only the script would leave it running.
  box.write(box.work() / "wrapper.sh",
            "#!/bin/sh\nsleep 300 &\necho $! > \"$1\"\nsleep 300\nwait\n");
  fs::permissions(box.work() / "wrapper.sh", fs::perms::owner_all);
  const std::string cases[] = {
      "echo $$ > " + pid_file + "; exec sleep 300",
      "cd /tmp && sh -c 'echo $$ > " + pid_file + "; sleep 300; true'",
      "cd /tmp && { sleep 300 & echo $! > " + pid_file + "; wait; }",
      (box.work() / "wrapper.sh").string() + " " + pid_file,
  };
  for (const std::string& controller : cases) {
    SCOPED_TRACE(controller);
    // A number left from the round before would be read at once, and since that process is already
    // gone, the check would pass without testing this command.
    fs::remove(pid_file);
    Process p(ZEB_PLANT_TEST_EXE, plant_args({"--controller", controller, "long.hjson"}),
              box.work());
    const int pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so plant-test gets no chance to run cleanup code of its own.
    p.signal(SIGKILL);
    // Reaps the killed program. The result is not checked, as wait() gives -1 for a death by
    // signal.
    p.wait();
    EXPECT_TRUE(gone(pid)) << "the controller's process " << pid << " outlived plant-test";
    if (!gone(pid)) ::kill(pid, SIGKILL);
  }
}

// A testcase's time ends with its verdict; the controller's teardown (here the whole grace
// time of one that ignores SIGTERM) is reported apart, and counts in the testsuite's wall time.
TEST(PlantTestProgram, JunitTimesEndWithTheVerdictAndGiveTheTeardownApart) {
  Sandbox box;
  box.write(box.work() / "short.hjson", "{name: \"short\", steps: [{wait: 0.5}]}");
  // An ignored signal stays ignored in the programs the shell starts, so neither the loop nor its
  // sleeps end on SIGTERM and the full grace time passes.
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "trap '' TERM; while :; do sleep 0.1; done", "--junit",
                        "junit.xml", "short.hjson"}),
            box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.out() << p.err();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  pugi::xml_node tc = suite.child("testcase");
  EXPECT_GE(tc.attribute("time").as_double(), 0.5);
  // Tells the two ways of counting apart: the scenario waits 0.5 and the teardown takes at least
  // 4.5, so a time that included the teardown would be 5.0 or more.
  EXPECT_LT(tc.attribute("time").as_double(), 4.5);
  const std::string out = tc.child_value("system-out");
  const std::string teardown = "teardown after the verdict: ";
  const size_t at = out.find(teardown);
  ASSERT_NE(at, std::string::npos) << out;
  // stod reads the number at the start of the text and stops at the first character that does not
  // belong to it.
  EXPECT_GE(std::stod(out.substr(at + teardown.size())), 4.5) << out;
  EXPECT_GE(suite.attribute("time").as_double(), 5.0);
}

TEST(PlantTestProgram, ControllerThatEndsUnaskedFailsAtOnceWithItsLastLines) {
  Sandbox box;
  box.write(box.work() / "long.hjson", "{name: \"long\", steps: [{wait: 30}]}");
  box.write(box.work() / "allowed.hjson",
            "{name: \"allowed\", controller_may_exit: true, steps: [{wait: 0.5}]}");
  // Both scenarios get the same command, which ends at once with status 3. Only
  // controller_may_exit in the second file makes the difference between their verdicts.
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--controller", "echo cannot find the recipe; exit 3", "long.hjson",
                        "allowed.hjson"}),
            box.work());
  // The limit of 20 s is shorter than the first scenario's wait of 30, so a run that did not stop
  // at the controller's exit would give -1 here.
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_NE(out.find("FAILED: controller exited with status 3 at "), std::string::npos) << out;
  EXPECT_NE(out.find("its last lines:\ncannot find the recipe"), std::string::npos) << out;
  EXPECT_NE(out.find("PASSED allowed"), std::string::npos) << out;
}

TEST(PlantTestProgram, JunitListsScenariosNotRunAndRefusesAnUnwritablePath) {
  Sandbox box;
  // The expectation can never hold, so this scenario fails without a controller and sets off
  // --fail-fast.
  box.write(box.work() / "fails.hjson", "{name: \"fails\", steps: [{expect: \"false\"}]}");
  box.write(box.work() / "next.hjson", "{name: \"next\", steps: [{wait: 0.1}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--fail-fast", "--junit", "junit.xml", "fails.hjson", "next.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 1) << p.out() << p.err();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  // The total counts the scenario that was not run: one failure and one skipped make two.
  EXPECT_EQ(suite.attribute("tests").as_int(), 2);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);
  pugi::xml_node next = suite.child("testcase").next_sibling("testcase");
  EXPECT_STREQ(next.attribute("name").value(), "next");
  EXPECT_STREQ(next.child("skipped").attribute("message").value(),
               "not run: an earlier scenario failed (--fail-fast)");

  // Two ways for the path to be unusable: its folder does not exist, or the path is itself a
  // folder.
  for (const char* where : {"no/such/dir/junit.xml", "."}) {
    Process bad(ZEB_PLANT_TEST_EXE, plant_args({"--junit", where, "next.hjson"}), box.work());
    EXPECT_EQ(bad.wait(), 2) << where;
    EXPECT_NE(bad.err().find(std::string("--junit ") + where), std::string::npos) << bad.err();
    EXPECT_EQ(bad.out().find("scenario next"), std::string::npos) << bad.out();
  }
}

TEST(PlantTestProgram, AnIoPortThatCannotBeBoundFailsEachScenarioAndTheReportHoldsThemAll) {
  Sandbox box;
  box.write(box.work() / "one.hjson", "{name: \"one\", steps: [{wait: 0.1}]}");
  box.write(box.work() / "two.hjson", "{name: \"two\", steps: [{wait: 0.1}]}");
  // The test holds this UDP socket open until plant-test has ended, so the port stays taken for
  // both scenarios. Binding to port 0 lets the kernel choose a free one, which getsockname then
  // reports.
  const int taken = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin6_port));
  Process p(ZEB_PLANT_TEST_EXE,
            plant_args({"--port", port, "--junit", "junit.xml", "one.hjson", "two.hjson"}),
            box.work());
  // Status 1 and not 2: a taken I/O port is a failure of each scenario, found when it runs, and
  // not a reason to refuse the run.
  EXPECT_EQ(p.wait(), 1) << p.out() << p.err();
  ::close(taken);
  EXPECT_NE(p.out().find("FAILED: cannot serve the I/O link on UDP port " + port),
            std::string::npos)
      << p.out();
  EXPECT_NE(p.out().find("0 passed, 2 failed"), std::string::npos) << p.out();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 2);
  EXPECT_EQ(suite.attribute("failures").as_int(), 2);
}

TEST(PlantTestProgram, ParallelRunsDoNotShareFilesOrPorts) {
  Sandbox box;
  box.write(box.work() / "a.hjson", "{name: \"mix a\", steps: [{wait: 0.1}]}");
  box.write(box.work() / "b.hjson", "{name: \"mix/a\", steps: [{wait: 0.1}]}");
  box.write(box.work() / "c.hjson", "{name: \"mix a\", steps: [{wait: 0.1}]}");
  // One name twice in a run: refused.
  Process same(ZEB_PLANT_TEST_EXE, plant_args({"a.hjson", "c.hjson"}), box.work());
  // Refused although the two files differ, because the name identifies a scenario in the output
  // and the report.
  EXPECT_EQ(same.wait(), 2);
  EXPECT_NE(same.err().find("c.hjson: the name 'mix a' is also the name of a.hjson"),
            std::string::npos)
      << same.err();
  // Names that differ only in punctuation get files of their own.
  Process p(ZEB_PLANT_TEST_EXE, plant_args({"--controller", "sleep 30", "a.hjson", "b.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 0) << p.out() << p.err();
  int logs = 0;
  // Both names turn into "mix_a", so each log needs something more to tell it apart. The dash in
  // the prefix checks for that addition; each match adds 1 to the count.
  for (const auto& entry : fs::directory_iterator(box.work()))
    logs += entry.path().string().ends_with(".controller.log") &&
            entry.path().filename().string().starts_with("mix_a-");
  EXPECT_EQ(logs, 2);
  std::ifstream log(box.work() / "plant-test.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("I/O unit emulator on UDP port "), std::string::npos);

  // A monitor port already taken ends the run before anything runs.
  const int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening TCP socket stands in for another server on the monitor port; it is closed only
  // after the program has ended.
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  Process busy(
      ZEB_PLANT_TEST_EXE,
      plant_args({"--monitor", "--monitor-port", std::to_string(ntohs(addr.sin6_port)), "a.hjson"}),
      box.work());
  // Unlike a taken I/O port, which fails the scenarios with status 1, a taken monitor port refuses
  // the whole run.
  EXPECT_EQ(busy.wait(), 2);
  EXPECT_NE(busy.err().find("the monitor cannot serve port"), std::string::npos) << busy.err();
  EXPECT_EQ(busy.out().find("scenario mix a"), std::string::npos) << busy.out();
  ::close(taken);
}

}  // namespace
}  // namespace zeb::e2e
