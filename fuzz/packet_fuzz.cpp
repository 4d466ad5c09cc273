// libFuzzer target for the packet decoder: every input is one datagram handed to the emulator
// (every 152-byte packet in it goes through parse_packet), and every packet kind decodes the
// input and must encode it back byte for byte.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/packet.h"
#include "zeblib/link/signal_memory.h"

namespace {

// Delivers each fuzz input once as a datagram from one peer; drops replies.
class OneDatagram : public zeb::DatagramSocket {
 public:
  void deliver(const uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    pending_ = true;
  }
  Readiness wait(std::chrono::nanoseconds) override { return {pending_, false}; }
  void wake() override {}
  Received receive(std::span<uint8_t> buffer, std::size_t& size, zeb::PeerAddress& from) override {
    pending_ = false;
    size = std::min(size_, buffer.size());
    if (size > 0) std::memcpy(buffer.data(), data_, size);
    from = zeb::PeerAddress::from_string("::1", 5000);
    return Received::kDatagram;
  }
  bool send_to(std::span<const uint8_t> bytes, const zeb::PeerAddress&) override {
    if (bytes.size() != zeb::InPacket2::kSize) std::abort();
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool pending_ = false;
};

template <typename P>
void round_trip(std::span<const uint8_t> input) {
  P p;
  try {
    p.from_buffer(input);
  } catch (const zeb::PacketSizeError&) {
    if (input.size() >= P::kSize) std::abort();
    return;
  }
  const std::vector<uint8_t> out = p.to_buffer();
  if (out.size() != P::kSize || std::memcmp(out.data(), input.data(), P::kSize) != 0) {
    std::abort();
  }
  (void)p.verify();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // One emulator for the whole run: its sequence check then also sees packets of earlier inputs.
  static zeb::SignalMemory mem;
  static OneDatagram* sock = nullptr;
  static zeb::AntiRouter* router = [] {
    spdlog::set_level(spdlog::level::off);
    auto s = std::make_unique<OneDatagram>();
    sock = s.get();
    return new zeb::AntiRouter(mem, std::move(s), [] { return std::chrono::nanoseconds(0); });
  }();

  const std::span<const uint8_t> input(data, size);
  round_trip<zeb::OutPacket>(input);
  round_trip<zeb::OutPacket2>(input);
  round_trip<zeb::InPacket>(input);
  round_trip<zeb::InPacket2>(input);

  sock->deliver(data, size);
  router->run_pass();
  return 0;
}
