// Binary packets of the controller's I/O link. OutPacket/OutPacket2 carry the controller's
// digital (and analog) outputs to the I/O unit; InPacket/InPacket2 carry digital inputs, analog
// inputs and pulse counters back. Fixed layouts, little-endian, no padding; every field is
// encoded byte by byte, so the layout does not depend on the host. Plain values: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zeblib/value/errors.h"

namespace zeb {

// A buffer too short to decode a packet from, or of the wrong size to encode one into.
class PacketSizeError : public Error {
 public:
  PacketSizeError(const char* packet, std::size_t expected, std::size_t got, bool at_least);
};

// The sum of the bytes, modulo 256.
uint8_t checksum(std::span<const uint8_t> bytes);

// An analog value as the link carries it: signed 16 bit.
inline constexpr int64_t kWireAnalogMin = -32768;
inline constexpr int64_t kWireAnalogMax = 32767;

// The one way a real becomes a raw count: `x` truncated toward zero and kept within lo..hi,
// NaN giving 0. A value beyond the range, however large or infinite, reads as the range's end,
// so no value a node computes can make a conversion fail or be undefined.
int64_t saturate_to_int(double x, int64_t lo, int64_t hi);

// Digital arrays hold signal i in byte i / 8 at bit i % 8 (bit 0 least significant).
inline bool digital_bit(std::span<const uint8_t> bytes, std::size_t i) {
  return (bytes[i / 8] >> (i % 8)) & 1U;
}
inline void set_digital_bit(std::span<uint8_t> bytes, std::size_t i, bool on) {
  const auto mask = static_cast<uint8_t>(1U << (i % 8));
  bytes[i / 8] =
      on ? static_cast<uint8_t>(bytes[i / 8] | mask) : static_cast<uint8_t>(bytes[i / 8] & ~mask);
}

// Common base: head, sequence and head2 open every packet; checksum and tail close it. The
// checksum covers every byte except head, checksum and tail (head2 is inside the sum).
class Packet {
 public:
  static constexpr uint8_t kHead = 85;    // 0x55
  static constexpr uint8_t kHead2 = 170;  // 0xAA
  static constexpr uint8_t kTail = 204;   // 0xCC
  static constexpr std::size_t kMaxSize = 166;

  virtual ~Packet() = default;

  // Size on the wire and class name (used in error messages).
  virtual std::size_t size() const = 0;
  virtual const char* name() const = 0;

  // Fills the packet from the first size() bytes; throws PacketSizeError if there are fewer.
  void from_buffer(std::span<const uint8_t> buffer);
  // The packet's bytes, exactly size() of them.
  std::vector<uint8_t> to_buffer() const;
  // Writes the bytes into out, which must hold exactly size() bytes (PacketSizeError otherwise).
  void to_buffer(std::span<uint8_t> out) const;
  // True if head, head2 and tail hold their constants and, if asked, the checksum matches.
  bool verify(bool test_checksum = true) const;
  // Sets head, head2 and tail; other fields unchanged.
  void fill_default();
  // Computes the checksum of the current fields and stores it; call it after setting the fields.
  void fill_checksum();

  uint8_t head = 0;
  uint8_t sequence = 0;
  uint8_t head2 = 0;
  uint8_t checksum = 0;
  uint8_t tail = 0;

 protected:
  Packet() = default;
  Packet(const Packet&) = default;
  Packet& operator=(const Packet&) = default;

  // The fields between head2 and checksum: bytes 3 to size() - 3.
  virtual void encode_body(uint8_t* out) const = 0;
  virtual void decode_body(const uint8_t* in) = 0;

 private:
  uint8_t computed_checksum() const;
};

// Controller to I/O unit, 24 bytes: no analog outputs.
class OutPacket : public Packet {
 public:
  static constexpr std::size_t kSize = 24;
  std::size_t size() const override { return kSize; }
  const char* name() const override { return "OutPacket"; }

  uint8_t relay = 0;
  uint8_t counters_offset = 0;        // block k: the counters count digital inputs 8k to 8k+7
  uint8_t counters_reset = 0;         // bit i set: reset pulse counter i
  std::array<uint8_t, 16> digital{};  // digital outputs 0 to 127

 protected:
  void encode_body(uint8_t* out) const override;
  void decode_body(const uint8_t* in) override;
};

// Controller to I/O unit, 152 bytes: OutPacket's fields plus 64 analog outputs.
class OutPacket2 : public Packet {
 public:
  static constexpr std::size_t kSize = 152;
  std::size_t size() const override { return kSize; }
  const char* name() const override { return "OutPacket2"; }

  uint8_t relay = 0;
  uint8_t counters_offset = 0;
  uint8_t counters_reset = 0;
  std::array<uint8_t, 16> digital{};
  std::array<int16_t, 64> analog{};  // analog outputs 0 to 63

 protected:
  void encode_body(uint8_t* out) const override;
  void decode_body(const uint8_t* in) override;
};

// I/O unit to controller, 70 bytes: 16 analog inputs.
class InPacket : public Packet {
 public:
  static constexpr std::size_t kSize = 70;
  std::size_t size() const override { return kSize; }
  const char* name() const override { return "InPacket"; }

  uint8_t errors = 0;                  // sequence errors seen, modulo 256
  std::array<uint16_t, 8> counters{};  // pulse counters, modulo 65536
  std::array<uint8_t, 16> digital{};   // digital inputs 0 to 127
  std::array<int16_t, 16> analog{};    // analog inputs 0 to 15

 protected:
  void encode_body(uint8_t* out) const override;
  void decode_body(const uint8_t* in) override;
};

// I/O unit to controller, 166 bytes: 64 analog inputs.
class InPacket2 : public Packet {
 public:
  static constexpr std::size_t kSize = 166;
  std::size_t size() const override { return kSize; }
  const char* name() const override { return "InPacket2"; }

  uint8_t errors = 0;
  std::array<uint16_t, 8> counters{};
  std::array<uint8_t, 16> digital{};
  std::array<int16_t, 64> analog{};  // analog inputs 0 to 63

 protected:
  void encode_body(uint8_t* out) const override;
  void decode_body(const uint8_t* in) override;
};

}  // namespace zeb
