// The built simulator program, started as a user would start it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <fstream>
#include <regex>

#include "zeblib/packet.h"

#include "process.h"

namespace zeb::e2e {
namespace {

const std::string kExe = ZEB_SIMULATOR_EXE;

const char* kSmallPlant = R"(
General: {_type: "General", sig_pc: "IORSH_DI_000"}
Final: {_type: "Final"}
)";

TEST(Program, StartsLogsAndStopsOnQuitFile) {
  Sandbox box;
  box.write(box.set() / "structure.hjson", kSmallPlant);
  box.write(box.work() / "quit", "stale");
  Process p(kExe, {"--port", free_udp_port()}, box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
  EXPECT_FALSE(fs::exists(box.work() / "quit")) << "a stale quit file is deleted at start";
  EXPECT_TRUE(p.running()) << "and does not stop the run";
  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.err();
  EXPECT_FALSE(fs::exists(box.work() / "quit"));

  std::string log = p.err();
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: )";
  for (const std::string line :
       {"INFO: \\*{40}", "INFO: simulator v7\\.15 starting",
        "WARNING: structure\\.hjson path not specified, trying autodetection",
        "INFO: using structure\\.hjson in \\.\\./set/structure\\.hjson",
        "INFO: stale quit file found, deleted", "DEBUG: simulator run",
        "INFO: quit file handler executed", "INFO: exited main loop", "INFO: exiting",
        "INFO: done"})
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + ts + line + "\n"))) << line << "\n"
                                                                                  << log;
  EXPECT_LT(log.find("stale quit file"), log.find("simulator run"));
  EXPECT_LT(log.find("exiting"), log.find("done"));
}

// The controller's side of the link: one OutPacket2 out, the InPacket2 reply back.
TEST(Program, AnswersTheControllerOverUdp) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
General: {_type: "General", sig_pc: "IORSH_DI_005"}
Horn1: {_type: "Horn", sig_out: "IORSH_DO_003"}
)");
  std::string port = free_udp_port();
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", port}, box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();

  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  InPacket2 reply;
  bool pc_seen = false;
  for (int seq = 0; seq < 50 && !pc_seen; ++seq) {
    OutPacket2 out;
    out.fill_default();
    out.sequence = static_cast<uint8_t>(seq);
    set_digital_bit(out.digital, 3, true);
    out.fill_checksum();
    auto bytes = out.to_buffer();
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{s, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1) << "no reply";
    std::vector<uint8_t> in(200);
    ssize_t n = ::recv(s, in.data(), in.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(InPacket2::kSize));
    in.resize(static_cast<size_t>(n));
    reply.from_buffer(in);
    EXPECT_TRUE(reply.verify());
    pc_seen = digital_bit(reply.digital, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(s);
  EXPECT_TRUE(pc_seen) << "the PC input driven by General reaches the controller";
  // Regression: the emulator took the inputs' last state before the first pass wrote them, so
  // the PC input, 1 from that pass on, was counted as a pulse.
  EXPECT_EQ(reply.counters[5], 0) << "an input that is 1 from the first pass is no pulse";
  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.err();
  std::string log = p.err();
  EXPECT_NE(log.find("INFO: creating socket on port " + port + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: new peer "), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: exiting antirouter main loop\n"), std::string::npos) << log;
}

TEST(Program, UnusablePortFailsStartUp) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", kSmallPlant);
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", "70000"}, box.work());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("CRITICAL: unhandled exception"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("70000"), std::string::npos) << p.err();
}

TEST(Program, StopsInOrderOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    Sandbox box;
    box.write(box.work() / "plant.hjson", kSmallPlant);
    Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
    ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
    p.signal(sig);
    EXPECT_EQ(p.wait(std::chrono::seconds(5)), 0) << p.err();
    std::string log = p.err();
    EXPECT_NE(log.find("DEBUG: KeyboardInterrupt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: done\n"), std::string::npos) << log;
  }
}

TEST(Program, StartUpFailuresAreUnhandledExceptionsWithStatusOne) {
  struct {
    const char* name;
    std::string document;
    const char* detail;
  } cases[] = {
      {"bad document", "{ General: { _type: General ", "plant.hjson"},
      {"unknown type", "Bin1: {_type: \"Bucket\"}", "Bin1: unknown _type 'Bucket'"},
      {"bad sink", "B: {_type: \"Final\", sink: \"Conveyer9\"}",
       "B: sink 'Conveyer9' is not a node of the structure"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.write(box.work() / "plant.hjson", c.document);
    Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
    EXPECT_EQ(p.wait(), 1) << c.name << "\n" << p.err();
    std::string log = p.err();
    EXPECT_NE(log.find(": CRITICAL: unhandled exception\n"), std::string::npos) << c.name << log;
    EXPECT_NE(log.find(c.detail), std::string::npos) << c.name << "\n" << log;
  }
  Sandbox box;
  Process p(kExe, {"--structure-hjson", "missing.hjson"}, box.work());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("missing.hjson"), std::string::npos) << p.err();
}

// Regression: a folder given for a plant file ended start-up with the stream library's
// "basic_filebuf::underflow error reading the file: Is a directory", naming no file.
TEST(Program, FolderGivenForAPlantFileIsReportedByOptionAndPath) {
  for (const char* option :
       {"--structure-hjson", "--base-ini", "--parameters-ini", "--settings-ini"}) {
    Sandbox box;
    for (const char* file : {"base.ini", "parameters.ini", "settings.ini"})
      box.write(box.set() / file, "[X]\n");
    fs::create_directory(box.work() / "folder");
    std::vector<std::string> args{option, "folder", "--port", free_udp_port()};
    if (std::string(option) != "--structure-hjson" && std::string(option) != "--base-ini")
      args.insert(args.end(), {"--base-ini", "../set/base.ini"});
    Process p(kExe, args, box.work());
    EXPECT_EQ(p.wait(), 1) << option << "\n" << p.err();
    std::string log = p.err();
    size_t critical = log.find(": CRITICAL: unhandled exception\n");
    EXPECT_NE(critical, std::string::npos) << option << "\n" << log;
    EXPECT_NE(log.find(std::string(option) + ": 'folder' is not a regular file", critical),
              std::string::npos)
        << option << "\n"
        << log;
  }
}

// Regression: an interrupt during start-up, before the stop handlers were installed, killed the
// program without a line in the log. Its standard error here is a full pipe, so the program
// stands still at its first log line until the test reads; the interrupt arrives there.
TEST(Program, InterruptDuringStartUpEndsAsAnInterruptedRun) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", kSmallPlant);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, '.');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);

  std::vector<std::string> argv_s{kExe, "--structure-hjson", "plant.hjson", "--port",
                                  free_udp_port()};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, box.work().c_str());
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, kExe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  // Wait until the program blocks writing its first log line.
  const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  bool blocked = false;
  for (int i = 0; i < 2000 && !blocked; ++i) {
    std::ifstream in(syscall_file);
    long number = -1;
    blocked = (in >> number) && number == SYS_write;
    if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(blocked) << "the program never wrote to its standard error";
  ::kill(pid, SIGINT);

  std::string err;
  char buf[4096];
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  size_t interrupted = err.find("DEBUG: KeyboardInterrupt\n");
  EXPECT_NE(interrupted, std::string::npos) << err;
  EXPECT_LT(interrupted, err.find("INFO: done\n")) << err;
  EXPECT_EQ(err.find("exited main loop"), std::string::npos) << err;
}

TEST(Program, MissingSettingsIniIsReportedByName) {
  Sandbox box;
  box.write(box.set() / "base.ini", "[X]\n");
  box.write(box.set() / "parameters" / "parameters.ini", "[X]\n");
  Process p(kExe, {"--base-ini", "../set/base.ini"}, box.work());
  EXPECT_EQ(p.wait(), 1);
  std::string log = p.err();
  EXPECT_EQ(log.find("structure.hjson path not specified"), std::string::npos)
      << "with --base-ini the document is not looked for";
  EXPECT_NE(log.find("WARNING: parameters.ini path not specified, trying autodetection"),
            std::string::npos);
  size_t using_base = log.find("INFO: using base.ini in ../set/base.ini\n");
  size_t no_settings = log.find("CRITICAL: no settings.ini file!\n");
  EXPECT_NE(using_base, std::string::npos) << log;
  EXPECT_NE(no_settings, std::string::npos) << log;
  EXPECT_LT(using_base, no_settings);
  // The line after says where it looked and how to name the plant.
  const std::string next = log.substr(log.find('\n', no_settings) + 1);
  EXPECT_NE(next.find("INFO: looked for settings.ini in ../set/settings.ini, "
                      "../set/settings/settings.ini, /zebctl/set/settings.ini, "
                      "/zebctl/set/settings/settings.ini (relative paths from "),
            std::string::npos)
      << next;
  EXPECT_NE(next.find("--structure-hjson <fn>"), std::string::npos) << next;
}

TEST(Program, AFailingTickEndsTheCycleWithStatusZero) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", "Horn1: {_type: \"Horn\", sig_out: \"IORSH_DI_1000\"}");
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string log = p.err();
  size_t err = log.find(": ERROR: unexpected exception\n");
  EXPECT_NE(err, std::string::npos) << log;
  EXPECT_NE(log.find("Horn1: signal 'IORSH_DI_1000' is not in the memory"), std::string::npos);
  EXPECT_LT(err, log.find("INFO: exiting\n"));
  EXPECT_NE(log.find("INFO: done\n"), std::string::npos);
}

// Regression: a ring of chutes handed the flushing water round until the stack overflowed and
// the program died by SIGSEGV. The pass now fails naming the chute and the program shuts down.
TEST(Program, RingOfChutesEndsTheCycleInsteadOfCrashing) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
General: {_type: "General", sigs_freeze: ["!IORSH_DO_900"]}
Chute1: {_type: "Chute", sink: "Chute2", sig_flush: "IORSH_DO_900"}
Chute2: {_type: "Chute", sink: "Chute1"}
)");
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string log = p.err();
  size_t err = log.find(": ERROR: unexpected exception\n");
  EXPECT_NE(err, std::string::npos) << log;
  EXPECT_NE(log.find("Chute2: material passed on comes back to Chute2", err), std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO: done\n"), std::string::npos) << log;
}

TEST(Program, CommandLine) {
  Sandbox box;
  Process help(kExe, {"--help"}, box.work());
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.out().find("Usage:\n  simulator [options]\n"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("  --port <port>            Port number to listen on.\n"),
            std::string::npos);
  // The added options and notes follow the specified lines.
  for (const char* added : {"  --monitor-port <port>    ", "  --monitor-host <addr>    ",
                            "  --log-file <fn>          ", "Exit status: 0", "\"quit\""}) {
    EXPECT_GT(help.out().find(added), help.out().find("  --settings-ini <fn>")) << added;
  }

  Process derive(ZEB_DERIVE_STRUCTURE_EXE, {"base.ini"}, box.work());
  EXPECT_EQ(derive.wait(), 2) << "a bad command line, as for the other tools";

  Process version(kExe, {"--version"}, box.work());
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "7.15\n");

  Process bad(kExe, {"--bogus"}, box.work());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("Usage:"), std::string::npos) << bad.err();

  Process extra(kExe, {"extra"}, box.work());
  EXPECT_EQ(extra.wait(), 1);
}

}  // namespace
}  // namespace zeb::e2e
