// The I/O unit emulator's datagram socket: a dual-stack UDP socket (IPv4 peers appear as
// IPv4-mapped IPv6 addresses) behind the small DatagramSocket interface, so that tests can
// stand in for the network. A socket is used by one thread at a time (the emulator's loop).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zeblib/value/errors.h"

namespace zeb {

// Opening, binding, waiting on, receiving from or sending on a socket failed.
class SocketError : public Error {
 public:
  using Error::Error;
};

// The address of a datagram's sender.
struct PeerAddress {
  sockaddr_in6 addr{};

  // Parses a numeric IPv6 or IPv4 address (the latter stored IPv4-mapped); SocketError if bad.
  static PeerAddress from_string(const std::string& host, uint16_t port);
  uint16_t port() const;
  // "[::ffff:127.0.0.1]:50000".
  std::string to_string() const;
  friend bool operator==(const PeerAddress& a, const PeerAddress& b);
};

class DatagramSocket {
 public:
  struct Readiness {
    bool readable = false;     // a datagram or a pending error can be received
    bool exceptional = false;  // the socket reports an exceptional condition
  };
  enum class Received {
    kDatagram,  // `size` bytes from `from`
    kReset,     // an earlier datagram could not be delivered to its peer
    kNothing,   // nothing to receive after all
  };

  // A wait with no time limit: it ends on readiness or wake() only.
  static constexpr std::chrono::nanoseconds kNoTimeout = std::chrono::nanoseconds::max();

  virtual ~DatagramSocket() = default;

  // Waits at most `timeout` (kNoTimeout: without limit) for the socket to become readable or
  // report a condition, or for wake(); a wake() made before the wait ends it at once.
  virtual Readiness wait(std::chrono::nanoseconds timeout) = 0;
  // Ends the current or the next wait early. Any thread.
  virtual void wake() = 0;
  // Receives one datagram without blocking; a longer one than `buffer` is cut to its size.
  // Throws SocketError on failures other than the reset condition.
  virtual Received receive(std::span<uint8_t> buffer, std::size_t& size, PeerAddress& from) = 0;
  // Sends one datagram; false on the reset condition (the peer is known to be unreachable).
  // Throws SocketError on other failures.
  virtual bool send_to(std::span<const uint8_t> bytes, const PeerAddress& to) = 0;
};

// IPv6 datagram socket with IPv6-only off, bound to the any address.
class UdpSocket : public DatagramSocket {
 public:
  static constexpr int kReceiveBuffer = 1000000;

  // Opens and binds; port 0 picks a free port. Throws SocketError naming the port.
  explicit UdpSocket(int port);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The port actually bound.
  int bound_port() const { return bound_port_; }

  Readiness wait(std::chrono::nanoseconds timeout) override;
  void wake() override;
  Received receive(std::span<uint8_t> buffer, std::size_t& size, PeerAddress& from) override;
  bool send_to(std::span<const uint8_t> bytes, const PeerAddress& to) override;

 private:
  // Empties the queue of delivery errors; true if it held any.
  bool drain_errors();

  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd polled beside the socket; wake() makes it readable
  int bound_port_ = 0;
};

}  // namespace zeb
