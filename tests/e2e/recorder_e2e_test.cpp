// Recording a real run: the demo controller doses one batch against a recording simulator;
// plant-record sees every exchanged signal the batch used; replaying the recording's outputs
// into a fresh simulator opens and closes the bin gates as the controller did.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "process.h"

namespace zeb::e2e {
namespace {

class RecordedRun : public ::testing::Test {
 protected:
  void SetUp() override { write_demo_plant_and_quick_recipe(box_, ZEB_EXAMPLES_DIR); }

  // A simulator on the demo plant recording to `record`, from its own folder, its monitor on a
  // free port (the fixed one may be held by another run).
  std::unique_ptr<Process> simulator(const std::string& folder, const std::string& port,
                                     const std::string& record) {
    fs::create_directories(box_.root / folder);
    return std::make_unique<Process>(
        ZEB_SIMULATOR_EXE,
        std::vector<std::string>{"--structure-hjson", "../work/structure.hjson", "--port", port,
                                 "--monitor-port", free_tcp_port(), "--record", record},
        box_.root / folder);
  }
  std::unique_ptr<Process> tool(const std::string& exe, std::vector<std::string> args,
                                const std::string& folder) {
    fs::create_directories(box_.root / folder);
    return std::make_unique<Process>(exe, std::move(args), box_.root / folder);
  }
  void stop(Process& sim, const std::string& folder) {
    box_.write(box_.root / folder / "quit", "");
    EXPECT_EQ(sim.wait(std::chrono::seconds(10)), 0) << sim.err();
  }

  Sandbox box_;
};

TEST_F(RecordedRun, OneBatchRecordedThenDrivenIntoAFreshSimulator) {
  const std::string a = (box_.root / "a.jsonl.xz").string();
  const std::string b = (box_.root / "b.msgpack").string();

  const std::string port_a = free_udp_port();
  auto sim_a = simulator("sim_a", port_a, a);
  ASSERT_TRUE(sim_a->wait_for_log("INFO: starting server")) << sim_a->err();
  auto ctl = tool(ZEB_DEMO_CONTROLLER_EXE,
                  {"--port", port_a, "--structure", "../work/structure.hjson", "--recipe",
                   "../work/recipe.hjson", "--batches", "1"},
                  "controller");
  ASSERT_EQ(ctl->wait(std::chrono::seconds(120)), 0) << ctl->out() << ctl->err();
  stop(*sim_a, "sim_a");
  EXPECT_NE(sim_a->err().find("recorder: "), std::string::npos);

  auto info = tool(ZEB_PLANT_RECORD_EXE, {"info", a}, "info");
  ASSERT_EQ(info->wait(), 0) << info->err();
  // Silo and bin gates with their switches, the scales' readings, the mixer's discharge.
  for (const char* name :
       {"IORSH_DO_000", "IORSH_DO_001", "IORSH_DO_002", "IORSH_DO_004", "IORSH_DO_005",
        "IORSH_DO_006", "IORSH_DO_012", "IORSH_DI_010", "IORSH_DI_011", "IORSH_DI_012",
        "IORSH_DI_013", "IORSH_DI_014", "IORSH_DI_020", "IORSH_DI_021", "IORSH_DI_022",
        "IORSH_DI_030", "IORSH_DI_031", "IORSH_AI_00", "IORSH_AI_01"})
    EXPECT_NE(info->out().find(std::string("  ") + name + "  "), std::string::npos)
        << name << "\n" << info->out();
  EXPECT_NE(info->out().find("dropped: 0"), std::string::npos) << info->out();
  EXPECT_NE(info->out().find("end: end"), std::string::npos) << info->out();

  const std::string port_b = free_udp_port();
  auto sim_b = simulator("sim_b", port_b, b);
  ASSERT_TRUE(sim_b->wait_for_log("INFO: starting server")) << sim_b->err();
  auto drive = tool(ZEB_PLANT_RECORD_EXE, {"drive", a, "--port", port_b}, "drive");
  ASSERT_EQ(drive->wait(std::chrono::seconds(120)), 0) << drive->out() << drive->err();
  stop(*sim_b, "sim_b");

  // The bin gates' commands and their closed switches, change by change. Each simulator ran a
  // while before its controller began, so the runs are aligned on the first gate command.
  auto diff = tool(ZEB_PLANT_RECORD_EXE,
                   {"diff", a, b, "--align", "IORSH_DO_000", "IORSH_DO_002", "IORSH_DI_014",
                    "IORSH_DO_005", "IORSH_DI_022"},
                   "diff");
  EXPECT_EQ(diff->wait(), 0) << diff->out() << diff->err();
}

TEST(RecordOption, APathThatCannotBeWrittenStopsStartUp) {
  Sandbox box;
  fs::copy_file(fs::path(ZEB_EXAMPLES_DIR) / "demo" / "structure.hjson",
                box.work() / "structure.hjson");
  for (const char* record : {"/nonexistent-dir/run.jsonl", "run.csv"}) {
    Process sim(ZEB_SIMULATOR_EXE,
                {"--structure-hjson", "structure.hjson", "--port", free_udp_port(), "--record",
                 record},
                box.work());
    EXPECT_EQ(sim.wait(std::chrono::seconds(10)), 1) << record;
    EXPECT_NE(sim.err().find("CRITICAL: cannot record"), std::string::npos) << sim.err();
    EXPECT_EQ(sim.err().find("creating socket"), std::string::npos) << sim.err();
  }
}

std::string file_bytes(const fs::path& fn) {
  std::ifstream in(fn, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A golden recording survives a start that fails and a second simulator given its name; the
// run that records to it replaces it only when it ends.
TEST(RecordOption, AGoldenRecordingSurvivesAFailedStartAndASecondRun) {
  Sandbox box;
  fs::copy_file(fs::path(ZEB_EXAMPLES_DIR) / "demo" / "structure.hjson",
                box.work() / "structure.hjson");
  fs::copy_file(fs::path(ZEB_TEST_DATA_DIR) / "recordings" / "batch_a.jsonl.xz",
                box.work() / "golden.jsonl.xz");
  const std::string golden = file_bytes(box.work() / "golden.jsonl.xz");

  Process typo(ZEB_SIMULATOR_EXE,
               {"--structure-hjson", "structur.hjson", "--port", free_udp_port(),
                "--monitor-port", "0", "--record", "golden.jsonl.xz"},
               box.work());
  EXPECT_EQ(typo.wait(std::chrono::seconds(10)), 1) << typo.err();
  EXPECT_EQ(file_bytes(box.work() / "golden.jsonl.xz"), golden);
  EXPECT_FALSE(fs::exists(box.work() / "golden.jsonl.xz.part"));

  Process first(ZEB_SIMULATOR_EXE,
                {"--structure-hjson", "structure.hjson", "--port", free_udp_port(),
                 "--monitor-port", free_tcp_port(), "--record", "golden.jsonl.xz"},
                box.work());
  ASSERT_TRUE(first.wait_for_log("INFO: starting server")) << first.err();
  Process second(ZEB_SIMULATOR_EXE,
                 {"--structure-hjson", "structure.hjson", "--port", free_udp_port(),
                  "--monitor-port", "0", "--record", "golden.jsonl.xz"},
                 box.work());
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 1) << second.err();
  EXPECT_NE(second.err().find("another run is recording to golden.jsonl.xz"), std::string::npos)
      << second.err();
  EXPECT_EQ(file_bytes(box.work() / "golden.jsonl.xz"), golden);

  box.write(box.work() / "quit", "");
  EXPECT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
  EXPECT_NE(file_bytes(box.work() / "golden.jsonl.xz"), golden);
  EXPECT_FALSE(fs::exists(box.work() / "golden.jsonl.xz.part"));
  Process info(ZEB_PLANT_RECORD_EXE, {"info", "golden.jsonl.xz"}, box.work());
  EXPECT_EQ(info.wait(), 0) << info.err();
  EXPECT_NE(info.out().find("end: end"), std::string::npos) << info.out();
}

}  // namespace
}  // namespace zeb::e2e
