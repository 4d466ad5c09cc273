// Costs of the I/O unit emulator: packet decoding and encoding, one loop pass that applies a
// packet and builds the reply, and a whole loopback round trip beside a bare echo server on the
// same kind of socket (the floor any UDP answer has to pay).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/packet.h"
#include "zeblib/link/signal_memory.h"

namespace zeb::antirouter_bench {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes out_packet(uint8_t sequence) {
  OutPacket2 p;
  p.fill_default();
  p.sequence = sequence;
  for (std::size_t i = 0; i < 128; i += 3) set_digital_bit(p.digital, i, true);
  for (std::size_t i = 0; i < 64; ++i) p.analog[i] = static_cast<int16_t>(i * 100 - 3000);
  p.fill_checksum();
  return p.to_buffer();
}

void BM_PacketDecodeEncode(benchmark::State& state) {
  const Bytes in = out_packet(1);
  std::array<uint8_t, InPacket2::kSize> out;
  for (auto _ : state) {
    OutPacket2 p;
    p.from_buffer(in);
    benchmark::DoNotOptimize(p.verify());
    InPacket2 r;
    r.fill_default();
    r.digital = p.digital;
    r.analog = p.analog;
    r.fill_checksum();
    r.to_buffer(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PacketDecodeEncode);

// Always has the next packet of the sequence ready; swallows replies.
class BusySocket : public DatagramSocket {
 public:
  BusySocket() {
    for (int i = 0; i < 256; ++i) packets_.push_back(out_packet(static_cast<uint8_t>(i)));
  }
  Readiness wait(std::chrono::nanoseconds) override { return {true, false}; }
  void wake() override {}
  Received receive(std::span<uint8_t> buffer, std::size_t& size, PeerAddress& from) override {
    const Bytes& p = packets_[next_++ % 256];
    std::copy(p.begin(), p.end(), buffer.begin());
    size = p.size();
    from = peer_;
    return Received::kDatagram;
  }
  bool send_to(std::span<const uint8_t> bytes, const PeerAddress&) override {
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }

 private:
  std::vector<Bytes> packets_;
  std::size_t next_ = 0;
  PeerAddress peer_ = PeerAddress::from_string("::1", 5000);
};

void BM_LoopPass(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  SignalMemory mem;
  AntiRouter router(mem, std::make_unique<BusySocket>(),
                    [] { return std::chrono::steady_clock::now().time_since_epoch(); });
  for (auto _ : state) benchmark::DoNotOptimize(router.run_pass());
  spdlog::set_level(spdlog::level::off);
}
BENCHMARK(BM_LoopPass);

// A client socket connected to [::1]:port.
int connect_client(int port) {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// Exchanges one packet per iteration and reports the p50 and p99 of the round trip.
void round_trips(benchmark::State& state, int port) {
  const int fd = connect_client(port);
  uint8_t seq = 0;
  std::array<uint8_t, 2048> in;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const Bytes p = out_packet(seq++);
    const auto start = std::chrono::steady_clock::now();
    send(fd, p.data(), p.size(), 0);
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 1000) <= 0 || recv(fd, in.data(), in.size(), 0) <= 0) {
      state.SkipWithError("no reply");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  close(fd);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

void BM_RoundTripEmulator(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  SignalMemory mem;
  AntiRouter router(mem, 0);
  std::thread loop([&] { router.run(); });
  round_trips(state, router.bound_port());
  router.quit();
  loop.join();
  spdlog::set_level(spdlog::level::off);
}
BENCHMARK(BM_RoundTripEmulator)->UseRealTime()->Iterations(20000);

// The same socket set-up answering every datagram with a fixed reply at once.
void BM_RoundTripEcho(benchmark::State& state) {
  UdpSocket sock(0);
  std::atomic<bool> run{true};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(AntiRouter::kReceiveSize);
    const Bytes reply(InPacket2::kSize, 0x55);
    while (run.load()) {
      if (!sock.wait(std::chrono::milliseconds(1)).readable) continue;
      PeerAddress from;
      std::size_t size = 0;
      if (sock.receive(buffer, size, from) == DatagramSocket::Received::kDatagram) {
        sock.send_to(reply, from);
      }
    }
  });
  round_trips(state, sock.bound_port());
  run.store(false);
  echo.join();
}
BENCHMARK(BM_RoundTripEcho)->UseRealTime()->Iterations(20000);

}  // namespace
}  // namespace zeb::antirouter_bench
