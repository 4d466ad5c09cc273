// The controller's side of the I/O link: a UDP socket aimed at one I/O unit (or the
// simulator's emulator of it) that sends OutPacket2 and waits for the InPacket2 answer. It keeps
// the controller's own sequence counter. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zeblib/link/packet.h"

namespace zeb {

class IoClient {
 public:
  // Resolves `host` (a name, an IPv4 or an IPv6 address) and aims the socket at host:port.
  // Throws SocketError naming the host when it cannot be resolved or reached.
  IoClient(const std::string& host, uint16_t port, uint8_t first_sequence = 0);
  ~IoClient();
  IoClient(const IoClient&) = delete;
  IoClient& operator=(const IoClient&) = delete;

  // Sends `out` with the next sequence number (head, head2, tail and checksum are filled here)
  // and waits at most `timeout` for a well-formed InPacket2. Replies that were already waiting
  // (the I/O unit's fail-safe repeats) are dropped before sending, so the answer is never older
  // than the packet. Nothing when no answer came in time (also while nothing listens).
  std::optional<InPacket2> exchange(OutPacket2 out, std::chrono::milliseconds timeout);

  // The sequence number the next packet will carry.
  uint8_t next_sequence() const { return sequence_; }
  // Datagrams received that were not a well-formed InPacket2.
  int bad_replies() const { return bad_replies_; }
  // "host:port" as given.
  const std::string& peer() const { return peer_; }

 private:
  void drain();

  int fd_ = -1;
  uint8_t sequence_;
  int bad_replies_ = 0;
  std::string peer_;
};

}  // namespace zeb
