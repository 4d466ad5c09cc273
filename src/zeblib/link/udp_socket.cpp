#include "zeblib/link/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace zeb {

namespace {

// Messages are built by appending: GCC 12 at -O3 reports a false -Wrestrict on
// "literal" + std::string chains.
std::string port_error(int port, const char* what, int err) {
  std::string message = "cannot open UDP port ";
  message.append(std::to_string(port)).append(": ").append(what);
  if (err != 0) message.append(": ").append(std::strerror(err));
  return message;
}

std::string io_error(const char* what, int err) {
  std::string message = "UDP ";
  message.append(what).append(" failed: ").append(std::strerror(err));
  return message;
}

// Errors with which the system reports that an earlier datagram could not be delivered (an
// ICMP "unreachable" coming back). The usual one is ECONNREFUSED: the peer's port is closed.
bool is_delivery_error(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN;
}

}  // namespace

PeerAddress PeerAddress::from_string(const std::string& host, uint16_t port) {
  PeerAddress p;
  p.addr.sin6_family = AF_INET6;
  p.addr.sin6_port = htons(port);
  in_addr v4{};
  if (inet_pton(AF_INET6, host.c_str(), &p.addr.sin6_addr) == 1) return p;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    p.addr.sin6_addr.s6_addr[10] = 0xFF;
    p.addr.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&p.addr.sin6_addr.s6_addr[12], &v4, 4);
    return p;
  }
  std::string message = "not a numeric IP address: '";
  message.append(host).append("'");
  throw SocketError(message);
}

uint16_t PeerAddress::port() const { return ntohs(addr.sin6_port); }

std::string PeerAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof text);
  std::string out = "[";
  out.append(text).append("]:").append(std::to_string(port()));
  return out;
}

bool operator==(const PeerAddress& a, const PeerAddress& b) {
  return a.addr.sin6_port == b.addr.sin6_port && a.addr.sin6_scope_id == b.addr.sin6_scope_id &&
         std::memcmp(&a.addr.sin6_addr, &b.addr.sin6_addr, sizeof a.addr.sin6_addr) == 0;
}

UdpSocket::UdpSocket(int port) {
  if (port < 0 || port > 65535) throw SocketError(port_error(port, "outside 0 to 65535", 0));
  fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw SocketError(port_error(port, "cannot create socket", errno));

  const int off = 0;
  const int on = 1;
  const int rcvbuf = kReceiveBuffer;
  // Without the RECVERR options Linux never reports an unreachable peer to an unconnected UDP
  // socket; with them it does so as ECONNREFUSED, which the emulator needs to forget the peer.
  // IP_RECVERR covers IPv4 peers of the dual-stack socket.
  const bool ok = setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
                  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0 &&
                  setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 &&
                  setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (!ok) {
    const int err = errno;
    ::close(fd_);
    throw SocketError(port_error(port, "cannot set socket options", err));
  }

  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof any;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
    const int err = errno;
    ::close(fd_);
    throw SocketError(port_error(port, "cannot bind", err));
  }
  bound_port_ = ntohs(any.sin6_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(fd_);
    throw SocketError(port_error(port, "cannot create wake-up event", err));
  }
}

UdpSocket::~UdpSocket() {
  ::close(wake_fd_);
  ::close(fd_);
}

DatagramSocket::Readiness UdpSocket::wait(std::chrono::nanoseconds timeout) {
  pollfd p[2] = {{fd_, POLLIN | POLLPRI, 0}, {wake_fd_, POLLIN, 0}};
  timespec limit{};
  const timespec* limit_ptr = nullptr;
  if (timeout != kNoTimeout) {
    const int64_t ns = std::max<int64_t>(timeout.count(), 0);
    limit.tv_sec = static_cast<time_t>(ns / 1000000000);
    limit.tv_nsec = static_cast<long>(ns % 1000000000);
    limit_ptr = &limit;
  }
  const int n = ::ppoll(p, 2, limit_ptr, nullptr);
  if (n < 0) {
    if (errno == EINTR) return {};
    throw SocketError(io_error("poll", errno));
  }
  if (p[1].revents != 0) {
    // Reading the event resets it; several wakes made meanwhile end this one wait.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
  }
  // A pending error makes the socket readable: receiving it is how the error is learnt.
  return {(p[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0,
          (p[0].revents & (POLLPRI | POLLNVAL)) != 0};
}

void UdpSocket::wake() {
  const uint64_t one = 1;
  // A full counter (never reached in practice) still leaves the event readable.
  [[maybe_unused]] const ssize_t r = ::write(wake_fd_, &one, sizeof one);
}

DatagramSocket::Received UdpSocket::receive(std::span<uint8_t> buffer, std::size_t& size,
                                            PeerAddress& from) {
  for (;;) {
    socklen_t len = sizeof from.addr;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from.addr), &len);
    if (n >= 0) {
      size = static_cast<std::size_t>(n);
      return Received::kDatagram;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (is_delivery_error(err)) {
      drain_errors();
      return Received::kReset;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return drain_errors() ? Received::kReset : Received::kNothing;
    }
    throw SocketError(io_error("receive", err));
  }
}

bool UdpSocket::send_to(std::span<const uint8_t> bytes, const PeerAddress& to) {
  for (;;) {
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to.addr), sizeof to.addr);
    if (n >= 0) return true;
    const int err = errno;
    if (err == EINTR) continue;
    // An unreachable report for an earlier reply is returned by the next send as well.
    if (is_delivery_error(err)) {
      drain_errors();
      return false;
    }
    throw SocketError(io_error("send", err));
  }
}

bool UdpSocket::drain_errors() {
  bool any = false;
  for (;;) {
    uint8_t data[1];
    alignas(cmsghdr) uint8_t control[512];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return any;
    }
    any = true;
  }
}

}  // namespace zeb
