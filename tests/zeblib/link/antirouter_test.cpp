/*
 * Checks a UDP link that takes 152-byte output packets from a controller, stores them in a
 * SignalMemory and answers with 166-byte packets holding the inputs, edge counters and an error
 * count. Most tests drive the router one pass at a time on a clock they move by hand, so the 20 ms
 * repeat timing is exact. They reach it over a real loopback socket with Client, or through the
 * scripted FakeSocket, which can also produce failures and any source address. Log lines are part
 * of what is checked, so a LogCapture must be alive before the router logs. The last tests run the
 * loop in its own thread.
 */
#include "zeblib/link/antirouter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zeblib/link/packet.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/value/value.h"

namespace zeb {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// --- Memory vocabulary ------------------------------------------------------------------------

void set_di(SignalMemory& mem, int i, bool on) { mem.set(di_name(i), Value(on ? 1 : 0)); }
// The memory takes the full int; narrowing to the 16 bits of the wire happens when the reply is
// built, which AnalogInputsOnTheWire checks with 70000.
void set_ai(SignalMemory& mem, int i, int v) { mem.set(ai_name(i), Value(v)); }
bool get_do(const SignalMemory& mem, int i) { return mem.get_bool(do_name(i)); }
int64_t get_ao(const SignalMemory& mem, int i) { return mem.get(ao_name(i)).as_int(); }

// --- Packets ----------------------------------------------------------------------------------

struct Out {
  // Tests name just the fields they need with designated initializers. C++20 wants those in
  // declaration order, so reordering these members breaks the calls that name several of them.
  uint8_t sequence = 0;
  // Number of a block of eight inputs, not an input index: 2 selects inputs 16 to 23, and the
  // eight counters of the reply then belong to those.
  uint8_t counters_offset = 0;
  // One bit per counter of the selected block: 0x05 zeroes counters 0 and 2.
  uint8_t counters_reset = 0;
  std::vector<int> digital{};  // outputs set to 1
  // Pairs of output index and value; outputs not listed keep what fill_default() gave them.
  std::vector<std::pair<int, int16_t>> analog{};
};

// Builds a well-formed packet as raw bytes. Tests that need a damaged one change a byte of the
// result, because this helper cannot produce a wrong checksum.
Bytes out_packet(const Out& o) {
  OutPacket2 p;
  p.fill_default();
  p.sequence = o.sequence;
  p.counters_offset = o.counters_offset;
  p.counters_reset = o.counters_reset;
  for (int i : o.digital) set_digital_bit(p.digital, static_cast<std::size_t>(i), true);
  for (auto [i, v] : o.analog) p.analog[static_cast<std::size_t>(i)] = v;
  // Has to come after every field is set: the checksum depends on the packet's bytes, so a field
  // changed later would make the router reject the packet.
  p.fill_checksum();
  return p.to_buffer();
}

// Puts packets back to back with nothing between them, the way one datagram carries several; the
// receiver has to cut it up by the 152-byte length alone.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The fixed seed makes the bytes the same on every run, and the standard defines the sequence of
// mt19937, so the warning counts expected for garbage do not vary. A different seed gives a
// different datagram.
Bytes garbage(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Checks size and integrity of a reply before its fields are looked at. The expectations are
// non-fatal, so after a failure the caller still gets a packet and its own checks run on whatever
// that holds.
InPacket2 decode(const Bytes& b) {
  EXPECT_EQ(b.size(), InPacket2::kSize);
  InPacket2 p;
  p.from_buffer(b);
  EXPECT_TRUE(p.verify());
  return p;
}

// --- Log capture ------------------------------------------------------------------------------

// Installs a logger that keeps "level: message" lines as the default logger while alive.
class LogCapture {
 public:
  // The ring keeps the newest 5000 lines and overwrites older ones, so a test that logs more than
  // that can no longer count its early lines.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(5000)) {
    // Kept so that captures can nest: SequenceErrors creates one per case inside the fixture's
    // own, and each destructor puts back the logger that was the default before it.
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    // Debug level is needed because the do_not_send message checked by
    // DoNotSendStopsRepliesAndCounting is logged at that level.
    logger->set_level(spdlog::level::debug);
    // Gives lines such as "info: new peer ..."; the strings the tests compare depend on this exact
    // form, without time or logger name.
    logger->set_pattern("%l: %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> lines() const {
    // The sink returns each line with its end-of-line characters, which are stripped below so that
    // whole lines can be compared for equality.
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& s : out) {
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    }
    return out;
  }
  // Counts exact matches of the whole line, level included, over everything captured so far. A
  // test that logs the same line in several steps has to subtract the count it took before.
  int count(const std::string& line) const {
    const auto l = lines();
    return static_cast<int>(std::count(l.begin(), l.end(), line));
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// --- A controller on loopback -----------------------------------------------------------------

class Client {
 public:
  // host "::1" or "127.0.0.1"; the client binds an ephemeral port.
  explicit Client(const std::string& host, int server_port) {
    // An IPv6 literal always contains a colon and a dotted IPv4 address never does, so this
    // decides the family of both the socket and the target address.
    const bool v4 = host.find(':') == std::string::npos;
    fd_ = socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    std::memset(&to_, 0, sizeof to_);
    if (v4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to_);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(server_port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      to_len_ = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to_);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(server_port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      to_len_ = sizeof(sockaddr_in6);
    }
    // Bind now so the port is known before the first send.
    sockaddr_storage local{};
    // Apart from the family the address stays zero, which means any local address and port 0, so
    // the system picks a free port.
    local.ss_family = static_cast<sa_family_t>(v4 ? AF_INET : AF_INET6);
    // to_len_ fits here as well, because the local address has the same family as the target.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), to_len_), 0);
    socklen_t len = sizeof local;
    // Reads back the port the system chose; tests need it to predict the "new peer" log line.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                     : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ASSERT_EQ leaves this function only, so a failed send marks the test as failed but the caller
  // goes on.
  void send(const Bytes& b) {
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to_), to_len_),
              static_cast<ssize_t>(b.size()));
  }
  // The next datagram, if one arrives within `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 0ms) {
    // With the default timeout of 0 poll() returns at once, which turns the call into a check of
    // what has already arrived.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP datagram can be, so an oversized reply would show its true size to
    // decode() and not be cut to fit.
    Bytes b(70000);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    // An empty datagram gives n == 0 and is returned as an empty vector, which still counts as
    // received; only an error ends up as no value.
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  // Takes the datagrams off the socket while counting them, so a second call returns just what
  // came in since. It does not wait, so call it after the pass whose replies are to be counted.
  int received_count() {
    int n = 0;
    while (receive()) ++n;
    return n;
  }
  void close() {
    // The :: is needed to reach the system call; without it the name would mean this method.
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a test may close the client early and the destructor then
    // does not close a number the system may have given to another socket.
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_storage to_{};
  // Length of the address in to_ for its family. sockaddr_storage is larger than either, so its
  // own size must not be passed to sendto().
  socklen_t to_len_ = 0;
};

// --- Fixture: the emulator on a real loopback socket, passes driven by the test ---------------

class AntiRouterTest : public ::testing::Test {
 protected:
  AntiRouterTest() {
    // Port 0 lets the system choose, so test processes running side by side do not collide.
    auto sock = std::make_unique<UdpSocket>(0);
    port_ = sock->bound_port();
    // Taken before the move below: the router owns the socket, and this raw pointer stays valid
    // only as long as router_ does.
    sock_ = sock.get();
    router_ = std::make_unique<AntiRouter>(mem_, std::move(sock), [this] { return now_; });
  }

  // Passes until the emulator has taken one datagram (each pass waits until it arrives or a
  // repeat is due).
  void pass_until_received() {
    // The limit keeps a lost datagram from hanging the test. The test clock stands still here, so
    // these passes make no repeats by themselves.
    for (int i = 0; i < 2000; ++i) {
      if (router_->run_pass()) return;
    }
    // FAIL() returns from this function only; exchange() then still tries to receive, and the test
    // goes on with the failure recorded.
    FAIL() << "no datagram arrived";
  }
  // Sends, lets the emulator take it and returns the one reply, if any.
  std::optional<Bytes> exchange(Client& c, const Bytes& b) {
    // The order matters: the router runs on this same thread, so nothing is answered until a pass
    // is made after the send.
    c.send(b);
    pass_until_received();
    return c.receive(200ms);
  }
  // For tests in which a reply is certain. Without one the expectation fails and a default packet
  // is returned, so the test does not read an empty optional.
  InPacket2 exchange_reply(Client& c, const Bytes& b) {
    auto reply = exchange(c, b);
    EXPECT_TRUE(reply.has_value());
    return reply ? decode(*reply) : InPacket2();
  }
  // Advances the clock and makes one pass at once (the test's clock does not run by itself).
  void pass_after(std::chrono::nanoseconds dt) {
    now_ += dt;
    // The socket waits in real time, but now_ moves only when the test moves it. A wake made
    // before the wait is remembered and ends it at once; without it a pass with no peer would wait
    // without limit.
    sock_->wake();
    router_->run_pass();
  }

  // Members are destroyed in reverse order: the router goes first, while the memory and the clock
  // it uses still exist, and the log capture last, so that lines from the router's destruction
  // still land in it.
  LogCapture logs_;
  SignalMemory mem_;
  std::chrono::nanoseconds now_ = 10s;
  int port_ = 0;
  UdpSocket* sock_ = nullptr;
  std::unique_ptr<AntiRouter> router_;
};

TEST_F(AntiRouterTest, NothingSentBeforeFirstDatagram) {
  Client c("::1", port_);
  // Each step is longer than the 20 ms repeat period, so a router that had a peer would have sent
  // something on these passes.
  for (int i = 0; i < 5; ++i) pass_after(25ms);
  EXPECT_EQ(router_->seq(), 0);
  EXPECT_EQ(c.received_count(), 0);

  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 9}));
  // Replies carry the router's own running number, which starts at 0 whatever sequence the
  // controller used. seq() is the number the next reply will get, hence 1 after the first reply.
  EXPECT_EQ(reply.sequence, 0);
  EXPECT_EQ(router_->seq(), 1);
  EXPECT_EQ(logs_.count("info: new peer [::1]:" + std::to_string(c.port())), 1);
}

// The controller counts the errors of its own bad packets from the replies: whatever the peer
// sends is answered.
TEST_F(AntiRouterTest, OneReplyPerDatagramFromThePeerWhateverItHolds) {
  struct Case {
    const char* what;
    Bytes datagram;
    int bad_packets;  // "err: header, tail or checksum" warnings expected
  };
  // Every datagram built from a packet here asks for output 5, so anything stored by mistake shows
  // in the memory.
  Bytes bad_checksum = out_packet({.sequence = 1, .digital = {5}});
  bad_checksum[150] ^= 1;
  const Bytes whole = out_packet({.sequence = 1, .digital = {5}});
  // Only whole 152-byte blocks are checked as packets: 1000 bytes hold 6 of them with 88 left
  // over, 65000 hold 427 with 96 left over. The 151-byte datagram holds none and therefore gives
  // no checksum warning.
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"one byte", {0x55}, 0},
      {"151 bytes", Bytes(whole.begin(), whole.end() - 1), 0},
      {"bad checksum", bad_checksum, 1},
      {"152 garbage bytes", garbage(152), 1},
      {"1000 garbage bytes", garbage(1000, 2), 6},
      {"65000 garbage bytes", garbage(65000, 3), 427},
  };
  Client c("::1", port_);
  // Makes this client the peer first. The same datagrams from an unknown sender would be dropped
  // without a reply.
  exchange_reply(c, out_packet({.sequence = 0}));
  for (const Case& k : cases) {
    // The capture keeps the warnings of the earlier cases, so each case is judged by the
    // difference.
    const int before = logs_.count("warning: err: header, tail or checksum");
    auto reply = exchange(c, k.datagram);
    ASSERT_TRUE(reply.has_value()) << k.what;
    decode(*reply);
    EXPECT_EQ(c.received_count(), 0) << k.what;
    EXPECT_EQ(logs_.count("warning: err: header, tail or checksum") - before, k.bad_packets)
        << k.what;
    EXPECT_FALSE(get_do(mem_, 5)) << k.what << ": changed the memory";
  }
  // One reply per case plus the one that made the client the peer; a second reply or a skipped
  // number anywhere would shift this.
  EXPECT_EQ(router_->seq(), cases.size() + 1);
}

TEST_F(AntiRouterTest, StoresOutputsAndRepliesWithInputs) {
  set_di(mem_, 0, true);
  set_di(mem_, 127, true);
  set_di(mem_, 128, true);  // internal, never sent
  set_ai(mem_, 0, -1);
  set_ai(mem_, 1, 32767);
  set_ai(mem_, 63, -32768);
  Client c("::1", port_);
  InPacket2 reply = exchange_reply(
      c, out_packet({.sequence = 1, .digital = {0, 9, 127}, .analog = {{0, -1}, {63, 1000}}}));

  EXPECT_TRUE(get_do(mem_, 0));
  EXPECT_TRUE(get_do(mem_, 9));
  // Output 8 shares a byte with output 9, so a bit order or index that is off by one would show
  // here.
  EXPECT_FALSE(get_do(mem_, 8));
  EXPECT_TRUE(get_do(mem_, 127));
  EXPECT_EQ(get_ao(mem_, 0), -1);
  EXPECT_EQ(get_ao(mem_, 63), 1000);

  std::array<uint8_t, 16> expected_di{};
  // Bit 0 of byte 0 is input 0, and bit 7 of byte 15 is input 127: 15 * 8 + 7 = 127. Input 128
  // would need a seventeenth byte, so its value must leave no trace.
  expected_di[0] = 0x01;
  expected_di[15] = 0x80;
  EXPECT_EQ(reply.digital, expected_di);
  EXPECT_EQ(reply.analog[0], -1);
  EXPECT_EQ(reply.analog[1], 32767);
  EXPECT_EQ(reply.analog[63], -32768);
  EXPECT_EQ(reply.errors, 0);
}

TEST_F(AntiRouterTest, AnalogInputsOnTheWire) {
  struct Case {
    const char* what;
    Value value;
    int16_t sent;
  };
  // Integers keep their low 16 bits, 70000 - 65536 = 4464. Reals lose their fraction toward zero,
  // so -2.7 becomes -2 and not -3. Text is not parsed: "12" is sent as 0, the same as null.
  const std::vector<Case> cases = {
      {"integer", Value(-8192), -8192},
      {"beyond 16 bits", Value(70000), 4464},
      {"true", Value(true), 1},
      {"real", Value(2.7), 2},
      {"negative real", Value(-2.7), -2},
      {"text", Value("12"), 0},
      {"null", Value(), 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    mem_.set(ai_name(static_cast<int>(i)), cases[i].value);
  Client c("::1", port_);
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 1}));
  // The position of a case in the table is also the number of the analog input that carried it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reply.analog[i], cases[i].sent) << cases[i].what;
  }
}

TEST_F(AntiRouterTest, TwoPacketsInOneDatagramStoredInOrderAndAnsweredOnce) {
  Client c("::1", port_);
  // Makes the client the peer and sets the last sequence number to 4, so that 5 and 6 can be
  // checked as consecutive.
  exchange_reply(c, out_packet({.sequence = 4}));
  InPacket2 reply =
      exchange_reply(c, concat(out_packet({.sequence = 5, .digital = {1}, .analog = {{2, 7}}}),
                               out_packet({.sequence = 6, .digital = {3}, .analog = {{2, 8}}})));
  EXPECT_EQ(c.received_count(), 0);
  // A packet states all outputs, not just those that are 1: the second packet has output 1 at 0
  // and so clears what the first one set.
  EXPECT_FALSE(get_do(mem_, 1));
  EXPECT_TRUE(get_do(mem_, 3));
  EXPECT_EQ(get_ao(mem_, 2), 8);
  EXPECT_EQ(reply.errors, 0);  // 4, 5, 6: taken in order
}

TEST_F(AntiRouterTest, TwoHundredByteDatagramStoresOnePacket) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 0}));
  // 152 + 48 = 200 bytes: the first 152 are stored as a packet, and the rest is too short to be
  // one.
  exchange_reply(c, concat(out_packet({.sequence = 1, .digital = {2}}), garbage(48)));
  EXPECT_TRUE(get_do(mem_, 2));
  // The leftover bytes are not checked as a packet, so they count as a wrong length and give no
  // checksum warning.
  EXPECT_EQ(logs_.count("warning: err: header, tail or checksum"), 0);
}

TEST_F(AntiRouterTest, SequenceErrors) {
  struct Case {
    const char* what;
    std::vector<int> sequences;  // -1: a packet with a bad checksum
    int errors;
    std::vector<std::string> warnings;
  };
  // Numbers are compared modulo 256, so 0 follows 255. A rejected packet leaves the last good
  // number alone: 3, bad, 4 is consecutive, while 3, bad, 5 is one error, logged with the numbers
  // 3 and 5.
  const std::vector<Case> cases = {
      {"first packet takes any number", {200}, 0, {}},
      {"consecutive", {5, 6, 7}, 0, {}},
      {"255 then 0", {255, 0}, 0, {}},
      {"gap", {5, 7}, 1, {"warning: err: seq 5 7"}},
      {"repeat", {1, 1}, 1, {"warning: err: seq 1 1"}},
      {"bad packet between", {3, -1, 4}, 0, {}},
      {"gap after a bad packet", {3, -1, 5}, 1, {"warning: err: seq 3 5"}},
  };
  for (const Case& k : cases) {
    // A fresh capture, memory and router for each case, because the error count and the last
    // sequence number live as long as the router.
    LogCapture logs;
    SignalMemory mem;
    AntiRouter router(mem, std::make_unique<UdpSocket>(0), [] { return 0ns; });
    for (int s : k.sequences) {
      // The -1 marker cannot be a sequence number, so it is sent as 0; the flipped bit below is
      // what makes the packet bad.
      Bytes b = out_packet({.sequence = static_cast<uint8_t>(std::max(s, 0))});
      if (s < 0) b[150] ^= 1;
      // Packets go straight to the parser without the socket, so no peer and no timing is
      // involved.
      router.parse_packet(std::span<const uint8_t, 152>(b.data(), 152));
    }
    std::array<uint8_t, 166> reply;
    // The error count is visible in a reply, so one is built by hand from an empty input image.
    router.gen_packet(InputImage{}, reply);
    EXPECT_EQ(decode(Bytes(reply.begin(), reply.end())).errors, k.errors) << k.what;
    std::vector<std::string> warnings;
    for (const std::string& l : logs.lines()) {
      // rfind() with position 0 matches at the start of the line only, which makes it a prefix
      // test.
      if (l.rfind("warning: err: seq", 0) == 0) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, k.warnings) << k.what;
  }
}

TEST_F(AntiRouterTest, SequenceErrorsReachEveryReply) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 5}));
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 7})).errors, 1);
  EXPECT_EQ(logs_.count("warning: err: seq 5 7"), 1);
  // The count is a running total and is not cleared by being sent, so the repeat carries the same
  // 1 as the reply before it.
  pass_after(20ms);
  auto failsafe = c.receive(200ms);
  ASSERT_TRUE(failsafe);
  EXPECT_EQ(decode(*failsafe).errors, 1);
}

TEST_F(AntiRouterTest, FailSafeRepliesEvery20msToTheLastPeer) {
  Client a("::1", port_);
  Client b("127.0.0.1", port_);
  // Two clients take over from each other; the second one is the peer from here on, and the
  // repeats must go to it alone.
  exchange_reply(a, out_packet({.sequence = 1}));
  exchange_reply(b, out_packet({.sequence = 2}));

  pass_after(19ms);
  EXPECT_EQ(b.received_count(), 0);
  pass_after(1ms);
  auto first = b.receive(200ms);
  ASSERT_TRUE(first);
  // Replies 0 and 1 answered the two clients, so the first repeat is number 2: repeats take
  // numbers from the same sequence as answers.
  EXPECT_EQ(decode(*first).sequence, 2);
  // The period starts anew at the repeat just made, so 19 ms later nothing is due and 1 ms more
  // brings exactly one.
  pass_after(19ms);
  pass_after(1ms);
  auto second = b.receive(200ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(decode(*second).sequence, 3);
  EXPECT_EQ(a.received_count(), 0);
  EXPECT_EQ(b.received_count(), 0);
}

TEST_F(AntiRouterTest, Ipv4ClientReachesTheDualStackSocket) {
  Client c("127.0.0.1", port_);
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 1, .digital = {4}}));
  EXPECT_EQ(reply.sequence, 0);
  EXPECT_TRUE(get_do(mem_, 4));
  // The socket is an IPv6 one that also takes IPv4, so an IPv4 sender appears under its mapped
  // ::ffff: address. Log lines for such peers have that form.
  EXPECT_EQ(logs_.count("info: new peer [::ffff:127.0.0.1]:" + std::to_string(c.port())), 1);
}

TEST_F(AntiRouterTest, NewPeerLoggedOnlyWhenTheSenderChanges) {
  // Both clients use the same address and differ by port alone, which is enough to make them
  // different peers.
  Client a("::1", port_);
  Client b("::1", port_);
  exchange_reply(a, out_packet({.sequence = 1}));
  exchange_reply(a, out_packet({.sequence = 2}));
  exchange_reply(b, out_packet({.sequence = 3}));
  exchange_reply(a, out_packet({.sequence = 4}));
  // The order of senders is a, a, b, a: the second packet from a logs nothing, and its return
  // after b logs again.
  EXPECT_EQ(logs_.count("info: new peer [::1]:" + std::to_string(a.port())), 2);
  EXPECT_EQ(logs_.count("info: new peer [::1]:" + std::to_string(b.port())), 1);
}

TEST_F(AntiRouterTest, CountersOffsetSelectsTheCountedBlock) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 1, .counters_offset = 2}));
  // Raises blocks 0, 1 and 2 together. Only inputs 16 to 23 are selected, so each counter shows 1,
  // and edges of the other blocks add nothing.
  for (int i = 0; i < 24; ++i) set_di(mem_, i, true);
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 2, .counters_offset = 2}));
  EXPECT_EQ(reply.counters, (std::array<uint16_t, 8>{1, 1, 1, 1, 1, 1, 1, 1}));

  // A held input is no new edge; the next rise counts again.
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 3, .counters_offset = 2})).counters[0], 1);
  // The fall alone does not count; together with the rise below it brings counter 0 from 1 to 2.
  set_di(mem_, 16, false);
  exchange_reply(c, out_packet({.sequence = 4, .counters_offset = 2}));
  set_di(mem_, 16, true);
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 5, .counters_offset = 2})).counters[0], 2);
}

// Regression: a pulse the cycle writes a few emulator passes before the next reply was lost,
// because edges were compared with the previous pass instead of the previous counting pass;
// and one that rose and fell between two replies was lost because only the levels at the
// replies were compared. The counter counts every rise, like the unit's hardware counter.
TEST_F(AntiRouterTest, PulseWrittenBetweenRepliesIsCounted) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 1}));
  set_di(mem_, 0, true);
  for (int i = 0; i < 3; ++i) pass_after(1ms);  // idle passes, no reply due
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 2})).counters[0], 1);
  set_di(mem_, 0, false);
  set_di(mem_, 0, true);
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 3})).counters[0], 2)
      << "a fall and a rise between two replies";
  set_di(mem_, 0, false);
  set_di(mem_, 0, true);
  set_di(mem_, 0, false);
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 4})).counters[0], 3)
      << "a whole pulse between two replies";
  EXPECT_EQ(exchange_reply(c, out_packet({.sequence = 5})).counters[0], 3);
}

TEST_F(AntiRouterTest, CountersResetZeroesBeforeThatPassCounts) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 1}));
  for (int i = 0; i < 8; ++i) set_di(mem_, i, true);
  // Counts the first rise, which gives all eight counters a 1 before the reset is tried.
  exchange_reply(c, out_packet({.sequence = 2}));
  for (int i = 0; i < 8; ++i) set_di(mem_, i, false);
  exchange_reply(c, out_packet({.sequence = 3}));
  for (int i = 0; i < 8; ++i) set_di(mem_, i, true);
  // Bits 0 and 2 zero their counters first and then this pass counts the new rise, so those two
  // show 1. The others go from 1 to 2. Zeroing after counting would lose the edge and show 0.
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 4, .counters_reset = 0x05}));
  EXPECT_EQ(reply.counters, (std::array<uint16_t, 8>{1, 2, 1, 2, 2, 2, 2, 2}));
  // Held set, the reset keeps the counter at 0 while no new edge comes.
  reply = exchange_reply(c, out_packet({.sequence = 5, .counters_reset = 0x05}));
  EXPECT_EQ(reply.counters, (std::array<uint16_t, 8>{0, 2, 0, 2, 2, 2, 2, 2}));
}

TEST_F(AntiRouterTest, CountersOffsetPastTheMemoryCountsNothing) {
  Client c("::1", port_);
  // Block 255 would start at input 2040, past the last input of the memory, 999.
  exchange_reply(c, out_packet({.sequence = 1, .counters_offset = 255}));
  for (int i = 992; i < 1000; ++i) set_di(mem_, i, true);
  // These inputs would show a count if an offset out of range wrapped around to block 0; the rises
  // above do the same for one clamped to the last block.
  for (int i = 0; i < 8; ++i) set_di(mem_, i, true);
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 2, .counters_offset = 255}));
  EXPECT_EQ(reply.counters, (std::array<uint16_t, 8>{}));
  // Block 124 is the last one inside the memory.
  for (int i = 992; i < 1000; ++i) set_di(mem_, i, false);
  // 124 * 8 = 992, so the block covers 992 to 999. This exchange moves the counters there while
  // its inputs are 0, so the rises below are counted from a known state.
  exchange_reply(c, out_packet({.sequence = 3, .counters_offset = 124}));
  for (int i = 992; i < 1000; ++i) set_di(mem_, i, true);
  reply = exchange_reply(c, out_packet({.sequence = 4, .counters_offset = 124}));
  EXPECT_EQ(reply.counters, (std::array<uint16_t, 8>{1, 1, 1, 1, 1, 1, 1, 1}));
}

TEST_F(AntiRouterTest, DoNotSendStopsRepliesAndCounting) {
  Client c("::1", port_);
  exchange_reply(c, out_packet({.sequence = 1}));

  router_->set_do_not_send(Value(1));
  EXPECT_EQ(logs_.count("debug: antirouter: setting do_not_send to 1"), 1);
  set_di(mem_, 0, true);  // an edge while replies are off
  // With replies off the datagram is still read and its outputs stored; just the answer is held
  // back.
  EXPECT_FALSE(exchange(c, out_packet({.sequence = 2, .digital = {6}})));
  EXPECT_TRUE(get_do(mem_, 6));  // still stored
  pass_after(50ms);
  EXPECT_EQ(c.received_count(), 0);
  // No reply was built either, so the sequence has no gap once replies are back on: the next one
  // carries 1.
  EXPECT_EQ(router_->seq(), 1);

  router_->set_do_not_send(Value(0));
  InPacket2 reply = exchange_reply(c, out_packet({.sequence = 3}));
  EXPECT_EQ(reply.sequence, 1);
  EXPECT_EQ(reply.counters[0], 0);  // the edge came and stayed while replies were off
}

TEST_F(AntiRouterTest, UnreachablePeerIsForgotten) {
  // Run once for each address family, since the two reach the router's socket by different paths.
  for (const char* host : {"::1", "127.0.0.1"}) {
    auto c = std::make_unique<Client>(host, port_);
    exchange_reply(*c, out_packet({.sequence = 1}));
    // With the client's socket closed, the next reply meets a port nobody listens on, and the
    // system reports that back to the router's socket.
    c->close();
    const uint8_t seq = router_->seq();
    pass_after(20ms);  // this reply bounces
    EXPECT_EQ(router_->seq(), seq + 1) << host;
    // Five repeat periods pass without a number being used, which shows that replies are no longer
    // even built.
    for (int i = 0; i < 5; ++i) pass_after(20ms);
    EXPECT_EQ(router_->seq(), seq + 1) << host << ": replies still built for an unreachable peer";

    Client d(host, port_);
    // The bounced reply used up its number. In the first round seq is 1, the bounced reply carried
    // 1, and the new client gets 2.
    EXPECT_EQ(exchange_reply(d, out_packet({.sequence = 2})).sequence, seq + 1) << host;
  }
}

// Regression: every datagram from anyone was answered and made its sender the peer, so garbage
// took reply sequence numbers and a one-byte datagram turned the 20 ms repeats toward its
// sender. Garbage from elsewhere now gets nothing and changes nothing.
TEST_F(AntiRouterTest, GarbageFloodIsNotAnsweredAndDoesNotHideTheControllersPackets) {
  Client noisy("::1", port_);
  Client controller("127.0.0.1", port_);
  // All 50 are queued ahead of the controller's packet, so it can be reached only by getting
  // through them first.
  for (int i = 0; i < 50; ++i) noisy.send(garbage(1000, static_cast<unsigned>(i)));
  controller.send(out_packet({.sequence = 1, .digital = {7}}));
  // One call is enough to get past the dropped datagrams to the controller's packet; dropping one
  // does not count as having taken it.
  pass_until_received();
  EXPECT_TRUE(get_do(mem_, 7));
  EXPECT_EQ(noisy.received_count(), 0);
  // If no reply came, the empty buffer fails the size check in decode() and is not read as an
  // empty optional.
  InPacket2 reply = decode(controller.receive(200ms).value_or(Bytes()));
  EXPECT_EQ(reply.sequence, 0) << "the garbage took sequence numbers";
  EXPECT_EQ(router_->stats().dropped_datagrams, 50U);
  noisy.send({0x55});
  controller.send(out_packet({.sequence = 2}));
  pass_until_received();
  EXPECT_EQ(decode(controller.receive(200ms).value_or(Bytes())).sequence, 1);
  pass_after(20ms);
  // The single byte sent above must not have moved the peer, so the repeat still arrives at the
  // controller.
  EXPECT_TRUE(controller.receive(200ms).has_value()) << "the repeats went elsewhere";
  EXPECT_EQ(noisy.received_count(), 0);
}

TEST(AntiRouterPort, UnusablePortsFailNamingThePort) {
  LogCapture logs;
  SignalMemory mem;
  // Stays open for the whole test, so that its port is certain to be in use when the router tries
  // to bind it.
  UdpSocket taken(0);
  const int used = taken.bound_port();
  struct Case {
    int port;
    std::string error;
  };
  // Numbers outside the range must be refused as given: cut to 16 bits, 70000 would quietly become
  // port 4464. The text for a busy port comes from strerror(), since it differs between systems.
  const std::vector<Case> cases = {
      {70000, "cannot open UDP port 70000: outside 0 to 65535"},
      {-1, "cannot open UDP port -1: outside 0 to 65535"},
      {used, "cannot open UDP port " + std::to_string(used) +
                 ": cannot bind: " + std::strerror(EADDRINUSE)},
  };
  for (const Case& k : cases) {
    try {
      AntiRouter router(mem, k.port);
      ADD_FAILURE() << k.port << " accepted";
    } catch (const SocketError& e) {
      EXPECT_EQ(e.what(), k.error);
    }
    // Logged before the socket is opened, so the line is there for ports that fail too.
    EXPECT_EQ(logs.count("info: creating socket on port " + std::to_string(k.port)), 1);
  }
}

TEST(AntiRouterPort, PortZeroBindsAFreePort) {
  SignalMemory mem;
  AntiRouter router(mem, 0);
  EXPECT_GT(router.bound_port(), 0);
}

// --- Counting at scale and socket failures, on a socket that needs no network -----------------

class FakeSocket : public DatagramSocket {
 public:
  struct Event {
    // The defaults let a test push a plain datagram from [::1]:5000 by giving its kind and bytes
    // only.
    Received kind = Received::kDatagram;
    Bytes bytes;
    PeerAddress from = PeerAddress::from_string("::1", 5000);
  };
  // Datagrams and resets still to be delivered, taken from the front in the order they were
  // pushed.
  std::deque<Event> incoming;
  std::vector<Bytes> sent;
  // Makes send_to() return false, whereas fail_send makes it throw. These are the two ways a
  // socket can fail to send, and the router has to forget the peer after either.
  bool refuse_send = false;
  bool fail_send = false;
  bool exceptional = false;
  int wakes = 0;

  // Returns at once whatever timeout was asked for. Time passes only through now_, and wait_time()
  // is checked directly by the tests that care how long a wait would be.
  Readiness wait(std::chrono::nanoseconds) override { return {!incoming.empty(), exceptional}; }
  void wake() override { ++wakes; }
  // Must be called only after wait() reported something readable, because taking from an empty
  // queue is undefined. A datagram longer than the buffer is cut, as UDP does.
  Received receive(std::span<uint8_t> buffer, std::size_t& size, PeerAddress& from) override {
    Event e = std::move(incoming.front());
    incoming.pop_front();
    size = std::min(buffer.size(), e.bytes.size());
    std::copy_n(e.bytes.begin(), size, buffer.begin());
    from = e.from;
    return e.kind;
  }
  bool send_to(std::span<const uint8_t> bytes, const PeerAddress& to) override {
    // Comes before anything is recorded, so `sent` holds only what really left.
    if (fail_send) throw SocketError("UDP send failed: Message too long");
    if (refuse_send) return false;
    sent.emplace_back(bytes.begin(), bytes.end());
    sent_to.push_back(to.to_string());
    return true;
  }
  // Runs parallel to `sent`: the same index gives the bytes and the address they went to.
  std::vector<std::string> sent_to;
};

class AntiRouterFakeTest : public ::testing::Test {
 protected:
  AntiRouterFakeTest() {
    auto sock = std::make_unique<FakeSocket>();
    // The router owns the fake; this pointer is for scripting it and is valid only while router_
    // lives.
    sock_ = sock.get();
    router_ = std::make_unique<AntiRouter>(mem_, std::move(sock), [this] { return now_; });
  }
  // Unlike the loopback fixture this needs no wake, since the fake's wait never blocks.
  void pass_after(std::chrono::nanoseconds dt) {
    now_ += dt;
    router_->run_pass();
  }

  // Declared before the router and so destroyed after it; the router uses the memory and this
  // fixture's clock for as long as it exists.
  LogCapture logs_;
  SignalMemory mem_;
  std::chrono::nanoseconds now_ = 0ns;
  FakeSocket* sock_ = nullptr;
  std::unique_ptr<AntiRouter> router_;
};

TEST_F(AntiRouterFakeTest, CountersAndErrorsWrapOnTheWire) {
  // 65537 edges, each seen by a fail-safe pass.
  for (int i = 0; i < 65537; ++i) {
    set_di(mem_, 0, true);
    pass_after(20ms);
    set_di(mem_, 0, false);
    pass_after(20ms);
  }
  // 257 sequence errors.
  for (int i = 0; i <= 257; ++i) {
    Bytes b = out_packet({.sequence = static_cast<uint8_t>(2 * i)});
    router_->parse_packet(std::span<const uint8_t, 152>(b.data(), 152));
  }
  // Sequence 3 follows that 2, so this packet adds no error of its own.
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 3})});
  pass_after(1ms);
  // No controller had been heard during the loops above, so this answer is the only datagram sent.
  ASSERT_EQ(sock_->sent.size(), 1U);
  InPacket2 reply = decode(sock_->sent.back());
  // 65537 - 65536 = 1 in the 16-bit counter, and below 257 - 256 = 1 in the 8-bit error count.
  EXPECT_EQ(reply.counters[0], 1);
  EXPECT_EQ(reply.errors, 1);
  // The figures a recording takes: the counters as the reply carried them.
  EXPECT_EQ(router_->stats().counters[0], 1);
  EXPECT_EQ(router_->stats().counters[1], 0);
}

// Regression: the counted inputs' last state was taken when the emulator was built, before the
// first simulation pass had written them, so an input that is 1 from that pass counted a pulse
// that never happened. The program keeps counting off until its first pass is written.
TEST_F(AntiRouterFakeTest, InputSetByTheFirstSimulationPassIsNoPulse) {
  auto reply_after = [&](uint8_t sequence) {
    sock_->incoming.push_back(
        {FakeSocket::Received::kDatagram, out_packet({.sequence = sequence})});
    pass_after(1ms);
    return decode(sock_->sent.back());
  };
  // While counting is off, input changes are taken as the new starting state, not as edges, so the
  // two inputs set before it is switched on leave the counters at 0.
  router_->set_counting(false);
  pass_after(20ms);  // the emulator runs before the plant has written anything
  set_di(mem_, 0, true);
  set_di(mem_, 1, true);
  router_->set_counting(true);
  EXPECT_EQ(reply_after(1).counters, (std::array<uint16_t, 8>{}));
  // The pass after this fall is no reply to a packet, but a following rise is then a real edge;
  // input 1 stays at 1 and must still count nothing.
  set_di(mem_, 0, false);
  pass_after(20ms);
  set_di(mem_, 0, true);
  EXPECT_EQ(reply_after(2).counters, (std::array<uint16_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}))
      << "a real pulse counts";
}

TEST_F(AntiRouterFakeTest, FailedSendForgetsThePeer) {
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({})});
  sock_->refuse_send = true;
  pass_after(1ms);
  sock_->refuse_send = false;
  pass_after(20ms);
  EXPECT_TRUE(sock_->sent.empty());
  // The refused reply had already taken number 0, so seq() is 1; no further number is used,
  // because without a peer there is nothing to repeat.
  EXPECT_EQ(router_->seq(), 1);
}

TEST_F(AntiRouterFakeTest, ResetWhileReceivingForgetsThePeer) {
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({})});
  pass_after(1ms);
  // A reset stands for an error reported on an earlier send. It carries no packet, so it clears
  // the peer and is not answered.
  sock_->incoming.push_back({FakeSocket::Received::kReset, {}});
  pass_after(1ms);
  pass_after(20ms);
  // The one reply is that to the first packet; 20 ms later no repeat follows.
  EXPECT_EQ(sock_->sent.size(), 1U);
}

TEST_F(AntiRouterFakeTest, ExceptionalConditionIsLoggedAndTheLoopGoesOn) {
  // The flag is set for one pass only, so the error must be logged once and the next pass must
  // work as usual.
  sock_->exceptional = true;
  pass_after(1ms);
  sock_->exceptional = false;
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.digital = {1}})});
  pass_after(1ms);
  EXPECT_EQ(logs_.count("error: socket error"), 1);
  EXPECT_TRUE(get_do(mem_, 1));
  EXPECT_EQ(sock_->sent.size(), 1U);
}

// Regression: a send the system refused (EINVAL for a forged source, EMSGSIZE) ended the
// emulator's thread, its message only on stderr, and nothing was answered again.
TEST_F(AntiRouterFakeTest, FailedSendIsLoggedAndTheLoopGoesOn) {
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  sock_->fail_send = true;
  // The exception from the socket must end inside the pass; if it got out, the loop around it
  // would stop serving.
  EXPECT_NO_THROW(pass_after(1ms));
  EXPECT_EQ(logs_.count("error: reply to [::1]:5000 not sent: UDP send failed: Message too long"),
            1);
  EXPECT_EQ(router_->stats().send_errors, 1U);
  EXPECT_EQ(router_->stats().peer, "") << "the peer that could not be answered is forgotten";
  // A full repeat period passes with sending still broken; a router that had kept the peer would
  // try again and count a second error.
  pass_after(20ms);
  EXPECT_EQ(router_->stats().send_errors, 1U) << "no repeats toward it";
  sock_->fail_send = false;
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 2})});
  pass_after(1ms);
  ASSERT_EQ(sock_->sent.size(), 1U);
  EXPECT_EQ(router_->stats().peer, "[::1]:5000");
}

TEST_F(AntiRouterFakeTest, QuitBeforeRunEndsAtOnce) {
  // The request is remembered, so run() has to see it before its first wait. With the loop started
  // first and the flag cleared there, this test would never end.
  router_->quit();
  router_->run();
  EXPECT_EQ(logs_.count("info: exiting antirouter main loop"), 1);
}

TEST_F(AntiRouterFakeTest, StatsCountWhatTheLinkSaw) {
  LinkFigures before = router_->stats();
  // -1 stands for no packet so far, which keeps it apart from 0, a packet received just now.
  EXPECT_EQ(before.seconds_since_packet, -1);
  EXPECT_EQ(before.peer, "");
  EXPECT_EQ(before.packets_received, 0U);

  Bytes bad = out_packet({.sequence = 2});
  // Flipping all bits of one byte leaves the length right, so this datagram counts as rejected and
  // not as a wrong length.
  bad[10] ^= 0xff;  // checksum no longer matches
  // The good packets carry 1, 2, 3, 7 and 8. The single sequence error is 3 to 7; the rejected
  // packet with number 2 does not enter the check, so 8 follows 7 correctly.
  for (const Bytes& datagram : {
           out_packet({.sequence = 1}),                                       // good
           concat(out_packet({.sequence = 2}), out_packet({.sequence = 3})),  // two good
           out_packet({.sequence = 7}),                                       // sequence error
           bad,                                                               // rejected
           concat(out_packet({.sequence = 8}), garbage(48)),                  // good + wrong length
           garbage(3),                                                        // wrong length
       }) {
    sock_->incoming.push_back({FakeSocket::Received::kDatagram, datagram});
    pass_after(1ms);
  }
  pass_after(20ms);  // silent controller: one repeat
  pass_after(20ms);  // and another
  now_ += 1500ms;

  const LinkFigures s = router_->stats();
  EXPECT_EQ(s.packets_received, 5U);
  EXPECT_EQ(s.sequence_errors, 1U);
  EXPECT_EQ(s.rejected, 1U);
  EXPECT_EQ(s.wrong_length, 2U);
  // Six datagrams from the peer get one reply each, the bad ones included, and the two repeats
  // make eight.
  EXPECT_EQ(s.replies_sent, 8U);
  EXPECT_EQ(s.repeats_sent, 2U);
  EXPECT_EQ(s.replies_sent, sock_->sent.size());
  // 20 + 20 + 1500 ms since the last datagram. That one was the three bytes of garbage, so the
  // time runs from whatever the peer sent last, not from its last good packet.
  EXPECT_DOUBLE_EQ(s.seconds_since_packet, 1.54);
  EXPECT_EQ(s.peer, "[::1]:5000");
  EXPECT_EQ(s.peer_changes, 1U);
  EXPECT_EQ(s.dropped_datagrams, 0U);

  sock_->incoming.push_back({FakeSocket::Received::kReset, {}});
  pass_after(1ms);
  EXPECT_EQ(router_->stats().peer, "");
}

// --- Whom the unit answers -------------------------------------------------------------------

PeerAddress at(const std::string& host, uint16_t port) {
  return PeerAddress::from_string(host, port);
}

// Regression: a forged datagram from port 0 became the peer, and the failed send to it ended
// the emulator's thread. Sources no reply can reach are dropped before they are read.
TEST_F(AntiRouterFakeTest, UnanswerableSourcesAreDroppedAndCounted) {
  struct Case {
    const char* what;
    PeerAddress from;
  };
  const std::vector<Case> unanswerable = {
      {"port 0", at("::1", 0)},
      {"IPv4 port 0", at("192.0.2.7", 0)},
      {"unspecified", at("::", 5000)},
      {"IPv4 unspecified", at("0.0.0.0", 5000)},
      {"IPv4 this network", at("0.1.2.3", 5000)},
      {"multicast", at("ff02::1", 5000)},
      {"IPv4 multicast", at("224.0.0.1", 5000)},
      {"IPv4 multicast, top", at("239.255.255.250", 1900)},
      {"IPv4 broadcast", at("255.255.255.255", 5000)},
  };
  // Raised by one per case, which also shows that the datagram was counted once and not again on
  // the pass 20 ms later.
  uint64_t dropped = 0;
  for (const Case& k : unanswerable) {
    EXPECT_FALSE(AntiRouter::answerable(k.from)) << k.what;
    // The packet itself is well formed, so its source address is the only thing that can get it
    // dropped.
    sock_->incoming.push_back({FakeSocket::Received::kDatagram,
                               out_packet({.sequence = 1, .digital = {3}}), k.from});
    pass_after(1ms);
    pass_after(20ms);
    EXPECT_TRUE(sock_->sent.empty()) << k.what;
    EXPECT_FALSE(get_do(mem_, 3)) << k.what << ": stored";
    EXPECT_EQ(router_->stats().dropped_datagrams, ++dropped) << k.what;
    EXPECT_EQ(router_->stats().peer, "") << k.what;
  }
  for (const PeerAddress& ok : {at("::1", 1), at("192.0.2.255", 2000), at("223.255.255.255", 9),
                                at("fe80::1", 2000), at("240.0.0.1", 2000)}) {
    EXPECT_TRUE(AntiRouter::answerable(ok)) << ok.to_string();
  }
  EXPECT_EQ(router_->seq(), 0);
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 2})});
  pass_after(1ms);
  EXPECT_EQ(sock_->sent.size(), 1U) << "the controller is still answered";
}

// Only whole well-formed packets make a new sender the peer; anything else from another
// sender gets no reply, takes no reply sequence number, stores nothing and leaves the peer and
// its repeats where they were. The sequence check sees only the peer's packets.
TEST_F(AntiRouterFakeTest, ANewSenderBecomesThePeerOnlyWithWellFormedPackets) {
  const PeerAddress controller = at("192.0.2.10", 2000);
  const PeerAddress stranger = at("192.0.2.66", 4000);
  sock_->incoming.push_back(
      {FakeSocket::Received::kDatagram, out_packet({.sequence = 10}), controller});
  pass_after(1ms);
  // The controller is the peer from here, and its last sequence number is 10.
  ASSERT_EQ(sock_->sent.size(), 1U);

  Bytes bad_checksum = out_packet({.sequence = 11, .digital = {4}});
  bad_checksum[150] ^= 1;
  Bytes one_bad_of_two = concat(out_packet({.sequence = 11, .digital = {4}}), bad_checksum);
  // Each one fails for a single reason. The garbage is 1520 bytes, exactly ten packet lengths, so
  // its content and not its length refuses it. One bad packet spoils the whole datagram, so the
  // good one before it must not be stored either.
  const std::vector<std::pair<const char*, Bytes>> refused = {
      {"empty", {}},
      {"one byte", {0x55}},
      {"151 bytes", Bytes(151, 0)},
      {"bad checksum", bad_checksum},
      {"a packet and 48 bytes", concat(out_packet({.sequence = 11, .digital = {4}}), garbage(48))},
      {"one bad packet of two", one_bad_of_two},
      {"garbage", garbage(1520)},
  };
  for (const auto& [what, bytes] : refused) {
    sock_->incoming.push_back({FakeSocket::Received::kDatagram, bytes, stranger});
    pass_after(1ms);
    EXPECT_EQ(sock_->sent.size(), 1U) << what << ": answered";
    EXPECT_FALSE(get_do(mem_, 4)) << what << ": stored";
  }
  EXPECT_EQ(router_->seq(), 1) << "refused datagrams took sequence numbers";
  EXPECT_EQ(router_->stats().dropped_datagrams, refused.size());
  // Bad packets from a stranger count as dropped datagrams; the rejected figure covers the peer's
  // packets only.
  EXPECT_EQ(router_->stats().rejected, 0U);
  EXPECT_EQ(logs_.count("warning: dropped a datagram of 1 bytes from [::ffff:192.0.2.66]:4000: a "
                        "new sender must send whole well-formed packets"),
            1);
  pass_after(20ms);
  // 27 ms have passed since the only reply, which makes exactly one repeat due, the second
  // datagram sent.
  ASSERT_EQ(sock_->sent_to.size(), 2U);
  EXPECT_EQ(sock_->sent_to.back(), "[::ffff:192.0.2.10]:2000") << "the repeats moved";

  sock_->incoming.push_back(
      {FakeSocket::Received::kDatagram, out_packet({.sequence = 11}), controller});
  pass_after(1ms);
  // The refused datagrams also carried 11. Had one been taken, this 11 would be a repeat and count
  // as an error.
  EXPECT_EQ(decode(sock_->sent.back()).errors, 0) << "a refused packet entered the sequence check";

  // A controller that moves (a restart on another port) is followed at its first good packet.
  sock_->incoming.push_back({FakeSocket::Received::kDatagram,
                             concat(out_packet({.sequence = 1}), out_packet({.sequence = 2})),
                             stranger});
  pass_after(1ms);
  EXPECT_EQ(sock_->sent_to.back(), "[::ffff:192.0.2.66]:4000");
  // The first peer counts as a change too: one for the controller, one for the move.
  EXPECT_EQ(router_->stats().peer_changes, 2U);
  EXPECT_EQ(logs_.count("info: new peer [::ffff:192.0.2.66]:4000"), 1);
}

TEST(PeerFilter, ParsesNumericAddressesWithAndWithoutPort) {
  struct Case {
    const char* text;
    const char* address;  // to_string of the filter's address; port 0 for any port
  };
  // A bare IPv6 address needs no brackets, but a port after it does, since its colons could not be
  // told apart otherwise. IPv4 addresses are held in mapped form, the form in which their
  // datagrams arrive.
  const std::vector<Case> good = {
      {"192.0.2.10", "[::ffff:192.0.2.10]:0"},
      {"192.0.2.10:2001", "[::ffff:192.0.2.10]:2001"},
      {"fe80::1", "[fe80::1]:0"},
      {"[fe80::1]", "[fe80::1]:0"},
      {"[2001:db8::5]:65535", "[2001:db8::5]:65535"},
  };
  for (const Case& k : good) {
    EXPECT_EQ(PeerFilter::parse(k.text).controller.to_string(), k.address) << k.text;
  }
  // Port 0 marks any port inside the filter, so writing it out is an error and does not widen the
  // filter. Host names are refused because no lookup is made.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"controller.local", "not a numeric IP address: 'controller.local'"},
      {"", "not a numeric IP address: ''"},
      {"192.0.2.10:0", "controller address '192.0.2.10:0': the port must be 1 to 65535"},
      {"192.0.2.10:70000", "controller address '192.0.2.10:70000': the port must be 1 to 65535"},
      {"192.0.2.10:", "controller address '192.0.2.10:': the port must be 1 to 65535"},
      {"[fe80::1", "controller address '[fe80::1': write an IPv6 address with a port as "
                   "[ADDR]:PORT"},
      {"[fe80::1]2000", "controller address '[fe80::1]2000': write an IPv6 address with a port "
                        "as [ADDR]:PORT"},
      {"255.255.255.255", "controller address '255.255.255.255': no controller sends from it "
                          "(unspecified, multicast or broadcast)"},
      {"ff02::1", "controller address 'ff02::1': no controller sends from it (unspecified, "
                  "multicast or broadcast)"},
  };
  for (const auto& [text, error] : bad) {
    try {
      PeerFilter::parse(text);
      ADD_FAILURE() << text << " accepted";
    } catch (const SocketError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  const PeerFilter any_port = PeerFilter::parse("192.0.2.10");
  EXPECT_TRUE(any_port.matches(at("192.0.2.10", 1)));
  // The address is always compared; the port only if the filter names one.
  EXPECT_FALSE(any_port.matches(at("192.0.2.11", 1)));
  EXPECT_FALSE(any_port.matches(at("::1", 1)));
  const PeerFilter one_port = PeerFilter::parse("192.0.2.10:2001");
  EXPECT_TRUE(one_port.matches(at("192.0.2.10", 2001)));
  EXPECT_FALSE(one_port.matches(at("192.0.2.10", 2002)));
}

// On a bench on a shared network the unit answers its own controller only, whatever it sends;
// nobody else becomes the peer, however well formed their packets.
TEST_F(AntiRouterFakeTest, APeerFilterAnswersItsControllerOnly) {
  router_->set_peer_filter(PeerFilter::parse("192.0.2.10"));
  const PeerAddress controller = at("192.0.2.10", 2000);
  // A well-formed packet, which without the filter would have made this sender the peer.
  sock_->incoming.push_back(
      {FakeSocket::Received::kDatagram, out_packet({.sequence = 1}), at("192.0.2.11", 2000)});
  pass_after(1ms);
  EXPECT_TRUE(sock_->sent.empty());
  EXPECT_EQ(router_->stats().dropped_datagrams, 1U);
  // Three bytes are no packet, yet they make the controller the peer: with a filter set, the
  // address decides and the content does not. The filter names no port, so 2000 is accepted.
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, Bytes{1, 2, 3}, controller});
  pass_after(1ms);
  ASSERT_EQ(sock_->sent.size(), 1U) << "its controller is answered whatever it sends";
  EXPECT_EQ(router_->stats().peer, "[::ffff:192.0.2.10]:2000");
}

// --- Threads: meant to run under ThreadSanitizer ----------------------------------------------

TEST_F(AntiRouterFakeTest, LinkDownDropsDatagramsAndSendsNothingUntilItEnds) {
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(1ms);
  ASSERT_EQ(sock_->sent.size(), 1u);
  // The fault drops traffic in both directions but leaves the peer known, so repeats can resume
  // without a new packet.
  router_->set_link_fault(LinkFault{.down = true});
  EXPECT_TRUE(router_->link_fault().down);
  sock_->incoming.push_back(
      {FakeSocket::Received::kDatagram, out_packet({.sequence = 2, .digital = {5}})});
  for (int i = 0; i < 100; ++i) pass_after(1ms);  // 100 ms: no replies, no repeats
  EXPECT_EQ(sock_->sent.size(), 1u);
  EXPECT_FALSE(mem_.get_bool(do_name(5)));  // what came in over a dead link is lost
  router_->set_link_fault(LinkFault{});
  pass_after(25ms);  // the fail-safe reply to the peer it knew
  // Exactly one more: the repeats that fell due during the fault are not made up afterwards.
  EXPECT_EQ(sock_->sent.size(), 2u);
}

TEST_F(AntiRouterFakeTest, DelayedLinkSendsEveryReplyLateAndInOrder) {
  router_->set_link_fault(LinkFault{.delay_ms = 50});
  EXPECT_EQ(router_->link_fault().delay_ms, 50);
  // Answered at 1 ms, so the reply leaves at 51 ms. The second is answered at 11 ms and leaves at
  // 61 ms.
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(1ms);
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 2})});
  pass_after(10ms);
  pass_after(38ms);  // 48 ms after the first reply was due
  EXPECT_TRUE(sock_->sent.empty());
  // Brings the clock from 49 to 51 ms, when the first reply is due and the second is not.
  pass_after(2ms);
  ASSERT_EQ(sock_->sent.size(), 1u);
  EXPECT_EQ(decode(sock_->sent[0]).sequence, 0);
  pass_after(10ms);
  ASSERT_EQ(sock_->sent.size(), 2u);
  // The delay shifts replies as a whole: order and spacing of 10 ms stay as they were built.
  EXPECT_EQ(decode(sock_->sent[1]).sequence, 1);
}

// The loop sleeps until there is work: the wait lasts until the next repeat or delayed reply is
// due, and without limit while neither can fall due.
TEST_F(AntiRouterFakeTest, WaitLastsUntilTheNextReplyIsDue) {
  const auto kNoTimeout = DatagramSocket::kNoTimeout;
  EXPECT_EQ(router_->wait_time(), kNoTimeout) << "no controller heard yet: no repeat to make";
  router_->set_link_fault(LinkFault{.down = true});
  EXPECT_EQ(router_->wait_time(), kNoTimeout) << "a dead link to nobody keeps no beat";
  router_->set_link_fault(LinkFault{});
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(1ms);  // answered now: the next repeat is due in 20 ms
  EXPECT_EQ(router_->wait_time(), 20ms);
  now_ += 5ms;
  EXPECT_EQ(router_->wait_time(), 15ms);
  now_ += 30ms;
  // 35 ms after the last reply the difference would be -15 ms; it must be cut to 0, not passed on
  // as a negative wait.
  EXPECT_EQ(router_->wait_time(), 0ms) << "an overdue repeat is made at once";
  pass_after(0ms);
  // The new period starts from the late repeat, not from the moment it should have been made.
  EXPECT_EQ(router_->wait_time(), 20ms);

  struct Case {
    const char* what;
    std::function<void()> set;
    std::chrono::nanoseconds wait;
    std::function<void()> reset;
  };
  // The clock does not move in the loop below, so the full 20 ms since the last repeat remain in
  // each case. Every case undoes its setting; quit cannot be undone and therefore has to stay
  // last.
  const std::vector<Case> cases = {
      {"replies off: nothing falls due", [&] { router_->set_do_not_send(Value(1)); }, kNoTimeout,
       [&] { router_->set_do_not_send(Value(0)); }},
      {"link down: the repeats keep their beat",
       [&] { router_->set_link_fault(LinkFault{.down = true}); }, 20ms,
       [&] { router_->set_link_fault(LinkFault{}); }},
      {"replies off on a dead link: still the beat",
       [&] {
         router_->set_do_not_send(Value(1));
         router_->set_link_fault(LinkFault{.down = true});
       },
       20ms,
       [&] {
         router_->set_do_not_send(Value(0));
         router_->set_link_fault(LinkFault{});
       }},
      {"quit: no wait at all", [&] { router_->quit(); }, 0ms, [] {}},
  };
  for (const Case& c : cases) {
    // Each setting must also wake the loop, because a loop already asleep would otherwise keep the
    // wait it computed under the old setting.
    const int wakes = sock_->wakes;
    c.set();
    EXPECT_GT(sock_->wakes, wakes) << c.what << ": a waiting loop is not woken";
    EXPECT_EQ(router_->wait_time(), c.wait) << c.what;
    c.reset();
  }
}

// An idle simulator sleeps until a controller speaks; the pulses of that time still count.
TEST_F(AntiRouterFakeTest, PulsesBeforeTheFirstPacketAreCounted) {
  router_->set_counting(true);
  pass_after(1ms);  // the switch woke the loop
  // Two rises with a fall between them, all before any controller is known. The reply must show 2,
  // though the levels at its start and end differ by a single rise.
  set_di(mem_, 0, true);
  set_di(mem_, 0, false);
  set_di(mem_, 0, true);
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(500ms);
  ASSERT_EQ(sock_->sent.size(), 1u);
  EXPECT_EQ(decode(sock_->sent[0]).counters[0], 2);
}

TEST_F(AntiRouterFakeTest, DelayedReplyEndsTheWaitWhenItIsDue) {
  router_->set_link_fault(LinkFault{.delay_ms = 5});
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(1ms);
  EXPECT_TRUE(sock_->sent.empty());
  // The delayed reply is due sooner than the next repeat, so it decides the wait: 5 ms and not 20.
  EXPECT_EQ(router_->wait_time(), 5ms);
  // Switching replies off stops new ones from being built; one already queued is still sent.
  router_->set_do_not_send(Value(1));
  EXPECT_EQ(router_->wait_time(), 5ms) << "a reply already on its way still leaves";
  pass_after(5ms);
  EXPECT_EQ(sock_->sent.size(), 1u);
  // With the queue empty and replies off nothing can fall due any more.
  EXPECT_EQ(router_->wait_time(), DatagramSocket::kNoTimeout);
}

TEST_F(AntiRouterFakeTest, OnlyAChangedSwitchWakesTheLoop) {
  // The cycle switches counting on after every pass; that must not wake the loop each time.
  struct Case {
    const char* what;
    std::function<void()> set;
    int wakes;
  };
  // The cases share one router and build on each other: "counting on again" wakes the loop only
  // because the case before switched counting off. A new case has to fit the state left by those
  // above it.
  const std::vector<Case> cases = {
      {"counting on while on", [&] { router_->set_counting(true); }, 0},
      {"counting off", [&] { router_->set_counting(false); }, 1},
      {"counting on again", [&] { router_->set_counting(true); }, 1},
      {"replies on while on", [&] { router_->set_do_not_send(Value(0)); }, 0},
      {"the same link fault", [&] { router_->set_link_fault(LinkFault{}); }, 0},
      {"a delay", [&] { router_->set_link_fault(LinkFault{.delay_ms = 3}); }, 1},
  };
  for (const Case& c : cases) {
    const int before = sock_->wakes;
    c.set();
    EXPECT_EQ(sock_->wakes - before, c.wakes) << c.what;
  }
}

// The loop sleeps through what the cycle writes while replies are off; an edge of that time is
// still not counted once they are back, and an edge between two repeats still is.
TEST_F(AntiRouterFakeTest, EdgesWhileRepliesWereOffAreNotCountedLater) {
  sock_->incoming.push_back({FakeSocket::Received::kDatagram, out_packet({.sequence = 1})});
  pass_after(1ms);
  router_->set_do_not_send(Value(1));
  pass_after(1ms);
  // No pass runs between this write and the switch below, so the router gets no chance to see the
  // edge while replies are off; it still has to leave it out.
  set_di(mem_, 0, true);  // written while the loop sleeps without limit
  router_->set_do_not_send(Value(0));
  pass_after(1ms);  // the pass the switch wakes
  // Brings a repeat, so the counters are read from a reply built after the switch.
  pass_after(20ms);
  ASSERT_FALSE(sock_->sent.empty());
  EXPECT_EQ(decode(sock_->sent.back()).counters[0], 0);
  set_di(mem_, 0, false);
  set_di(mem_, 0, true);
  set_di(mem_, 1, true);
  pass_after(20ms);
  // Input 1 rose after replies came back, with no packet in between, so the repeat alone has to
  // carry the count.
  EXPECT_EQ(decode(sock_->sent.back()).counters[1], 1);
}

TEST(UdpSocketConcurrency, WakeEndsAWaitWithoutLimit) {
  UdpSocket sock(0);
  // The wake is stored until a wait uses it up. Were it lost, the next line would block for good.
  sock.wake();  // made before the wait: the wait ends at once
  EXPECT_FALSE(sock.wait(DatagramSocket::kNoTimeout).readable);
  std::thread waiter([&] { EXPECT_FALSE(sock.wait(DatagramSocket::kNoTimeout).readable); });
  // Gives the thread time to fall asleep in its wait, the case meant here. If it is slower the
  // test still passes, because the early wake is remembered.
  std::this_thread::sleep_for(20ms);
  sock.wake();
  waiter.join();
}

TEST(AntiRouterConcurrency, QuitWakesALoopThatSleepsWithoutLimit) {
  SignalMemory mem;
  AntiRouter router(mem, 0);
  router.set_do_not_send(Value(1));  // no repeat can fall due: the loop sleeps until woken
  std::thread loop([&] { router.run(); });
  std::this_thread::sleep_for(30ms);
  // The loop can leave its wait in no other way, so without the wake in quit() the join would
  // hang.
  router.quit();
  loop.join();
}

// A socket whose waits fail a given number of times, then stay quiet.
class FailingWaitSocket : public DatagramSocket {
 public:
  explicit FailingWaitSocket(int failures) : failures_(failures) {}
  Readiness wait(std::chrono::nanoseconds) override {
    // fetch_sub() returns the value before the subtraction: with 2 failures the first two waits
    // throw and the third sees 0 and goes on quietly.
    if (failures_.fetch_sub(1) > 0) throw SocketError("UDP poll failed: Bad file descriptor");
    // This socket ignores both the timeout and wake(), so the short sleep keeps the loop from
    // spinning and lets it notice quit() about a millisecond later.
    std::this_thread::sleep_for(1ms);
    return {};
  }
  void wake() override {}
  Received receive(std::span<uint8_t>, std::size_t&, PeerAddress&) override {
    return Received::kNothing;
  }
  bool send_to(std::span<const uint8_t>, const PeerAddress&) override { return true; }

 private:
  std::atomic<int> failures_;
};

// Regression: the emulator's thread ended for good on a socket failure. The loop now reports
// the failure, pauses and starts again.
TEST(AntiRouterConcurrency, FailedLoopIsReportedAndStartsAgain) {
  LogCapture logs;
  SignalMemory mem;
  AntiRouter router(mem, std::make_unique<FailingWaitSocket>(2), [] { return 0ns; });
  std::mutex m;
  std::vector<std::string> reports;
  std::atomic<int> resumed{0};
  // The two callbacks run on the loop's thread and refer to locals of this test, which is why the
  // thread must be joined before the test ends. The first gets the error text, the second runs
  // when the loop starts again.
  router.set_failure_report(
      {[&](const std::string& e) {
         const std::lock_guard lock(m);
         reports.push_back(e);
       },
       [&] { resumed.fetch_add(1); }},
      5ms);
  std::thread loop([&] { router.run(); });
  // Waits for the second restart for about two seconds at most; a loop that did not recover fails
  // the check below and does not hang the test.
  for (int i = 0; i < 2000 && resumed.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  router.quit();
  loop.join();
  // Each of the two failures is reported, paused for and recovered from; the later quiet waits add
  // nothing.
  EXPECT_EQ(resumed.load(), 2);
  EXPECT_EQ(reports, (std::vector<std::string>(2, "UDP poll failed: Bad file descriptor")));
  EXPECT_EQ(router.stats().loop_failures, 2U);
  EXPECT_EQ(logs.count("error: antirouter loop failed: UDP poll failed: Bad file descriptor; it "
                       "starts again in 5 ms"),
            2);
  EXPECT_EQ(logs.count("info: exiting antirouter main loop"), 1);

  // quit() during the pause ends it at once.
  AntiRouter paused(mem, std::make_unique<FailingWaitSocket>(1), [] { return 0ns; });
  std::atomic<bool> failed{false};
  // The pause of 60 s makes the point visible: if quit() did not end it, the join would take a
  // minute. No second callback is set, so the router has to cope with an empty one.
  paused.set_failure_report({[&](const std::string&) { failed.store(true); }, {}}, 60s);
  std::thread loop2([&] { paused.run(); });
  while (!failed.load()) std::this_thread::sleep_for(1ms);
  paused.quit();
  loop2.join();
}

TEST(AntiRouterConcurrency, TrafficWhileTheCycleWritesAndTogglesReplies) {
  // Declared before the router and the threads, so the capture outlives everything that logs.
  LogCapture logs;
  SignalMemory mem;
  AntiRouter router(mem, 0);
  const int port = router.bound_port();
  std::thread loop([&] { router.run(); });

  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    for (int n = 0; !stop.load(); ++n) {
      set_di(mem, n % 128, n % 2 == 0);
      set_ai(mem, n % 64, n);
      // Replies go off and on every 50 steps, starting with on: n = 0 gives 0, n = 50 gives 1, n =
      // 100 gives 0 again.
      if (n % 50 == 0) router.set_do_not_send(Value((n / 50) % 2));
      std::this_thread::sleep_for(100us);
    }
  });

  std::thread observer([&] {
    while (!stop.load()) {
      // Reads the figures while the loop changes them; the value checked matters less than that
      // the two threads meet here.
      const LinkFigures s = router.stats();
      EXPECT_GE(s.seconds_since_packet, -1);
      std::this_thread::sleep_for(200us);
    }
  });

  Client c("::1", port);
  int replies = 0;
  for (int i = 0; i < 300; ++i) {
    c.send(out_packet({.sequence = static_cast<uint8_t>(i), .digital = {i % 128}}));
    // A reply may fail to come while the other thread has replies switched off, so the number of
    // replies is not fixed and only has to end above 0.
    if (auto r = c.receive(5ms)) {
      decode(*r);
      ++replies;
    }
  }
  stop.store(true);
  cycle.join();
  observer.join();
  // Done after the cycle thread has ended, so nothing can switch replies off again before the last
  // exchange.
  router.set_do_not_send(Value(0));
  // The loop above ended with 299, which is 43 modulo 256, so 44 continues the sequence.
  c.send(out_packet({.sequence = 44}));
  EXPECT_TRUE(c.receive(1000ms).has_value());
  // The reply may be a repeat: on a loaded machine the loop can still have datagrams queued.
  for (int i = 0; i < 2000 && router.stats().packets_received < 301; ++i)
    std::this_thread::sleep_for(1ms);
  router.quit();
  loop.join();
  EXPECT_GT(replies, 0);
  // The 300 packets and the final one: with replies off, packets are still taken and counted, so
  // none may be lost.
  EXPECT_EQ(router.stats().packets_received, 301U);
  EXPECT_EQ(logs.count("info: exiting antirouter main loop"), 1);
}

}  // namespace
}  // namespace zeb
