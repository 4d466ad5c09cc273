// The built simulator program, started as a user would start it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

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
