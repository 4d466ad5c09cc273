// The emulated I/O unit. It receives the controller's OutPacket2 datagrams over UDP, stores the
// digital outputs "IORSH_DO_000".."IORSH_DO_127" and analog outputs "IORSH_AO_00".."IORSH_AO_63"
// into the signal memory, and answers each datagram (and, while the controller is silent, every
// 20 ms) with an InPacket2 built from "IORSH_DI_000".."IORSH_DI_127", "IORSH_AI_00".."IORSH_AI_63"
// and eight pulse counters it keeps itself. A link fault switched from outside makes the unit
// fall silent (the link is down both ways) or send every reply late.
// Whom it answers: a datagram from the current peer is answered whatever it holds (the
// controller counts the errors of its bad packets from the replies). A datagram from any other
// sender makes that sender the peer only when it is a whole number of well-formed packets;
// otherwise it is dropped unanswered and unread, takes no reply sequence number and leaves the
// peer as it is. A sender that cannot be answered (port 0, the unspecified, a multicast or the
// broadcast address, IPv4-mapped forms included) is never answered. With a PeerFilter only the
// controller it names is answered at all.
// Threads: construct on the main thread; run() on a thread of its own; quit() and
// set_do_not_send() from any thread. Everything else belongs to the loop's thread.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zeblib/link/packet.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/link/udp_socket.h"

namespace zeb {

class Value;

// A fault of the I/O link. While `down`, datagrams are dropped unread and nothing is sent (no
// replies, no repeats); otherwise every reply leaves `delay_ms` milliseconds after it was due.
struct LinkFault {
  bool down = false;
  int delay_ms = 0;
  friend bool operator==(const LinkFault&, const LinkFault&) = default;
};

// The one controller a link answers (a bench on a shared network): an address and, unless the
// port is 0, its port.
struct PeerFilter {
  PeerAddress controller;

  // "ADDR" or "ADDR:PORT", IPv6 addresses in brackets when a port follows ("[fe80::1]:2000");
  // numeric addresses only. Throws SocketError naming the text when it is neither.
  static PeerFilter parse(const std::string& text);
  bool matches(const PeerAddress& from) const;
};

// What the I/O link has seen since start-up: the one set of link figures that /metrics,
// /healthz, the monitor's link panel and the recorder all read.
struct LinkFigures {
  uint64_t packets_received = 0;     // well-formed packets taken from the controller
  uint64_t replies_sent = 0;         // every reply sent, repeats included
  uint64_t repeats_sent = 0;         // replies sent while the controller was silent
  uint64_t sequence_errors = 0;      // packets whose sequence number did not follow the last
  uint64_t rejected = 0;             // packets refused for their header, tail or checksum
  uint64_t wrong_length = 0;         // datagrams whose length is not a whole number of packets
  uint64_t dropped_datagrams = 0;    // datagrams from other senders, dropped unanswered
  uint64_t peer_changes = 0;         // times a new sender became the peer
  uint64_t send_errors = 0;          // replies the socket failed to send
  uint64_t loop_failures = 0;        // times the loop failed and was started again
  std::array<int64_t, 8> counters{};  // the pulse counters as the last reply carried them
  double seconds_since_packet = -1;  // since the last datagram; -1 before the first
  std::string peer;                  // where replies go; "" while unknown
};

class AntiRouter {
 public:
  // Monotonic time since an arbitrary origin.
  using Clock = std::function<std::chrono::nanoseconds()>;

  static constexpr std::size_t kPacketSize = OutPacket2::kSize;
  static constexpr std::size_t kReplySize = InPacket2::kSize;
  // A reply is due when no datagram came for this long.
  static constexpr std::chrono::nanoseconds kFailSafeInterval = std::chrono::milliseconds(20);
  // Largest datagram taken in one receive.
  static constexpr std::size_t kReceiveSize = 1000000;


  // The values one well-formed packet carries.
  struct Outputs {
    std::array<bool, 128> digital{};
    std::array<int16_t, 64> analog{};
  };

  // Logs "creating socket on port N", then opens and binds the UDP socket on `port` (0 picks a
  // free one). Throws SocketError naming the port if it cannot be bound. `mem` must outlive this.
  AntiRouter(SignalMemory& mem, int port);
  // The same on a given socket and clock (tests drive passes with these).
  AntiRouter(SignalMemory& mem, std::unique_ptr<DatagramSocket> sock, Clock clock);
  ~AntiRouter();
  AntiRouter(const AntiRouter&) = delete;
  AntiRouter& operator=(const AntiRouter&) = delete;

  // What run() tells when its loop fails on an error and when it runs again.
  struct FailureReport {
    std::function<void(const std::string& error)> failed;
    std::function<void()> resumed;
  };
  // Pause between a failure of the loop and its restart.
  static constexpr std::chrono::milliseconds kRestartPause{1000};

  // Loop passes until quit(); the peer starts unknown. A failed send is logged and counted and
  // the peer forgotten; the loop goes on. Any other failure of a pass (the socket's wait or
  // receive) is logged, reported through the FailureReport, and the loop starts again with an
  // unknown peer after `restart_pause` (quit() ends the pause).
  void run();
  // Sets the report and the pause; call before run().
  void set_failure_report(FailureReport report,
                          std::chrono::milliseconds restart_pause = kRestartPause);
  // Answers only the controller `filter` names; call before run().
  void set_peer_filter(PeerFilter filter);
  // Whether replies can be sent to `from` at all: a port, and an address that is neither
  // unspecified nor multicast nor the IPv4 broadcast address (IPv4-mapped forms included).
  static bool answerable(const PeerAddress& from);
  // One pass of the loop: waits until a datagram arrives, the next repeat or delayed reply is
  // due, or a switch below changes, then does what is due; true if it received a datagram.
  // Loop thread only.
  bool run_pass();
  // How long the next pass may wait: until the next repeat or delayed reply is due, without
  // limit (DatagramSocket::kNoTimeout) when neither can fall due. Loop thread only.
  std::chrono::nanoseconds wait_time() const;
  // Ends the loop after its current pass (waking its wait); also if called before run() starts.
  void quit();
  // Replies (and pulse counting) stop while `v` is true.
  void set_do_not_send(const Value& v);
  // Whether replies are kept back right now (the switch set_do_not_send set); any thread.
  bool do_not_send() const { return do_not_send_.load(); }
  // Switches the link fault in one step (any thread); LinkFault{} ends it.
  void set_link_fault(LinkFault fault);
  LinkFault link_fault() const;
  // Pulse counting on or off; on from construction. When it comes on, the inputs as they then
  // stand are the last state, so an input that is already 1 is no pulse: the program keeps it
  // off until the first simulation pass has written the plant's inputs. Any thread.
  void set_counting(bool on);
  // Starts the pulse counters at `counts` (a plant restored from a saved state); call before
  // run().
  void set_counters(const std::array<int64_t, 8>& counts);

  // Verifies and decodes one packet, checks its sequence number and applies its counter
  // resets; nothing if it is not well formed.
  std::optional<Outputs> parse_packet(std::span<const uint8_t, kPacketSize> bytes);
  // Builds the next reply from `inputs` into `out` and advances the sequence number.
  void gen_packet(const InputImage& inputs, std::span<uint8_t, kReplySize> out);
  // Adds to the pulse counters the rises of the counted inputs since the last counting pass.
  void do_counters(const InputImage& inputs);

  // A consistent-enough copy of the link counters; any thread.
  LinkFigures stats() const;

  // The UDP port bound (0 when running on a socket given by the caller).
  int bound_port() const { return bound_port_; }
  // The sequence number of the next reply.
  uint8_t seq() const { return seq_; }

 private:
  // Stores every well-formed packet of a datagram, in order; a short remainder is dropped.
  void apply_datagram(std::span<const uint8_t> datagram);
  // Whether a datagram from `from` is taken (answered, and its sender the peer); counts and
  // logs one that is not.
  bool admit(const PeerAddress& from, std::span<const uint8_t> datagram);
  // Sends one reply; a failure of the socket is logged and counted and forgets the peer.
  bool send_now(std::span<const uint8_t> bytes, const PeerAddress& to);
  // Waits out the pause after a failure; false when quit() ended it.
  bool pause_before_restart();
  // Sends the reply in reply_ now, or queues it when replies are delayed; `repeat` when it
  // answers no datagram (the controller is silent).
  void send_reply(std::chrono::nanoseconds t, int delay_ms, bool repeat);
  // Counts a reply that left.
  void count_sent(bool repeat);
  // No replies until the controller is heard from again.
  void forget_peer();
  // Sends the queued replies whose time has come.
  void send_delayed(std::chrono::nanoseconds t);

  // A reply held back by a delayed link.
  struct Delayed {
    std::chrono::nanoseconds at;
    std::array<uint8_t, kReplySize> bytes;
    PeerAddress peer;
    bool repeat;  // answers no datagram
  };
  // Most replies held back at once; older ones are dropped beyond it.
  static constexpr std::size_t kMaxDelayed = 100000;

  SignalMemory& mem_;
  int bound_port_ = 0;
  std::unique_ptr<DatagramSocket> sock_;
  Clock clock_;

  uint8_t seq_ = 0;
  std::optional<uint8_t> sequence_last_;  // of the last well-formed packet
  uint64_t errors_ = 0;                   // sequence errors seen; sent modulo 256
  uint8_t counters_offset_ = 0;           // counted block: digital inputs 8k to 8k+7
  std::array<uint64_t, 8> counters_{};    // pulse counters; sent modulo 65536
  uint8_t relay_ = 0;                     // kept from the last packet, not used

  std::atomic<bool> run_{true};           // cleared by quit() from another thread
  std::atomic<bool> do_not_send_{false};  // truth of the reply switch, set from another thread
  // The link fault as one word, set from another thread: bit 32 down, low bits the delay in ms.
  std::atomic<uint64_t> link_fault_{0};

  // Counters read by stats() from other threads; written by the loop's thread only.
  struct AtomicStats {
    std::atomic<uint64_t> packets_received{0};
    std::atomic<uint64_t> replies_sent{0};
    std::atomic<uint64_t> repeats_sent{0};
    std::atomic<uint64_t> sequence_errors{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> wrong_length{0};
    std::atomic<uint64_t> dropped_datagrams{0};
    std::atomic<uint64_t> peer_changes{0};
    std::atomic<uint64_t> send_errors{0};
    std::atomic<uint64_t> loop_failures{0};
    std::atomic<int64_t> last_datagram_ns{-1};  // clock time of the last datagram
    std::array<std::atomic<int64_t>, 8> counters{};  // as the last reply carried them
  };
  AtomicStats stats_;
  mutable std::mutex peer_text_mutex_;  // guards peer_text_ only, never held across I/O
  std::string peer_text_;
  void set_peer_text(std::string text);
  std::atomic<bool> counting_{true};      // pulse counting switch, set from another thread

  // Set before run(), read by the loop only.
  FailureReport failure_report_;
  std::chrono::milliseconds restart_pause_ = kRestartPause;
  std::optional<PeerFilter> peer_filter_;
  // The pause before a restart ends early on quit().
  std::mutex pause_mutex_;
  std::condition_variable pause_end_;

  // Loop state.
  std::optional<PeerAddress> peer_;        // where replies go; unknown until a datagram arrives
  std::chrono::nanoseconds last_sent_{0};  // time of the last reply-due pass
  std::array<uint32_t, 1000> rises_last_{};  // the memory's rise counts at the last counting pass
  bool counted_ = true;                    // counting_ as the previous pass saw it
  // The previous pass saw replies off or the link down: the next pass takes a new baseline.
  bool follow_inputs_ = false;
  InputImage image_{};                     // this pass's inputs
  std::vector<uint8_t> receive_buffer_;
  std::array<uint8_t, kReplySize> reply_{};
  std::deque<Delayed> delayed_;  // replies of a delayed link, oldest first
};

}  // namespace zeb
