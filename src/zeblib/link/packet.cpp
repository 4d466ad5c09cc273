/*
 * Converts packets between their fields and their wire bytes, and guards them with constant marker
 * bytes and a checksum. The Packet base handles the first three and last two bytes and checks
 * buffer sizes, then calls the derived encode_body() or decode_body() for what lies between. Those
 * bodies chain small helpers that each return the position after what they handled. A sender sets
 * the fields, calls fill_default(), then fill_checksum(), and writes with to_buffer(); a receiver
 * calls from_buffer() and then verify(), because decoding alone accepts any contents.
 */
#include "zeblib/link/packet.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zeb {

namespace {

std::string size_message(const char* packet, std::size_t expected, std::size_t got, bool at_least) {
  return std::string(packet) + (at_least ? " needs at least " : " needs exactly ") +
         std::to_string(expected) + " bytes, got " + std::to_string(got);
}

// Little-endian 16-bit fields.
void put_u16(uint8_t* out, uint16_t v) {
  // Low byte first: 0x1234 is written as 0x34, 0x12.
  out[0] = static_cast<uint8_t>(v & 0xFF);
  out[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get_u16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | (in[1] << 8)); }

template <std::size_t N>
uint8_t* put_i16s(uint8_t* out, const std::array<int16_t, N>& values) {
  for (int16_t v : values) {
    // The unsigned cast keeps the two's complement bits: -3 becomes 0xFFFD and goes out as 0xFD,
    // 0xFF.
    put_u16(out, static_cast<uint16_t>(v));
    out += 2;
  }
  return out;
}
template <std::size_t N>
const uint8_t* get_i16s(const uint8_t* in, std::array<int16_t, N>& values) {
  for (int16_t& v : values) {
    v = static_cast<int16_t>(get_u16(in));
    in += 2;
  }
  return in;
}

template <std::size_t N>
uint8_t* put_bytes(uint8_t* out, const std::array<uint8_t, N>& bytes) {
  return std::copy(bytes.begin(), bytes.end(), out);
}
template <std::size_t N>
const uint8_t* get_bytes(const uint8_t* in, std::array<uint8_t, N>& bytes) {
  std::copy(in, in + N, bytes.begin());
  return in + N;
}

// Offsets 3 to 21 of both output packets.
template <typename P>
uint8_t* put_out_fields(const P& p, uint8_t* out) {
  *out++ = p.relay;
  *out++ = p.counters_offset;
  *out++ = p.counters_reset;
  return put_bytes(out, p.digital);
}
template <typename P>
const uint8_t* get_out_fields(P& p, const uint8_t* in) {
  p.relay = *in++;
  p.counters_offset = *in++;
  p.counters_reset = *in++;
  return get_bytes(in, p.digital);
}

// Offsets 3 to 35 of both input packets.
template <typename P>
uint8_t* put_in_fields(const P& p, uint8_t* out) {
  *out++ = p.errors;
  for (uint16_t c : p.counters) {
    put_u16(out, c);
    out += 2;
  }
  return put_bytes(out, p.digital);
}
template <typename P>
const uint8_t* get_in_fields(P& p, const uint8_t* in) {
  p.errors = *in++;
  for (uint16_t& c : p.counters) {
    c = get_u16(in);
    in += 2;
  }
  return get_bytes(in, p.digital);
}

}  // namespace

PacketSizeError::PacketSizeError(const char* packet, std::size_t expected, std::size_t got,
                                 bool at_least)
    : Error(size_message(packet, expected, got, at_least)) {}

int64_t saturate_to_int(double x, int64_t lo, int64_t hi) {
  // NaN fails both comparisons below and would reach the undefined conversion, so it is handled
  // first. The clamp matters when 0 lies outside the range: for 5..10 it gives 5.
  if (std::isnan(x)) return std::clamp<int64_t>(0, lo, hi);
  // Compared as reals before the conversion, which is only defined within the range.
  if (x <= static_cast<double>(lo)) return lo;
  // A limit near the top of int64_t may round up as a double (the largest becomes 2^63), so
  // equality must return hi too rather than convert.
  if (x >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(std::trunc(x));
}

uint8_t checksum(std::span<const uint8_t> bytes) {
  // Unsigned arithmetic wraps, which is the modulo 256 of the sum.
  return std::accumulate(bytes.begin(), bytes.end(), uint8_t{0},
                         [](uint8_t sum, uint8_t b) { return static_cast<uint8_t>(sum + b); });
}

void Packet::from_buffer(std::span<const uint8_t> buffer) {
  const std::size_t n = size();
  // Checked before any field is assigned, so a short buffer leaves the packet unchanged. A longer
  // one is accepted and its extra bytes are ignored.
  if (buffer.size() < n) throw PacketSizeError(name(), n, buffer.size(), true);
  head = buffer[0];
  sequence = buffer[1];
  head2 = buffer[2];
  decode_body(buffer.data() + 3);
  checksum = buffer[n - 2];
  tail = buffer[n - 1];
}

std::vector<uint8_t> Packet::to_buffer() const {
  std::vector<uint8_t> out(size());
  to_buffer(out);
  return out;
}

void Packet::to_buffer(std::span<uint8_t> out) const {
  const std::size_t n = size();
  if (out.size() != n) throw PacketSizeError(name(), n, out.size(), false);
  out[0] = head;
  out[1] = sequence;
  out[2] = head2;
  encode_body(out.data() + 3);
  out[n - 2] = checksum;
  out[n - 1] = tail;
}

uint8_t Packet::computed_checksum() const {
  // Sized for the largest packet, InPacket2. A longer packet type needs kMaxSize raised, or the
  // span below would pass the end of the array.
  std::array<uint8_t, kMaxSize> bytes;
  const std::size_t n = size();
  to_buffer(std::span<uint8_t>(bytes.data(), n));
  // Starts after head and stops before checksum: for 24 bytes it sums 21, offsets 1 to 21. The
  // zeb:: prefix is needed because the member named checksum hides the function.
  return zeb::checksum(std::span<const uint8_t>(bytes.data() + 1, n - 3));
}

bool Packet::verify(bool test_checksum) const {
  if (head != kHead || head2 != kHead2 || tail != kTail) return false;
  return !test_checksum || checksum == computed_checksum();
}

void Packet::fill_default() {
  head = kHead;
  head2 = kHead2;
  tail = kTail;
}

// The sequence is part of the sum, so changing it afterwards calls for a new checksum.
void Packet::fill_checksum() { checksum = computed_checksum(); }

void OutPacket::encode_body(uint8_t* out) const { put_out_fields(*this, out); }
void OutPacket::decode_body(const uint8_t* in) { get_out_fields(*this, in); }

// The inner call ends at offset 22, where the analog values start. Their 128 bytes reach offset
// 149, leaving 150 for the checksum and 151 for the tail.
void OutPacket2::encode_body(uint8_t* out) const { put_i16s(put_out_fields(*this, out), analog); }
void OutPacket2::decode_body(const uint8_t* in) { get_i16s(get_out_fields(*this, in), analog); }

void InPacket::encode_body(uint8_t* out) const { put_i16s(put_in_fields(*this, out), analog); }
void InPacket::decode_body(const uint8_t* in) { get_i16s(get_in_fields(*this, in), analog); }

// Errors, counters and digital inputs end at offset 35, so the analog values fill 36 to 163, just
// before the checksum at 164.
void InPacket2::encode_body(uint8_t* out) const { put_i16s(put_in_fields(*this, out), analog); }
void InPacket2::decode_body(const uint8_t* in) { get_i16s(get_in_fields(*this, in), analog); }

}  // namespace zeb
