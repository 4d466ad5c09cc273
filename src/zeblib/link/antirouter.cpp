#include "zeblib/link/antirouter.h"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "zeblib/value/value.h"

namespace zeb {

namespace {

std::chrono::nanoseconds monotonic_now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

// A datagram that is one or more packets, every one of them well formed.
bool whole_packets(std::span<const uint8_t> datagram) {
  constexpr std::size_t n = AntiRouter::kPacketSize;
  if (datagram.empty() || datagram.size() % n != 0) return false;
  for (; !datagram.empty(); datagram = datagram.subspan(n)) {
    OutPacket2 p;
    p.from_buffer(datagram.first<n>());
    if (!p.verify()) return false;
  }
  return true;
}

// The port of "ADDR:PORT", 1 to 65535.
uint16_t filter_port(const std::string& text, const std::string& digits) {
  const bool ok = !digits.empty() && digits.size() <= 5 &&
                  digits.find_first_not_of("0123456789") == std::string::npos &&
                  std::stoi(digits) >= 1 && std::stoi(digits) <= 65535;
  if (!ok) {
    std::string message = "controller address '";
    message.append(text).append("': the port must be 1 to 65535");
    throw SocketError(message);
  }
  return static_cast<uint16_t>(std::stoi(digits));
}

std::unique_ptr<UdpSocket> open_socket(int port) {
  spdlog::info("creating socket on port {}", port);
  return std::make_unique<UdpSocket>(port);
}

}  // namespace

PeerFilter PeerFilter::parse(const std::string& text) {
  std::string host = text;
  uint16_t port = 0;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    const std::string rest = close == std::string::npos ? "" : text.substr(close + 1);
    if (close == std::string::npos || (!rest.empty() && rest[0] != ':')) {
      std::string message = "controller address '";
      message.append(text).append("': write an IPv6 address with a port as [ADDR]:PORT");
      throw SocketError(message);
    }
    host = text.substr(1, close - 1);
    if (!rest.empty()) port = filter_port(text, rest.substr(1));
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Two colons or more make an IPv6 address without a port.
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = filter_port(text, text.substr(colon + 1));
  }
  PeerFilter f{PeerAddress::from_string(host, port)};
  PeerAddress probe = f.controller;
  probe.addr.sin6_port = htons(1);
  if (!AntiRouter::answerable(probe)) {
    std::string message = "controller address '";
    message.append(text).append(
        "': no controller sends from it (unspecified, multicast or broadcast)");
    throw SocketError(message);
  }
  return f;
}

bool PeerFilter::matches(const PeerAddress& from) const {
  return std::memcmp(&from.addr.sin6_addr, &controller.addr.sin6_addr,
                     sizeof controller.addr.sin6_addr) == 0 &&
         (controller.port() == 0 || from.port() == controller.port());
}

AntiRouter::AntiRouter(SignalMemory& mem, int port)
    : AntiRouter(mem, open_socket(port), monotonic_now) {
  bound_port_ = static_cast<const UdpSocket&>(*sock_).bound_port();
}

AntiRouter::AntiRouter(SignalMemory& mem, std::unique_ptr<DatagramSocket> sock, Clock clock)
    : mem_(mem), sock_(std::move(sock)), clock_(std::move(clock)), receive_buffer_(kReceiveSize) {
  mem_.read_inputs(image_);
  rises_last_ = image_.di_rises;
}

AntiRouter::~AntiRouter() = default;

void AntiRouter::run() {
  while (run_.load()) {
    forget_peer();
    delayed_.clear();
    last_sent_ = std::chrono::nanoseconds(0);
    try {
      while (run_.load()) run_pass();
    } catch (const std::exception& e) {
      // The controller is left without replies only for the pause: the loop starts again
      // rather than ending the emulator's thread for good.
      stats_.loop_failures.fetch_add(1, std::memory_order_relaxed);
      spdlog::error("antirouter loop failed: {}; it starts again in {} ms", e.what(),
                    restart_pause_.count());
      if (failure_report_.failed) failure_report_.failed(e.what());
      if (!pause_before_restart()) break;
      spdlog::info("antirouter loop started again");
      if (failure_report_.resumed) failure_report_.resumed();
    }
  }
  spdlog::info("exiting antirouter main loop");
}

bool AntiRouter::pause_before_restart() {
  std::unique_lock lock(pause_mutex_);
  return !pause_end_.wait_for(lock, restart_pause_, [this] { return !run_.load(); });
}

void AntiRouter::set_failure_report(FailureReport report,
                                    std::chrono::milliseconds restart_pause) {
  failure_report_ = std::move(report);
  restart_pause_ = restart_pause;
}

void AntiRouter::set_peer_filter(PeerFilter filter) { peer_filter_ = filter; }

std::chrono::nanoseconds AntiRouter::wait_time() const {
  if (!run_.load()) return std::chrono::nanoseconds(0);
  std::optional<std::chrono::nanoseconds> next;
  // Repeats go to a controller once heard: before that (or after its replies bounced) nothing
  // falls due, and an idle simulator does not wake until a packet comes. Pulse counters lose
  // nothing by it: the rises since the last counting pass are counted when one comes.
  // While replies are off no repeat falls due; the switch wakes the wait when it comes back.
  // A dead link keeps the repeats' beat, so that the first one after it comes back falls due
  // as it would have.
  if (peer_ && (!do_not_send_.load() || link_fault().down)) next = last_sent_ + kFailSafeInterval;
  if (!delayed_.empty() && (!next || delayed_.front().at < *next)) next = delayed_.front().at;
  if (!next) return DatagramSocket::kNoTimeout;
  return std::max(*next - clock_(), std::chrono::nanoseconds(0));
}

bool AntiRouter::run_pass() {
  const DatagramSocket::Readiness ready = sock_->wait(wait_time());
  const std::chrono::nanoseconds t = clock_();
  const LinkFault fault = link_fault();
  if (fault.down) {
    // A dead link carries nothing either way: what arrives is lost, nothing is answered.
    delayed_.clear();
    if (ready.readable) {
      PeerAddress from;
      std::size_t size = 0;
      sock_->receive(receive_buffer_, size, from);
    }
    follow_inputs_ = true;
    last_sent_ = t;
    return false;
  }
  send_delayed(t);

  bool received = false;
  bool reset = false;
  if (ready.readable) {
    PeerAddress from;
    std::size_t size = 0;
    switch (sock_->receive(receive_buffer_, size, from)) {
      case DatagramSocket::Received::kDatagram: {
        const std::span<const uint8_t> datagram(receive_buffer_.data(), size);
        if (!admit(from, datagram)) break;
        received = true;
        stats_.last_datagram_ns.store(t.count(), std::memory_order_relaxed);
        if (!peer_ || !(*peer_ == from)) {
          spdlog::info("new peer {}", from.to_string());
          set_peer_text(from.to_string());
          stats_.peer_changes.fetch_add(1, std::memory_order_relaxed);
        }
        peer_ = from;
        apply_datagram(datagram);
        break;
      }
      case DatagramSocket::Received::kReset:
        // An earlier reply bounced: no replies until the controller is heard from again.
        reset = true;
        forget_peer();
        break;
      case DatagramSocket::Received::kNothing:
        break;
    }
  }

  // One read of the inputs serves the counting, the reply and the next pass's edge detection.
  // The counting switch is read first, so that counting switched on after a write of the
  // inputs finds that write in the image.
  const bool counting = counting_.load();
  const bool quiet = do_not_send_.load();
  mem_.read_inputs(image_);
  // Counting that comes on starts from the inputs as they stand: a level is no edge. So does
  // counting after replies were off or the link was down: edges of that time are not counted.
  if ((counting && !counted_) || follow_inputs_) rises_last_ = image_.di_rises;
  counted_ = counting;
  follow_inputs_ = quiet;
  const bool due = received || reset || t - last_sent_ >= kFailSafeInterval;
  if (due && !quiet) {
    if (counting) do_counters(image_);
    if (peer_) {
      gen_packet(image_, reply_);
      send_reply(t, fault.delay_ms, !received);
    }
    last_sent_ = t;
  }
  if (ready.exceptional) spdlog::error("socket error");
  // The memory counts every rise of an input as it is written; a reply adds the rises since
  // the last counting pass, so a pulse that rose and fell between two replies is counted.
  if (due || quiet) rises_last_ = image_.di_rises;
  return received;
}

void AntiRouter::quit() {
  run_.store(false);
  {
    // Taken so that a pause that has just checked the flag is waiting when the notice comes.
    const std::lock_guard lock(pause_mutex_);
  }
  pause_end_.notify_all();
  sock_->wake();
}

void AntiRouter::set_do_not_send(const Value& v) {
  spdlog::debug("antirouter: setting do_not_send to {}", v.str());
  if (do_not_send_.exchange(v.truthy()) != v.truthy()) sock_->wake();
}

void AntiRouter::set_counting(bool on) {
  if (counting_.exchange(on) != on) sock_->wake();
}

LinkFigures AntiRouter::stats() const {
  LinkFigures s;
  s.packets_received = stats_.packets_received.load(std::memory_order_relaxed);
  s.replies_sent = stats_.replies_sent.load(std::memory_order_relaxed);
  s.repeats_sent = stats_.repeats_sent.load(std::memory_order_relaxed);
  s.sequence_errors = stats_.sequence_errors.load(std::memory_order_relaxed);
  s.rejected = stats_.rejected.load(std::memory_order_relaxed);
  s.wrong_length = stats_.wrong_length.load(std::memory_order_relaxed);
  s.dropped_datagrams = stats_.dropped_datagrams.load(std::memory_order_relaxed);
  s.peer_changes = stats_.peer_changes.load(std::memory_order_relaxed);
  s.send_errors = stats_.send_errors.load(std::memory_order_relaxed);
  s.loop_failures = stats_.loop_failures.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < s.counters.size(); ++i)
    s.counters[i] = stats_.counters[i].load(std::memory_order_relaxed);
  const int64_t last = stats_.last_datagram_ns.load(std::memory_order_relaxed);
  if (last >= 0) {
    const int64_t age = clock_().count() - last;
    s.seconds_since_packet = static_cast<double>(std::max<int64_t>(age, 0)) / 1e9;
  }
  {
    const std::lock_guard lock(peer_text_mutex_);
    s.peer = peer_text_;
  }
  return s;
}

void AntiRouter::set_peer_text(std::string text) {
  const std::lock_guard lock(peer_text_mutex_);
  peer_text_ = std::move(text);
}

void AntiRouter::count_sent(bool repeat) {
  stats_.replies_sent.fetch_add(1, std::memory_order_relaxed);
  if (repeat) stats_.repeats_sent.fetch_add(1, std::memory_order_relaxed);
}

void AntiRouter::forget_peer() {
  peer_.reset();
  set_peer_text("");
}

void AntiRouter::set_link_fault(LinkFault fault) {
  const uint64_t delay = static_cast<uint32_t>(std::max(fault.delay_ms, 0));
  const uint64_t word = (fault.down ? uint64_t{1} << 32 : 0) | delay;
  if (link_fault_.exchange(word) != word) sock_->wake();
}

LinkFault AntiRouter::link_fault() const {
  const uint64_t word = link_fault_.load();
  return LinkFault{(word >> 32) != 0, static_cast<int>(word & 0xffffffffU)};
}

void AntiRouter::send_reply(std::chrono::nanoseconds t, int delay_ms, bool repeat) {
  if (delay_ms <= 0 && delayed_.empty()) {
    if (send_now(reply_, *peer_)) {
      count_sent(repeat);
    } else {
      forget_peer();
    }
    return;
  }
  // Replies keep their order: once some wait, a later one waits behind them.
  if (delayed_.size() >= kMaxDelayed) delayed_.pop_front();
  delayed_.push_back(Delayed{t + std::chrono::milliseconds(delay_ms), reply_, *peer_, repeat});
  send_delayed(t);
}

void AntiRouter::send_delayed(std::chrono::nanoseconds t) {
  while (!delayed_.empty() && delayed_.front().at <= t) {
    const Delayed& d = delayed_.front();
    const bool sent = send_now(d.bytes, d.peer);
    const bool repeat = d.repeat;
    delayed_.pop_front();
    if (sent) {
      count_sent(repeat);
    } else {
      forget_peer();
      delayed_.clear();
    }
  }
}

bool AntiRouter::send_now(std::span<const uint8_t> bytes, const PeerAddress& to) {
  try {
    return sock_->send_to(bytes, to);
  } catch (const SocketError& e) {
    // The system refused this address or the reply (a forged or odd source, a full buffer):
    // the peer is forgotten and the controller's next datagram names it again.
    stats_.send_errors.fetch_add(1, std::memory_order_relaxed);
    spdlog::error("reply to {} not sent: {}", to.to_string(), e.what());
    return false;
  }
}

bool AntiRouter::admit(const PeerAddress& from, std::span<const uint8_t> datagram) {
  const char* why = nullptr;
  if (!answerable(from)) {
    why = "its sender cannot be answered";
  } else if (peer_filter_ && !peer_filter_->matches(from)) {
    why = "its sender is not the controller the link answers";
  } else if (peer_filter_ || (peer_ && *peer_ == from)) {
    return true;
  } else if (!whole_packets(datagram)) {
    why = "a new sender must send whole well-formed packets";
  } else {
    return true;
  }
  stats_.dropped_datagrams.fetch_add(1, std::memory_order_relaxed);
  spdlog::warn("dropped a datagram of {} bytes from {}: {}", datagram.size(), from.to_string(),
               why);
  return false;
}

bool AntiRouter::answerable(const PeerAddress& from) {
  if (from.port() == 0) return false;
  const uint8_t* a = from.addr.sin6_addr.s6_addr;
  if (a[0] == 0xff) return false;  // IPv6 multicast
  if (std::all_of(a, a + 16, [](uint8_t b) { return b == 0; })) return false;  // unspecified
  const bool v4_mapped = std::all_of(a, a + 10, [](uint8_t b) { return b == 0; }) &&
                         a[10] == 0xff && a[11] == 0xff;
  if (v4_mapped) {
    if (a[12] == 0) return false;                  // 0.0.0.0/8 sends nothing
    if (a[12] >= 224 && a[12] <= 239) return false;  // IPv4 multicast
    if (std::all_of(a + 12, a + 16, [](uint8_t b) { return b == 0xff; })) return false;
  }
  return true;
}

void AntiRouter::apply_datagram(std::span<const uint8_t> datagram) {
  if (datagram.size() % kPacketSize != 0) {
    stats_.wrong_length.fetch_add(1, std::memory_order_relaxed);
  }
  while (datagram.size() >= kPacketSize) {
    const std::optional<Outputs> outputs = parse_packet(datagram.first<kPacketSize>());
    datagram = datagram.subspan(kPacketSize);
    if (outputs) mem_.write_outputs(outputs->digital, outputs->analog);
  }
}

std::optional<AntiRouter::Outputs> AntiRouter::parse_packet(
    std::span<const uint8_t, kPacketSize> bytes) {
  OutPacket2 p;
  p.from_buffer(bytes);
  if (!p.verify()) {
    spdlog::warn("err: header, tail or checksum");
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (sequence_last_ && p.sequence != static_cast<uint8_t>(*sequence_last_ + 1)) {
    spdlog::warn("err: seq {} {}", *sequence_last_, p.sequence);
    ++errors_;
    stats_.sequence_errors.fetch_add(1, std::memory_order_relaxed);
  }
  stats_.packets_received.fetch_add(1, std::memory_order_relaxed);
  sequence_last_ = p.sequence;
  relay_ = p.relay;
  counters_offset_ = p.counters_offset;
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    if ((p.counters_reset >> i) & 1U) counters_[i] = 0;
  }

  Outputs out;
  for (std::size_t i = 0; i < out.digital.size(); ++i) out.digital[i] = digital_bit(p.digital, i);
  out.analog = p.analog;
  return out;
}

void AntiRouter::gen_packet(const InputImage& inputs, std::span<uint8_t, kReplySize> out) {
  InPacket2 p;
  p.fill_default();
  p.sequence = seq_;
  p.errors = static_cast<uint8_t>(errors_ % 256);
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    p.counters[i] = static_cast<uint16_t>(counters_[i] % 65536);
    stats_.counters[i].store(p.counters[i], std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < 128; ++i) set_digital_bit(p.digital, i, inputs.di[i]);
  p.analog = inputs.ai;
  p.fill_checksum();
  p.to_buffer(out);
  seq_ = static_cast<uint8_t>(seq_ + 1);
}

void AntiRouter::set_counters(const std::array<int64_t, 8>& counts) {
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    counters_[i] = static_cast<uint64_t>(counts[i]);
    stats_.counters[i].store(counts[i] % 65536, std::memory_order_relaxed);
  }
}

void AntiRouter::do_counters(const InputImage& inputs) {
  for (std::size_t i = 0; i < counters_.size(); ++i) {
    // Blocks past the end of the memory address no inputs and count nothing.
    const std::size_t j = i + 8 * std::size_t{counters_offset_};
    if (j < inputs.di_rises.size()) counters_[i] += inputs.di_rises[j] - rises_last_[j];
  }
}

}  // namespace zeb
