// Several simulators on one machine: each on its own I/O port, monitor port and log file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "process.h"
#include "zeblib/link/packet.h"

namespace zeb::e2e::plants {

const std::string kExe = ZEB_SIMULATOR_EXE;
using namespace std::chrono_literals;

// The blank line that ends the headers is four characters long, hence the + 4. A reply without one
// and a reply with an empty body both give "", so callers can't tell the two apart.
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string get(int port, const std::string& target) { return http_get(target, 3s, port); }

// Waits until the monitor on `port` reports the plant running.
bool wait_healthy(int port) {
  // The pauses alone add up to 10 s (500 times 20 ms), and the time each request takes comes on
  // top.
  for (int i = 0; i < 500; ++i) {
    // Comparing with 0 ties the match to the start of the reply. Anything else, an empty reply
    // included, just leads to another try.
    if (get(port, "/healthz").find("HTTP/1.1 200") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Plays the controller on UDP `port` until the reply shows digital input `di` set; the last
// reply's inputs.
std::vector<int> inputs_seen(int port, int di) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> on;
  for (int seq = 0; seq < 50; ++seq) {
    // The sequence is set before the checksum is filled in, and the buffer is made last, so the
    // bytes sent carry the final values. With at most 50 rounds the sequence never wraps in its
    // uint8_t.
    OutPacket2 out;
    out.fill_default();
    out.sequence = static_cast<uint8_t>(seq);
    out.fill_checksum();
    auto bytes = out.to_buffer();
    ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{s, POLLIN, 0};
    // Without a reply within 2 s the loop ends and nothing is sent again. The caller then gets the
    // inputs of the previous reply, or an empty list if there was none.
    if (::poll(&pfd, 1, 2000) != 1) break;
    std::vector<uint8_t> in(InPacket2::kSize);
    if (::recv(s, in.data(), in.size(), 0) != static_cast<ssize_t>(InPacket2::kSize)) break;
    InPacket2 reply;
    reply.from_buffer(in);
    // Starting afresh for each reply keeps inputs of earlier replies out of the result. The scan
    // below adds numbers in ascending order.
    on.clear();
    for (int i = 0; i < 128; ++i)
      if (digital_bit(reply.digital, static_cast<size_t>(i))) on.push_back(i);
    if (std::find(on.begin(), on.end(), di) != on.end()) break;
    std::this_thread::sleep_for(20ms);
  }
  ::close(s);
  return on;
}

TEST(SeveralPlants, TwoSimulatorsSideBySide) {
  struct Plant {
    Plant(std::string n, int pc) : node(std::move(n)), pc_input(pc) {}
    std::string node;
    int pc_input;
    Sandbox box;
    std::string udp = free_udp_port();
    std::string http = free_tcp_port();
    // Declared after box, so it is destroyed before the sandbox whose folder the process works in.
    std::unique_ptr<Process> process;
  };
  // The inputs differ so that an exchange with the wrong plant shows up as the wrong number.
  Plant plants[2] = {{"PlantA", 5}, {"PlantB", 9}};
  for (Plant& p : plants) {
    // The name has room for one digit only: 5 gives IORSH_DI_005, while 12 would give
    // IORSH_DI_0012.
    p.box.write(p.box.work() / "plant.hjson",
                "General: {_type: \"General\", sig_pc: \"IORSH_DI_00" + std::to_string(p.pc_input) +
                    "\"}\n" + p.node + ": {_type: \"Final\"}\n");
    p.process = std::make_unique<Process>(
        kExe,
        std::vector<std::string>{"--structure-hjson", "plant.hjson", "--port", p.udp,
                                 "--monitor-port", p.http, "--monitor-host", "127.0.0.1",
                                 "--log-file", (p.box.root / "log" / "sim.log").string()},
        p.box.work());
  }
  // Both processes are started before either is waited for, so the checks below run while the two
  // plants are up together.
  for (Plant& p : plants) ASSERT_TRUE(wait_healthy(std::stoi(p.http))) << p.process->err();

  for (size_t i = 0; i < 2; ++i) {
    Plant& p = plants[i];
    Plant& other = plants[1 - i];
    const int http = std::stoi(p.http);
    // The whole list is compared, so PlantA must show exactly {5}; a 9 beside it would fail as
    // well.
    EXPECT_EQ(inputs_seen(std::stoi(p.udp), p.pc_input), std::vector<int>{p.pc_input})
        << "each controller sees its own plant";
    EXPECT_NE(body_of(get(http, "/" + p.node)), "") << p.node;
    EXPECT_EQ(body_of(get(http, "/" + other.node)), "") << "the other plant is not here";
    const auto health = nlohmann::json::parse(body_of(get(http, "/healthz")));
    EXPECT_EQ(health["status"], "ok");
    // This count relies on the exchange in inputs_seen above, which sent this plant its packets.
    EXPECT_GT(health["link"]["packets_received"].get<int>(), 0);
    // The leading newline ties the name to the start of a line, so a "# HELP" or "# TYPE" line
    // naming the metric does not match.
    EXPECT_NE(body_of(get(http, "/metrics")).find("\nzebsim_link_packets_received_total "),
              std::string::npos);
  }
  for (Plant& p : plants) {
    p.box.write(p.box.work() / "quit", "");
    EXPECT_EQ(p.process->wait(8s), 0) << p.process->err();
    // Read only after the process has ended, so that the closing lines are there and the
    // comparison with the console covers the whole run.
    const std::string log = slurp(p.box.root / "log" / "sim.log");
    EXPECT_NE(log.find("INFO: creating socket on port " + p.udp + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: done\n"), std::string::npos) << log;
    EXPECT_EQ(log, p.process->err()) << "the log file holds what the console showed";
  }
}

// A listening socket on a free TCP port, held while the object lives.
class TakenPort {
 public:
  // The zeroed address means any interface and port 0, which lets the system pick a free port.
  // getsockname then reads back the number picked, so it has to come after bind.
  TakenPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = std::to_string(ntohs(a.sin6_port));
  }
  ~TakenPort() { ::close(fd_); }
  std::string port;

 private:
  int fd_ = -1;
};

TEST(SeveralPlants, BadPlacesStopStartUpNamingOptionAndValue) {
  // Declared before the table because two of its entries are built from the port, and held to the
  // end of the test so that the port stays occupied.
  TakenPort taken;
  struct {
    std::vector<std::string> args;
    std::string detail;
  } cases[] = {
      {{"--port", "1234567890"}, "--port 1234567890: unable to bind"},
      {{"--port", "-1"}, "--port -1: unable to bind"},
      {{"--port", "65536"}, "--port 65536: unable to bind"},
      {{"--monitor-port", "70000"}, "--monitor-port 70000: not a port"},
      {{"--monitor-port", "http"}, "--monitor-port http: not a port"},
      {{"--monitor-port", taken.port},
       "--monitor-port " + taken.port + ": unable to listen on :: port " + taken.port},
      {{"--log-file", "file/sim.log"}, "--log-file file/sim.log: unable to write the log"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.write(box.work() / "plant.hjson", "Final: {_type: \"Final\"}\n");
    // A plain file of this name makes file/sim.log impossible to create.
    box.write(box.work() / "file", "a file, not a folder");
    std::vector<std::string> args = {"--structure-hjson", "plant.hjson"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Options not under test get usable values, so that the failure comes from the one the case
    // names.
    if (c.args[0] != "--port") args.insert(args.end(), {"--port", free_udp_port()});
    if (c.args[0] != "--log-file") args.insert(args.end(), {"--log-file", "sim.log"});
    Process p(kExe, args, box.work());
    EXPECT_EQ(p.wait(), 1) << c.detail << "\n" << p.err();
    const std::string err = p.err();
    // In the raw string the \n reaches the regex as its own escape for a line end, so nothing may
    // follow "exception" on that line.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d{6}: CRITICAL: unhandled exception\n)")))
        << err;
    EXPECT_NE(err.find(c.detail), std::string::npos) << c.detail << "\n" << err;
  }
}

TEST(SeveralPlants, MonitorErrorsAreLoggedAndPortZeroTurnsTheMonitorOff) {
  TakenPort taken;
  Sandbox box;
  box.write(box.work() / "plant.hjson", "Final: {_type: \"Final\"}\n");
  // The monitor's own error reaches the log file with its time stamp.
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--log-file", "sim.log",
             "--monitor-port", taken.port},
            box.work());
  // Waiting for the exit first means the log file is complete when it is searched.
  EXPECT_EQ(p.wait(), 1);
  EXPECT_TRUE(std::regex_search(
      slurp(box.work() / "sim.log"),
      std::regex(R"(\d{6}: ERROR: monitor thread ended: monitor: unable to listen on port )" +
                 taken.port + "\n")))
      << slurp(box.work() / "sim.log");

  Process off(kExe,
              {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--log-file",
               "off.log", "--monitor-port", "0"},
              box.work());
  // The wait is for a line of the simulator itself, as "starting server" must not appear in this
  // run.
  ASSERT_TRUE(off.wait_for_log("DEBUG: simulator run")) << off.err();
  box.write(box.work() / "quit", "");
  EXPECT_EQ(off.wait(8s), 0) << off.err();
  EXPECT_EQ(off.err().find("starting server"), std::string::npos) << off.err();
}

// A port that is not a whole number keeps the fallback to 2000, with a warning naming it.
TEST(SeveralPlants, PortThatIsNotAWholeNumberIsNamedInAWarning) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", "Final: {_type: \"Final\"}\n");
  // The value has a letter l after the 4; a lenient parser such as std::stoi would stop there and
  // return port 4.
  Process p(kExe,
            {"--structure-hjson", "plant.hjson", "--port", "4l234", "--log-file", "sim.log",
             "--monitor-port", free_tcp_port()},
            box.work());
  ASSERT_TRUE(p.wait_for_log("creating socket on port")) << p.err();
  box.write(box.work() / "quit", "");
  p.wait(8s);  // port 2000 may be taken on this machine; the warning comes first either way
  const std::string err = p.err();
  const size_t warning =
      err.find("WARNING: --port 4l234: not a whole number, ignored; using port 2000\n");
  EXPECT_NE(warning, std::string::npos) << err;
  // Both positions are in the same text, so the smaller one was written first. A missing warning
  // gives npos, the largest size_t, and fails here too.
  EXPECT_LT(warning, err.find("INFO: creating socket on port 2000\n")) << err;
}

}  // namespace zeb::e2e::plants
