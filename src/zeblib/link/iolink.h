// What the `iolink` tool needs besides the socket: reading its "index=value" arguments into an
// OutPacket2 and describing an InPacket2 (or the change between two of them) as text for a
// person at a terminal. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zeblib/link/packet.h"
#include "zeblib/value/errors.h"

namespace zeb {

// An argument that cannot be read; the message names the argument and the accepted range.
class IoArgumentError : public OptionError {
 public:
  using OptionError::OptionError;
};

// What to put into the packet: digital outputs as "i=v" (i 0-127, v 0 or 1), analog outputs as
// "i=v" (i 0-63, v -32768..32767), the counted block (0-15) and the counter reset mask (0-255).
struct IoRequest {
  std::vector<std::string> digital;
  std::vector<std::string> analog;
  std::string counters_offset = "0";
  std::string counters_reset = "0";
};

// The packet the request describes (sequence and checksum left for the sender). Throws
// IoArgumentError: "--do 128=1: index must be 0 to 127".
OutPacket2 build_out_packet(const IoRequest& request);

// "sequence 7, errors 0\ncounters: 0 0 3 0 0 0 0 0\ndigital inputs set: 1 2 100\n
//  analog inputs: 5=2048 12=-3\n" ("none" where nothing is set).
std::string describe_reply(const InPacket2& reply);

// One line per difference between two replies, in input order: "errors: 0 -> 1",
// "counter 2: 3 -> 4", "DI 100: 0 -> 1", "AI 05: 2048 -> 2100". The sequence is not compared.
std::vector<std::string> describe_changes(const InPacket2& before, const InPacket2& after);

// Reads a whole decimal number within [low, high]; `what` names the argument in the error.
long parse_bounded(std::string_view text, long low, long high, const std::string& what);

}  // namespace zeb
