// plant-test with -j and --shard: several plants at once, each scenario's lines as one block,
// the JUnit file in the order given.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <pugixml.hpp>

#include "process.h"

namespace zeb::e2e {
namespace {

const fs::path kDemo = fs::path(ZEB_EXAMPLES_DIR) / "demo" / "structure.hjson";

std::vector<std::string> with_plant(std::vector<std::string> more) {
  std::vector<std::string> args{"--structure-hjson", kDemo.string()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Three short scenarios, one failing: all run, the failure fails the run, and each block holds
// its own scenario's lines only.
TEST(PlantTestParallel, RunsScenariosAtOnceAndKeepsEachBlockWhole) {
  Sandbox box;
  box.write(box.work() / "a.hjson", "{name: \"a\", steps: [{wait: 1}, {log: \"a done\"}]}");
  box.write(box.work() / "b.hjson", "{name: \"b\", steps: [{wait: 0.5}, {expect: \"false\"}]}");
  box.write(box.work() / "c.hjson", "{name: \"c\", steps: [{wait: 0.2}, {log: \"c done\"}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            with_plant({"-j", "3", "--junit", "junit.xml", "a.hjson", "b.hjson", "c.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 1) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_NE(out.find("2 passed, 1 failed"), std::string::npos) << out;
  EXPECT_NE(out.find("3/3 done, 1 failed, 0 running"), std::string::npos) << out;
  // A block runs from its "scenario" line to the progress line with no other scenario in between.
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const size_t start = out.find(std::string("scenario ") + name + " (");
    ASSERT_NE(start, std::string::npos) << out;
    const size_t verdict = out.find(" done, ", start);  // the progress line after the block
    ASSERT_NE(verdict, std::string::npos) << out;
    const std::string block = out.substr(start, verdict - start);
    for (const char* other : {"a", "b", "c"}) {
      if (std::string(other) == name) continue;
      EXPECT_EQ(block.find(std::string("scenario ") + other + " ("), std::string::npos) << block;
    }
  }
  // Only the run's own closing line, not one per child.
  EXPECT_EQ(out.find("1 passed, 0 failed"), std::string::npos) << out;

  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 3);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  std::vector<std::string> names;
  for (pugi::xml_node tc : suite.children("testcase")) names.push_back(tc.attribute("name").value());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(suite.find_child_by_attribute("testcase", "name", "b").child("failure"));
}

// The testsuite's time is the wall time of the run, which scenarios side by side take less of
// than the sum of their own times.
TEST(PlantTestParallel, SuiteTimeIsTheWallTimeOfTheRun) {
  Sandbox box;
  box.write(box.work() / "a.hjson", "{name: \"a\", steps: [{wait: 2}]}");
  box.write(box.work() / "b.hjson", "{name: \"b\", steps: [{wait: 2}]}");
  const auto started = std::chrono::steady_clock::now();
  Process p(ZEB_PLANT_TEST_EXE,
            with_plant({"-j", "2", "--junit", "junit.xml", "a.hjson", "b.hjson"}), box.work());
  ASSERT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.out() << p.err();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  double longest = 0;
  for (pugi::xml_node tc : suite.children("testcase"))
    longest = std::max(longest, tc.attribute("time").as_double());
  EXPECT_GE(longest, 2.0);
  EXPECT_GE(suite.attribute("time").as_double(), longest);
  EXPECT_LE(suite.attribute("time").as_double(), wall);
}

// After a failure with --fail-fast no further scenario starts; those left are skipped testcases.
TEST(PlantTestParallel, FailFastLeavesTheRestAsSkipped) {
  Sandbox box;
  box.write(box.work() / "bad.hjson", "{name: \"bad\", steps: [{expect: \"false\"}]}");
  for (const char* n : {"x", "y", "z"})
    box.write(box.work() / (std::string(n) + ".hjson"),
              std::string("{name: \"") + n + "\", steps: [{wait: 0.3}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            with_plant({"-j", "2", "--fail-fast", "--junit", "junit.xml", "bad.hjson", "x.hjson",
                        "y.hjson", "z.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 1) << p.out() << p.err();
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file((box.work() / "junit.xml").c_str()));
  pugi::xml_node suite = junit.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  EXPECT_GE(suite.attribute("skipped").as_int(), 1) << p.out();
  EXPECT_NE(p.out().find("not run"), std::string::npos) << p.out();
}

// Names that make the same file name get the same distinct files as in a run one at a time,
// although each runs in a plant-test of its own.
TEST(PlantTestParallel, ScenariosWhoseNamesDifferInPunctuationKeepFilesApart) {
  Sandbox box;
  box.write(box.work() / "one.hjson", "{name: \"a b\", steps: [{wait: 0.3}]}");
  box.write(box.work() / "two.hjson", "{name: \"a_b\", steps: [{wait: 0.3}]}");
  Process p(ZEB_PLANT_TEST_EXE,
            with_plant({"-j", "2", "--controller", "sleep 30", "one.hjson", "two.hjson"}),
            box.work());
  EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.out() << p.err();
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(box.work()))
    if (e.path().string().find(".controller.log") != std::string::npos)
      logs.push_back(e.path().filename().string());
  EXPECT_EQ(logs.size(), 2u) << p.out();
}

TEST(PlantTestParallel, ListAndShardPickTheSameFilesInAnyOrder) {
  Sandbox box;
  for (const char* name : {"a", "b", "c", "d"})
    box.write(box.work() / (std::string(name) + ".hjson"),
              std::string("{name: \"") + name + "\", steps: [{wait: 0.1}]}");
  auto list = [&](std::vector<std::string> files) {
    std::vector<std::string> args = with_plant({"--list", "--shard", "2/2"});
    args.insert(args.end(), files.begin(), files.end());
    Process p(ZEB_PLANT_TEST_EXE, args, box.work());
    EXPECT_EQ(p.wait(), 0) << p.err();
    return p.out();
  };
  EXPECT_EQ(list({"a.hjson", "b.hjson", "c.hjson", "d.hjson"}), "b.hjson\nd.hjson\n");
  EXPECT_EQ(list({"d.hjson", "c.hjson", "b.hjson", "a.hjson"}), "d.hjson\nb.hjson\n");

  for (const char* bad : {"0/2", "3/2", "x", "1/0"}) {
    SCOPED_TRACE(bad);
    Process p(ZEB_PLANT_TEST_EXE, with_plant({"--list", "--shard", bad, "a.hjson"}), box.work());
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(p.err().find("--shard"), std::string::npos) << p.err();
  }
  // --list and --shard refuse what a run refuses, across all the files given: whichever shard
  // a file falls in, every runner of a split suite refuses it.
  box.write(box.work() / "sub" / "a.hjson", "{name: \"a\", steps: [{wait: 0.1}]}");
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--list", "a.hjson", "missing.hjson"}, "missing.hjson"},
      {{"--list", "a.hjson", "./a.hjson"}, "plant-test: ./a.hjson is given twice (also as a.hjson)"},
      {{"--shard", "1/2", "a.hjson", "sub/a.hjson"}, "the name 'a' is also the name of"},
      {{"--list", "--shard", "2/2", "a.hjson", "sub/a.hjson"}, "the name 'a' is also the name of"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.args[1]);
    Process p(ZEB_PLANT_TEST_EXE, with_plant(c.args), box.work());
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 2) << p.out();
    EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("scenario "), std::string::npos) << p.out();
  }
  // A fixed UDP port cannot serve several plants.
  box.write(box.work() / "a.hjson", "{name: \"a\", steps: [{wait: 0.1}]}");
  box.write(box.work() / "b.hjson", "{name: \"b\", steps: [{wait: 0.1}]}");
  Process fixed(ZEB_PLANT_TEST_EXE, with_plant({"-j", "2", "--port", "2999", "a.hjson", "b.hjson"}),
                box.work());
  EXPECT_EQ(fixed.wait(std::chrono::seconds(30)), 2);
  EXPECT_NE(fixed.err().find("--port 2999"), std::string::npos) << fixed.err();

  // Every plant's monitor port is checked before anything runs: the second one is taken here,
  // and one beyond 65535 cannot be.
  const std::string taken_text = free_tcp_port();
  const int taken_port = std::stoi(taken_text);
  const int taken = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(taken_port));
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  Process second(ZEB_PLANT_TEST_EXE,
                 with_plant({"-j", "2", "--monitor", "--monitor-port",
                             std::to_string(taken_port - 1), "a.hjson", "b.hjson"}),
                 box.work());
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 2);
  EXPECT_NE(second.err().find("the monitor cannot serve port " + taken_text), std::string::npos)
      << second.err();
  EXPECT_EQ(second.out().find("scenario "), std::string::npos) << second.out();
  ::close(taken);
  Process beyond(ZEB_PLANT_TEST_EXE,
                 with_plant({"-j", "2", "--monitor", "--monitor-port", "65535", "a.hjson",
                             "b.hjson"}),
                 box.work());
  EXPECT_EQ(beyond.wait(std::chrono::seconds(30)), 2);
  EXPECT_NE(beyond.err().find("beyond 65535"), std::string::npos) << beyond.err();
}

}  // namespace
}  // namespace zeb::e2e
