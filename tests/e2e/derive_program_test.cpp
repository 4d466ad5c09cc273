// The built simulator started on a controller's INI files instead of a structure document.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "process.h"
#include "zeblib/derive/derive.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb::e2e {
namespace {

// Ends in a slash, because the tests append bare file names to it.
const std::string kConfig = std::string(ZEB_TEST_DATA_DIR) + "/config/";

// The first snapshot the monitor's stream sends, "" when none came within `limit`.
std::string first_snapshot(int port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A refused connection is no error here: the block is skipped, `out` stays empty and the caller
  // gets "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /stream HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (std::chrono::steady_clock::now() < until) {
      // One recv may bring only the headers or part of a snapshot, so reading goes on until a line
      // feed follows "data: ", which marks the event's line as complete.
      const size_t start = out.find("data: ");
      if (start != std::string::npos && out.find("\n", start) != std::string::npos) break;
      pollfd p{fd, POLLIN, 0};
      // Waiting at most 100 ms at a time brings the loop back to its deadline even when the server
      // sends nothing; a bare recv would block past `limit`.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
  }
  ::close(fd);
  const size_t start = out.find("data: ");
  if (start == std::string::npos) return "";
  const size_t end = out.find("\n", start);
  // The 6 is the length of "data: ". With the marker at 100 and the line feed at 150 this takes 44
  // characters from 106, the JSON text without its line feed.
  return out.substr(start + 6, end - start - 6);
}

// Runs the simulator on the three files, checks the first snapshot's node order, lets it run
// for two seconds and stops it with the quit file.
void run_and_quit(const std::vector<std::string>& ini_args, std::vector<std::string> want) {
  // Callers list the plant's nodes only; the snapshot has the simulator's own entry after them.
  want.push_back("simulator");
  Sandbox box;
  std::vector<std::string> args = ini_args;
  const std::string monitor_port = free_tcp_port();
  args.insert(args.end(), {"--port", "0", "--monitor-port", monitor_port, "--log-file", "sim.log"});
  Process p(ZEB_SIMULATOR_EXE, args, box.work());
  // A failed ASSERT leaves only this function, which has to return void for that. Both callers
  // call it as their last step, so nothing of theirs runs on after a failure.
  ASSERT_TRUE(p.wait_for_log("INFO: starting server")) << p.err();
  const std::string snapshot = first_snapshot(std::stoi(monitor_port), std::chrono::seconds(3));
  ASSERT_FALSE(snapshot.empty()) << p.err();
  std::vector<std::string> got;
  // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them by
  // name, and the comparison with `want` would no longer test the node order.
  const auto nodes = nlohmann::ordered_json::parse(snapshot);
  for (const auto& [key, v] : nodes.items()) got.push_back(key);
  EXPECT_EQ(got, want);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(p.running()) << p.err();
  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(8)), 0) << p.err();
  // An exit code of 0 is not enough: an exception that was caught and logged while the plant ran
  // would leave it at 0, so the log is searched as well.
  EXPECT_EQ(p.err().find("unexpected exception"), std::string::npos) << p.err();
}

TEST(DerivedProgram, RunsTheRealisticPlantInTheDerivedOrder) {
  // The expected order comes from deriving the structure in this process from the same three files
  // that the program is then started on.
  const Structure stru = structure_from_base_ini_pre(
      kConfig + "base.ini", kConfig + "parameters.ini", kConfig + "settings.ini");
  std::vector<std::string> want;
  for (const auto& [key, d] : stru) {
    const std::string type = d.as_map().at("_type").as_str();
    // GTEST_SKIP returns from the test, so a single node of an unregistered class skips the whole
    // run before any process starts.
    if (!class_table().contains(type)) GTEST_SKIP() << "no equipment class " << type << " yet";
    want.push_back(key);
  }
  run_and_quit({"--base-ini", kConfig + "base.ini", "--parameters-ini", kConfig + "parameters.ini",
                "--settings-ini", kConfig + "settings.ini"},
               want);
}

// Every equipment count is zero, yet five nodes must still appear, in the order listed. The
// parameters and settings files exist but are empty, so such a plant must start without any value
// from them.
TEST(DerivedProgram, RunsAPlantOfPlantWideNodes) {
  Sandbox files;
  files.write(files.work() / "base.ini",
              "[Structure]\nMixers=0\nLifts=0\nConveyers=0\nReservoirs=0\n"
              "[Aggregate]\nScales=0\nBins=0\nSilos=0\nMoistureProbes=0\n"
              "[Admixture]\nScales=0\nBins=0\nSilos=0\n[Water]\nScales=0\nBins=0\nSilos=0\n"
              "[Cement]\nScales=0\nBins=0\nSilos=0\n"
              "[BinaryInput_Signals]\nI_PC=0\nI_FreePath=-12\n"
              "[BinaryOutput_Signals]\nO_Horn=2\nO_Semaphore=3\n");
  files.write(files.work() / "parameters.ini", "");
  files.write(files.work() / "settings.ini", "");
  // The simulator runs in the sandbox that run_and_quit makes for itself, not in `files`, so the
  // INI files need their full folder in front.
  const std::string dir = files.work().string() + "/";
  run_and_quit({"--base-ini", dir + "base.ini", "--parameters-ini", dir + "parameters.ini",
                "--settings-ini", dir + "settings.ini"},
               {"General", "Final", "Other", "TruckChangeHorn", "Semaphore1"});
}

// The files hold three gaps at once: a cement bin but no mixer to pour into, one moisture probe
// without an analog input, and two cement silos of which only the first has an outlet,
// O_CEM1intoBin1. All three must be reported in one start, not one per attempt.
TEST(DerivedProgram, APlantWithGapsDoesNotStart) {
  Sandbox box;
  box.write(box.work() / "base.ini",
            "[Structure]\nMixers=0\nLifts=0\nConveyers=0\nReservoirs=0\n"
            "[Aggregate]\nScales=0\nBins=0\nSilos=0\nMoistureProbes=1\n"
            "[Admixture]\nScales=0\nBins=0\nSilos=0\n[Water]\nScales=0\nBins=0\nSilos=0\n"
            "[Cement]\nScales=1\nBins=1\nSilos=2\n[Cement_Bin1]\nCorrespondingScale=1\nSilos=1\n"
            "[BinaryOutput_Signals]\nO_CEM1intoBin1=20\nO_Bin1CEMopen=21\n"
            "[AnalogInput_Signals]\nCement_Scale1=1\n");
  box.write(box.work() / "parameters.ini", "");
  box.write(box.work() / "settings.ini",
            "[AnalogInput_Offsets]\nOffset1=0\n[AnalogInput_Coefficients]\nCoefficient1=0.5\n");
  Process p(ZEB_SIMULATOR_EXE,
            {"--base-ini", "base.ini", "--parameters-ini", "parameters.ini", "--settings-ini",
             "settings.ini", "--port", "0"},
            box.work());
  // No quit file is written: the program has to end by itself.
  EXPECT_EQ(p.wait(), 1) << p.err();
  const std::string log = p.err();
  EXPECT_NE(log.find(": CRITICAL: unhandled exception\n"), std::string::npos) << log;
  // Each text is searched for on its own, so the order of the problems in the log is left open.
  for (const char* gap :
       {"the plant derived from base.ini cannot run (3 problems):",
        "the plant has no Mixer1, into which pour CementBin1: set [Structure] Mixers in base.ini "
        "to at least 1",
        "MoistureProbe1 has no analog input: assign Moisture_Probe1 in [AnalogInput_Signals] of "
        "base.ini or lower [Aggregate] MoistureProbes",
        "CementSilo2 has no outlet into any bin 1–10: assign O_CEM2intoBin<b> in "
        "[BinaryOutput_Signals] of base.ini or lower [Cement] Silos"}) {
    EXPECT_NE(log.find(gap), std::string::npos) << gap << "\n" << log;
  }
  EXPECT_EQ(log.find("simulator run"), std::string::npos) << "no cycle starts";
}

}  // namespace
}  // namespace zeb::e2e
