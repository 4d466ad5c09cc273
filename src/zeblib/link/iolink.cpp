/*
 * Turns command-line text into an OutPacket2 and InPacket2 answers back into text.
 * build_out_packet() passes each number through parse_bounded(), which throws IoArgumentError at
 * the first bad one, so a half-read packet is not returned. describe_reply() prints one answer,
 * and describe_changes() compares two of them field by field.
 */
#include "zeblib/link/iolink.h"

#include <charconv>
#include <cstdio>

namespace zeb {

namespace {

// Splits "i=v" and checks both parts; `option` is "--do" or "--ao" for the messages.
std::pair<long, long> parse_assignment(const std::string& text, const std::string& option,
                                       long max_index, long low, long high) {
  // The split is at the first '=', so "3=1=0" leaves "1=0" as the value, and parse_bounded()
  // refuses it.
  const auto eq = text.find('=');
  const std::string what = option + " " + text;
  if (eq == std::string::npos) throw IoArgumentError(what + ": expected index=value");
  long index = parse_bounded(std::string_view(text).substr(0, eq), 0, max_index, what + ": index");
  long value = parse_bounded(std::string_view(text).substr(eq + 1), low, high, what + ": value");
  return {index, value};
}

std::string analog_name(std::size_t i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02zu", i);
  return buf;
}

}  // namespace

long parse_bounded(std::string_view text, long low, long high, const std::string& what) {
  long v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character it cannot use: "12x" gives 12 with ptr short of end,
  // so comparing ptr with end rejects trailing text. A number too large for long sets ec.
  if (text.empty() || ec != std::errc() || ptr != end || v < low || v > high)
    throw IoArgumentError(what + " must be a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
  return v;
}

OutPacket2 build_out_packet(const IoRequest& request) {
  OutPacket2 p;
  p.fill_default();
  // Entries apply in order, so a later one for the same index wins: "3=1" then "3=0" leaves output
  // 3 off.
  for (const auto& a : request.digital) {
    auto [i, v] = parse_assignment(a, "--do", 127, 0, 1);
    // The index was bounded just above, which keeps the write inside the 16 bytes: 127 lands in
    // byte 15, bit 7.
    set_digital_bit(p.digital, static_cast<std::size_t>(i), v != 0);
  }
  for (const auto& a : request.analog) {
    auto [i, v] = parse_assignment(a, "--ao", 63, -32768, 32767);
    p.analog[static_cast<std::size_t>(i)] = static_cast<int16_t>(v);
  }
  p.counters_offset =
      static_cast<uint8_t>(parse_bounded(request.counters_offset, 0, 15, "--counters-offset"));
  p.counters_reset =
      static_cast<uint8_t>(parse_bounded(request.counters_reset, 0, 255, "--counters-reset"));
  return p;
}

std::string describe_reply(const InPacket2& reply) {
  std::string out = "sequence " + std::to_string(reply.sequence) + ", errors " +
                    std::to_string(reply.errors) + "\ncounters:";
  for (auto c : reply.counters) out += " " + std::to_string(c);
  out += "\ndigital inputs set:";
  bool any = false;
  for (std::size_t i = 0; i < 128; ++i) {
    if (!digital_bit(reply.digital, i)) continue;
    out += " " + std::to_string(i);
    any = true;
  }
  if (!any) out += " none";
  out += "\nanalog inputs:";
  any = false;
  // Inputs reading 0 are left out, so "none" means that all 64 read 0.
  for (std::size_t i = 0; i < reply.analog.size(); ++i) {
    if (reply.analog[i] == 0) continue;
    out += " " + analog_name(i) + "=" + std::to_string(reply.analog[i]);
    any = true;
  }
  if (!any) out += " none";
  return out + "\n";
}

std::vector<std::string> describe_changes(const InPacket2& before, const InPacket2& after) {
  std::vector<std::string> lines;
  // The long parameters hold each compared type (bool, uint8_t, uint16_t, int16_t) without loss,
  // so one lambda serves every field.
  auto change = [&](const std::string& what, long a, long b) {
    if (a != b) lines.push_back(what + ": " + std::to_string(a) + " -> " + std::to_string(b));
  };
  change("errors", before.errors, after.errors);
  for (std::size_t i = 0; i < 8; ++i)
    change("counter " + std::to_string(i), before.counters[i], after.counters[i]);
  for (std::size_t i = 0; i < 128; ++i)
    change("DI " + std::to_string(i), digital_bit(before.digital, i),
           digital_bit(after.digital, i));
  for (std::size_t i = 0; i < 64; ++i)
    change("AI " + analog_name(i), before.analog[i], after.analog[i]);
  return lines;
}

}  // namespace zeb
