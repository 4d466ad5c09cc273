// The built simulator program, started as a user would start it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "zeblib/link/packet.h"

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
        "INFO: stale quit file found, deleted",
        "INFO: (monitor on http://\\[::\\]:\\d+/|no monitor \\(.*\\)), I/O unit on UDP \\d+",
        "DEBUG: simulator run",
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
      // Slips the plant check finds before anything runs.
      {"text for a number",
       "AggregateSilo1: {_type: \"Silo\", sig_open: \"IORSH_DO_010\", sink: \"F\",\n"
       "  speed: sixty\n}\nF: {_type: \"Final\"}",
       "AggregateSilo1: 'speed' must be a number, got 'sixty'"},
      {"swapped letters", "Horn1: {_type: \"Horn\", sig_out: \"IORHS_DO_000\"}",
       "Horn1: sig_out 'IORHS_DO_000' is not an I/O address"},
      {"one digit too many", "General: {_type: \"General\", sig_pc: \"IORSH_DI_0111\"}",
       "(did you mean 'IORSH_DI_111'?)"},
      {"beyond the exchanged inputs", "General: {_type: \"General\", sig_pc: \"IORSH_DI_200\"}",
       "General: sig_pc 'IORSH_DI_200' is beyond the digital inputs"},
      {"warning under --strict", "Horn1: {_type: \"Horn\", sig_out: \"IORSH_DO_001\", on: 1}",
       "Horn1: unknown key 'on'"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.write(box.work() / "plant.hjson", c.document);
    Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--strict"},
              box.work());
    EXPECT_EQ(p.wait(), 1) << c.name << "\n" << p.err();
    std::string log = p.err();
    EXPECT_NE(log.find(": CRITICAL: unhandled exception\n"), std::string::npos) << c.name << log;
    EXPECT_NE(log.find(c.detail), std::string::npos) << c.name << "\n" << log;
    // Regression: the report began with the program's own type name ("zeb::HjsonError: ").
    EXPECT_EQ(log.find("zeb::"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(log.find("simulator run"), std::string::npos) << c.name << "\n" << log;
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

// Regression: a plant that failed at its first pass (here a silo whose sink is misspelt) ended
// with status 0, so a service manager never saw the failure. It is a start-up failure: the
// log keeps its lines and the ordinary shutdown, and the status is 1.
TEST(Program, APlantFailingAtItsFirstPassFailsStartUp) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sikn: "Final"}
Final: {_type: "Final"}
)");
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
  EXPECT_EQ(p.wait(), 1) << p.err();
  std::string log = p.err();
  EXPECT_NE(log.find("WARNING: AggregateSilo1: unknown key 'sikn' (did you mean 'sink'?)\n"),
            std::string::npos)
      << log;
  size_t err = log.find(": ERROR: unexpected exception\nAggregateSilo1");
  EXPECT_NE(err, std::string::npos) << log;
  EXPECT_LT(err, log.find("CRITICAL: the plant failed at its first pass: start-up failed\n"));
  EXPECT_LT(err, log.find("INFO: exiting\n"));
  EXPECT_NE(log.find("INFO: done\n"), std::string::npos);
  EXPECT_EQ(log.find("zeb::"), std::string::npos) << "no type names of the program:\n" << log;
}

// Regression: an error inside the cycle of a plant that had run ended with status 0, a failure
// reported as success. It keeps its log lines and the ordinary shutdown and ends with status 3.
// Here the operator opens a silo whose bin overflows into a horn, which takes no material.
TEST(Program, AnErrorInALaterPassEndsTheRunWithStatusThree) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sink: "AggregateBin1"}
AggregateBin1: {_type: "Bin", sig_open: "IORSH_DO_011", sink: "Final", capacity: 1, overflows_to: "Horn1"}
Horn1: {_type: "Horn", sig_out: "IORSH_DI_001"}
Final: {_type: "Final"}
)");
  const std::string monitor_port = free_tcp_port();
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--monitor-port",
             monitor_port},
            box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
  // Where to look and where the controller talks, in one start-up line.
  EXPECT_NE(p.err().find("INFO: monitor on http://[::]:" + monitor_port + "/, I/O unit on UDP "),
            std::string::npos)
      << p.err();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(p.running()) << p.err();
  http_get("/AggregateSilo1/override/open/1", std::chrono::seconds(3), std::stoi(monitor_port));
  EXPECT_EQ(p.wait(), 3) << p.err();
  std::string log = p.err();
  size_t err = log.find(": ERROR: unexpected exception\n");
  EXPECT_NE(err, std::string::npos) << log;
  EXPECT_NE(log.find("Horn1", err), std::string::npos) << log;
  EXPECT_LT(err, log.find("INFO: exiting\n"));
  EXPECT_NE(log.find("INFO: done\n"), std::string::npos);
  EXPECT_EQ(log.find("first pass"), std::string::npos) << log;
}

// A ring of chutes once handed the flushing water round until the stack overflowed; the plant
// check now refuses the ring before anything runs.
TEST(Program, RingInTheMaterialPathStopsStartUp) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
General: {_type: "General", sigs_freeze: ["!IORSH_DO_900"]}
Chute1: {_type: "Chute", sink: "Chute2", sig_flush: "IORSH_DO_900"}
Chute2: {_type: "Chute", sink: "Chute1"}
)");
  Process p(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port()}, box.work());
  EXPECT_EQ(p.wait(), 1) << p.err();
  std::string log = p.err();
  EXPECT_NE(log.find("Chute1: the material path Chute1 -> Chute2 -> Chute1 is a ring"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("simulator run"), std::string::npos) << log;
}

// `simulator --check`: every finding listed on standard output, the status says whether the
// plant would start; --strict makes warnings count. Nothing is logged to a file.
TEST(Program, CheckListsWhatIsWrongWithThePlant) {
  struct {
    const char* name;
    const char* plant;
    bool strict;
    int status;
    const char* listed;
  } cases[] = {
      {"good", "Horn1: {_type: \"Horn\", sig_out: \"IORSH_DO_001\"}", false, 0,
       "plant.hjson: 0 errors, 0 warnings; the plant would start\n"},
      {"warning", "Horn1: {_type: \"Horn\", sig_ot: \"IORSH_DO_001\"}", false, 0,
       "warning: Horn1: unknown key 'sig_ot' (did you mean 'sig_out'?)\n"
       "plant.hjson: 0 errors, 1 warning; the plant would start\n"},
      {"warning, strict", "Horn1: {_type: \"Horn\", sig_ot: \"IORSH_DO_001\"}", true, 1,
       "plant.hjson: 0 errors, 1 warning; the plant would not start\n"},
      {"error", "AggregateSilo1: {_type: \"Silo\", sig_open: \"IORHS_DO_000\"\n  speed: sixty\n}",
       false, 1,
       "error: AggregateSilo1: sig_open 'IORHS_DO_000' is not an I/O address"},
      {"type", "Bin1: {_type: \"Bucket\"}", false, 1, "error: Bin1: unknown _type 'Bucket'\n"},
      {"syntax", "A: {\n  _type: Final\nB: {_type: \"Final\"}\n", false, 1,
       "error: plant.hjson:3:1: the object of 'A' opened at 1:4 is not closed (missing '}')"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.write(box.work() / "plant.hjson", c.plant);
    std::vector<std::string> args{"--check", "--structure-hjson", "plant.hjson"};
    if (c.strict) args.push_back("--strict");
    Process p(kExe, args, box.work());
    EXPECT_EQ(p.wait(), c.status) << c.name << "\n" << p.out() << p.err();
    EXPECT_NE(p.out().find(c.listed), std::string::npos) << c.name << "\n" << p.out();
    EXPECT_EQ(p.err().find("INFO"), std::string::npos) << c.name << "\n" << p.err();
  }
}

// --metrics-port: /healthz and /metrics on a listener of their own, for a monitoring system on
// another host; nothing asked of it reaches the plant.
TEST(Program, MetricsPortServesHealthAndMetricsAlone) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sink: "Final"}
Final: {_type: "Final"}
)");
  const std::string monitor_port = free_tcp_port();
  const std::string metrics_port = free_tcp_port();
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--monitor-port",
             monitor_port, "--metrics-port", metrics_port},
            box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
  EXPECT_NE(p.err().find("INFO: metrics on http://[::]:" + metrics_port + "/metrics"),
            std::string::npos)
      << p.err();
  const int metrics = std::stoi(metrics_port);
  std::string health;
  for (int i = 0; i < 100 && health.find(" 200 ") == std::string::npos; ++i) {
    health = http_get("/healthz", std::chrono::seconds(1), metrics);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(health.find("\"pid\":"), std::string::npos) << health;
  EXPECT_NE(http_get("/metrics", std::chrono::seconds(1), metrics).find("zebsim_passes_total"),
            std::string::npos);
  EXPECT_EQ(http_get("/", std::chrono::seconds(1), metrics).find("<html"), std::string::npos);
  http_get("/AggregateSilo1/override/open/1", std::chrono::seconds(1), metrics);
  const std::string silo =
      http_get("/AggregateSilo1", std::chrono::seconds(1), std::stoi(monitor_port));
  EXPECT_NE(silo.find("\"overrides\":{\"open\":null"), std::string::npos) << silo;

  // Regression: a refused override said "holds a int", the program's word for a whole number.
  const std::string refused =
      http_get("/AggregateSilo1/override/speed/'fast'", std::chrono::seconds(1),
               std::stoi(monitor_port));
  EXPECT_NE(refused.find("X-Override-Error: a text cannot stand where speed holds a number\r\n"),
            std::string::npos)
      << refused;

  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << p.err();

  // A port that cannot be had stops start-up, naming the option.
  Process bad(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port(),
                     "--monitor-port", "0", "--metrics-port", "70000"},
              box.work());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("--metrics-port 70000"), std::string::npos) << bad.err();
}

// --monitor-token-file and --monitor-allow-host: commands only with the token, the page carries
// it; more host names served; a token that cannot stand in a page stops start-up.
TEST(Program, MonitorTokenAndAllowedHosts) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sink: "Final"}
Final: {_type: "Final"}
)");
  box.write(box.work() / "token", "  Zq3-f8w_Kp0rT5yU2vLm\n");
  box.write(box.work() / "short", "abc\n");
  const std::string port = free_tcp_port();
  const int monitor = std::stoi(port);
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--monitor-port", port,
             "--monitor-token-file", "token", "--monitor-allow-host", "plant.example,line2"},
            box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
  const auto get = [&](const std::string& target, const std::string& headers) {
    return http_get(target, std::chrono::seconds(2), monitor, headers);
  };
  EXPECT_NE(get("/AggregateSilo1/override/open/1", "Host: localhost\r\n").find(" 403 "),
            std::string::npos);
  EXPECT_NE(get("/AggregateSilo1/override/open/1",
                "Host: plant.example:" + port + "\r\nX-Monitor-Token: Zq3-f8w_Kp0rT5yU2vLm\r\n")
                .find(" 200 "),
            std::string::npos);
  EXPECT_NE(get("/AggregateSilo1", "Host: line2\r\n").find("\"open\":1"), std::string::npos);
  EXPECT_NE(get("/AggregateSilo1", "Host: line3\r\n").find(" 403 "), std::string::npos);
  EXPECT_NE(get("/", "Host: localhost\r\n").find("content=\"Zq3-f8w_Kp0rT5yU2vLm\""),
            std::string::npos);
  box.write(box.work() / "quit", "");
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << p.err();
  EXPECT_EQ(p.err().find("Zq3-f8w_Kp0rT5yU2vLm"), std::string::npos) << "the token is never logged";

  Process bad(kExe, {"--structure-hjson", "plant.hjson", "--port", free_udp_port(),
                     "--monitor-port", "0", "--monitor-token-file", "short"},
              box.work());
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("--monitor-token-file short: the token must be 16 to 256"),
            std::string::npos)
      << bad.err();
}

// Regression: a derived plant's --check named base.ini in its summary for an error in
// parameters.ini, and a decimal comma was "not a whole number".
TEST(Program, CheckOfADerivedPlantNamesItsThreeFiles) {
  Sandbox box;
  for (const char* ini : {"base.ini", "settings.ini"})
    fs::copy_file(std::string(ZEB_TEST_DATA_DIR) + "/config/" + ini, box.work() / ini);
  std::ifstream in(std::string(ZEB_TEST_DATA_DIR) + "/config/parameters.ini", std::ios::binary);
  std::string parameters((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  parameters.replace(parameters.find("Volume=1.5"), 10, "Volume=1,5");
  box.write(box.work() / "parameters.ini", parameters);
  Process p(kExe,
            {"--check", "--base-ini", "base.ini", "--parameters-ini", "parameters.ini",
             "--settings-ini", "settings.ini"},
            box.work());
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.out().find("error: parameters.ini: [Mixer] Volume = '1,5' is not a number (write a "
                         "decimal point, not a comma: 1.5)\n"
                         "base.ini, parameters.ini, settings.ini: 1 error, 0 warnings; the plant "
                         "would not start\n"),
            std::string::npos)
      << p.out();
}

// Regression: SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM ended the simulator without a line or a
// finished recording. SIGHUP now reopens the log file (logrotate's convention), the user
// signals are logged and ignored, and another signal that ends a program ends the run in order
// (the recording finished) with exit status 128 + the signal.
TEST(Program, SignalsReopenTheLogAreIgnoredOrEndTheRunInOrder) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", R"(
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sink: "Final"}
Final: {_type: "Final"}
)");
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--monitor-port", "0",
             "--log-file", "log/simulator.log", "--record", "run.jsonl.xz"},
            box.work());
  ASSERT_TRUE(p.wait_for_log("simulator run")) << p.err();
  const fs::path log = box.work() / "log" / "simulator.log";
  fs::rename(log, box.work() / "log" / "simulator.log.1");  // as logrotate moves it
  p.signal(SIGHUP);
  ASSERT_TRUE(p.wait_for_log("SIGHUP: log file reopened")) << p.err();
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) p.signal(sig);
  ASSERT_TRUE(p.wait_for_log("SIGALRM received, ignored")) << p.err();
  EXPECT_NE(p.err().find("SIGUSR1 received, ignored"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("SIGUSR2 received, ignored"), std::string::npos) << p.err();
  p.signal(SIGQUIT);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 128 + SIGQUIT) << p.err();
  EXPECT_NE(p.err().find("SIGQUIT received: shutting down"), std::string::npos) << p.err();
  std::ifstream reopened(log);
  const std::string text((std::istreambuf_iterator<char>(reopened)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("SIGHUP: log file reopened"), std::string::npos) << text;
  EXPECT_NE(text.find("SIGQUIT received: shutting down"), std::string::npos) << text;
  // The recording was finished: renamed from its part file, with its end record.
  EXPECT_FALSE(fs::exists(box.work() / "run.jsonl.xz.part"));
  Process info(ZEB_PLANT_RECORD_EXE, {"info", "run.jsonl.xz"}, box.work());
  EXPECT_EQ(info.wait(), 0) << info.out() << info.err();
  EXPECT_NE(info.out().find("interrupted"), std::string::npos) << info.out();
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
