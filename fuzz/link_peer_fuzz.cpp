// libFuzzer target for the emulator's datagram handling with the peer logic: every input is a
// run of datagrams, each from a source the input picks (the controller, other senders, and
// sources no reply can reach), some with their checksums made right so that well-formed
// packets come often. After every pass the rules of whom the unit answers must hold:
// - nothing is ever sent to a source that cannot be answered;
// - a datagram that is not from the peer and not whole well-formed packets gets no reply,
//   takes no reply sequence number and leaves the peer as it was;
// - a failed send never ends the loop.
// Record layout: [flags][length high][length low][length bytes]; flags bits 0-2 the source,
// bit 3 the send fails, bit 4 the clock moves 20 ms first (a repeat falls due), bit 5 the
// packets' checksums are made right.
#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/packet.h"
#include "zeblib/link/signal_memory.h"

namespace {

using zeb::PeerAddress;

const std::array<PeerAddress, 8>& sources() {
  static const std::array<PeerAddress, 8> s = {
      PeerAddress::from_string("192.0.2.10", 2000),  // the controller
      PeerAddress::from_string("192.0.2.66", 4000),  // another sender
      PeerAddress::from_string("::1", 5000),
      PeerAddress::from_string("192.0.2.10", 0),        // port 0
      PeerAddress::from_string("ff02::1", 2000),        // multicast
      PeerAddress::from_string("224.0.0.1", 2000),      // IPv4 multicast
      PeerAddress::from_string("255.255.255.255", 2000),  // broadcast
      PeerAddress::from_string("::", 2000),             // unspecified
  };
  return s;
}

// Hands over one datagram per pass; records where replies go.
class ScriptedSocket : public zeb::DatagramSocket {
 public:
  std::vector<uint8_t> datagram;
  PeerAddress from;
  bool pending = false;
  bool fail_send = false;
  int sent = 0;

  Readiness wait(std::chrono::nanoseconds) override { return {pending, false}; }
  void wake() override {}
  Received receive(std::span<uint8_t> buffer, std::size_t& size, PeerAddress& sender) override {
    pending = false;
    size = std::min(datagram.size(), buffer.size());
    if (size > 0) std::memcpy(buffer.data(), datagram.data(), size);
    sender = from;
    return Received::kDatagram;
  }
  bool send_to(std::span<const uint8_t> bytes, const PeerAddress& to) override {
    if (bytes.size() != zeb::InPacket2::kSize) std::abort();
    if (!zeb::AntiRouter::answerable(to)) std::abort();
    if (fail_send) throw zeb::SocketError("UDP send failed: Invalid argument");
    ++sent;
    return true;
  }
};

bool whole_well_formed(const std::vector<uint8_t>& d) {
  constexpr std::size_t n = zeb::OutPacket2::kSize;
  if (d.empty() || d.size() % n != 0) return false;
  for (std::size_t at = 0; at < d.size(); at += n) {
    zeb::OutPacket2 p;
    p.from_buffer(std::span<const uint8_t>(d.data() + at, n));
    if (!p.verify()) return false;
  }
  return true;
}

// Gives every whole packet of `d` its markers and a right checksum.
void make_well_formed(std::vector<uint8_t>& d) {
  constexpr std::size_t n = zeb::OutPacket2::kSize;
  for (std::size_t at = 0; at + n <= d.size(); at += n) {
    zeb::OutPacket2 p;
    p.from_buffer(std::span<const uint8_t>(d.data() + at, n));
    zeb::OutPacket2 fresh;
    fresh.fill_default();
    fresh.sequence = p.sequence;
    fresh.digital = p.digital;
    fresh.analog = p.analog;
    fresh.counters_offset = p.counters_offset;
    fresh.counters_reset = p.counters_reset;
    fresh.fill_checksum();
    const std::vector<uint8_t> bytes = fresh.to_buffer();
    std::memcpy(d.data() + at, bytes.data(), n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  // One emulator for the whole run (building one per input costs most of the time): its peer
  // and sequence state carry over from earlier inputs, and the rules hold from any state.
  static zeb::SignalMemory mem;
  static std::chrono::nanoseconds now(0);
  static ScriptedSocket* scripted = nullptr;
  static zeb::AntiRouter& router = *[] {
    auto owned = std::make_unique<ScriptedSocket>();
    scripted = owned.get();
    return new zeb::AntiRouter(mem, std::move(owned), [] { return now; });
  }();
  ScriptedSocket& sock = *scripted;

  std::size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>((data[at + 1] << 8 | data[at + 2]) % 1000,
                                                     size - at - 3);
    sock.datagram.assign(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if (flags & 0x20) make_well_formed(sock.datagram);
    sock.from = sources()[flags & 7];
    sock.fail_send = (flags & 0x08) != 0;
    sock.pending = true;
    if (flags & 0x10) now += std::chrono::milliseconds(20);

    const std::string peer_before = router.stats().peer;
    const uint8_t seq_before = router.seq();
    const int sent_before = sock.sent;
    router.run_pass();  // a failed send must not throw
    // A pass after the clock moved may send a repeat to the peer; the others answer only what
    // they took.
    const bool from_peer = peer_before == sock.from.to_string();
    const bool refused = !zeb::AntiRouter::answerable(sock.from) ||
                         (!from_peer && !whole_well_formed(sock.datagram));
    if (refused && (flags & 0x10) == 0) {
      if (router.seq() != seq_before) std::abort();
      if (sock.sent != sent_before) std::abort();
      if (router.stats().peer != peer_before) std::abort();
    }
  }
  return 0;
}
