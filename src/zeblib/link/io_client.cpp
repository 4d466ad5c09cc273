/*
 * Plays the controller's side of the link: one socket sends an output packet and waits for the
 * unit's input packet. The constructor picks the address and connects, and the destructor closes
 * the socket. Each exchange first discards what is still queued, then sends, then reads until a
 * well-formed reply or the deadline. Replies are judged by size and verification only, not matched
 * to the request's sequence number.
 */
#include "zeblib/link/io_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "zeblib/link/udp_socket.h"

namespace zeb {

IoClient::IoClient(const std::string& host, uint16_t port, uint8_t first_sequence)
    : sequence_(first_sequence), peer_(host + ":" + std::to_string(port)) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw SocketError("cannot resolve I/O unit address '" + host + "': " + ::gai_strerror(rc));
  std::string last_error = "no address";
  // Connecting a datagram socket sends nothing, so the first address that connects is one the
  // system can route to, not proof that a unit listens there.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Connected, so the kernel drops datagrams from anybody else and reports an unreachable
    // port as ECONNREFUSED instead of letting the answers time out silently.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    // Saved before close(), which may overwrite errno.
    last_error = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) throw SocketError("cannot reach I/O unit " + peer_ + ": " + last_error);
}

IoClient::~IoClient() {
  if (fd_ >= 0) ::close(fd_);
}

void IoClient::drain() {
  std::array<uint8_t, 2048> buf;
  // A pending refusal from an earlier send is reported once and cleared, so reading goes on past
  // it to the queue's end.
  while (::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT) >= 0 || errno == ECONNREFUSED) {
  }
}

std::optional<InPacket2> IoClient::exchange(OutPacket2 out, std::chrono::milliseconds timeout) {
  drain();
  out.fill_default();
  // The number is used up even if no answer comes.
  out.sequence = sequence_++;
  out.fill_checksum();
  std::array<uint8_t, OutPacket2::kSize> bytes;
  out.to_buffer(bytes);
  // A refused send only means nothing listens yet; the answer then simply does not come.
  if (::send(fd_, bytes.data(), bytes.size(), 0) < 0 && errno != ECONNREFUSED)
    throw SocketError("sending to I/O unit " + peer_ + ": " + std::strerror(errno));

  const auto until = std::chrono::steady_clock::now() + timeout;
  std::array<uint8_t, 2048> buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // The cast truncates, so one is added: with 0.4 ms left, poll waits 1 ms instead of spinning
    // on 0.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;  // refused or spurious wake-up: keep waiting until the deadline
    if (static_cast<std::size_t>(n) != InPacket2::kSize) {
      ++bad_replies_;
      continue;
    }
    InPacket2 in;
    in.from_buffer(std::span<const uint8_t>(buf.data(), InPacket2::kSize));
    if (!in.verify()) {
      ++bad_replies_;
      continue;
    }
    return in;
  }
}

}  // namespace zeb
