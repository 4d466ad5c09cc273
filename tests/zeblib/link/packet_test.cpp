/*
 * Pins the byte layout and integrity rules of four packet types. Tests common to them loop over
 * kinds() and work through the Packet base, while layout tests set fields on a concrete type and
 * read fixed offsets in the encoded bytes. A packet is made ready by fill_default, then the
 * fields, then fill_checksum, because the checksum is a snapshot that later field writes leave
 * stale. Decoding only copies bytes into fields; judging head, head2, tail and checksum is left to
 * verify.
 */
#include "zeblib/link/packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace zeb {
namespace {

using Bytes = std::vector<uint8_t>;

// Ties a packet type to its expected name and encoded length, written out here so that a change in
// the class cannot move the expectation along with it. make returns a fresh packet on each call,
// so loops share no state.
struct Kind {
  const char* name;
  std::size_t size;
  std::function<std::unique_ptr<Packet>()> make;
};

const std::vector<Kind>& kinds() {
  // The sizes follow from the layouts tested below: in OutPacket2 the analog values start at byte
  // 22 and take 64 * 2 bytes, then checksum and tail follow at 150 and 151, giving 152.
  static const std::vector<Kind> k = {
      {"OutPacket", 24, [] { return std::make_unique<OutPacket>(); }},
      {"OutPacket2", 152, [] { return std::make_unique<OutPacket2>(); }},
      {"InPacket", 70, [] { return std::make_unique<InPacket>(); }},
      {"InPacket2", 166, [] { return std::make_unique<InPacket2>(); }},
  };
  return k;
}

// Bytes 0, 1, 2, ... wrapping at 256: every field gets a distinct, non-zero pattern.
Bytes ramp(std::size_t n, uint8_t start = 0) {
  Bytes b(n);
  // iota counts in the type of start, so the uint8_t wraps by itself: from 200 it reaches 255
  // after 56 bytes and goes on at 0.
  std::iota(b.begin(), b.end(), start);
  return b;
}

TEST(Packet, NewPacketIsAllZerosOfItsSize) {
  for (const Kind& k : kinds()) {
    auto p = k.make();
    EXPECT_EQ(p->size(), k.size) << k.name;
    EXPECT_STREQ(p->name(), k.name);
    EXPECT_EQ(p->to_buffer(), Bytes(k.size, 0)) << k.name;
  }
}

TEST(Packet, BytesRoundTripThroughEveryField) {
  for (const Kind& k : kinds()) {
    // None of these ramps begins with the head value 0x55, so the test also requires from_buffer
    // to accept bytes that verify would reject.
    for (uint8_t start : {uint8_t{0}, uint8_t{7}, uint8_t{200}}) {
      const Bytes in = ramp(k.size, start);
      auto p = k.make();
      p->from_buffer(in);
      EXPECT_EQ(p->to_buffer(), in) << k.name << " start " << int{start};
      auto copy = k.make();
      copy->from_buffer(p->to_buffer());
      EXPECT_EQ(copy->to_buffer(), in) << k.name;
    }
  }
}

TEST(Packet, FromBufferUsesOnlyTheFirstBytes) {
  for (const Kind& k : kinds()) {
    // The ten extra bytes must be ignored, not refused; only a buffer that is too short is an
    // error when decoding.
    Bytes in = ramp(k.size + 10, 1);
    auto p = k.make();
    p->from_buffer(in);
    EXPECT_EQ(p->to_buffer(), Bytes(in.begin(), in.begin() + k.size)) << k.name;
  }
}

// Reals become raw counts without failing or undefined conversions, whatever their size.
TEST(Packet, RealsSaturateToTheRangeOnTheWayToAnInteger) {
  const double inf = std::numeric_limits<double>::infinity();
  // As a double this limit rounds up to 2^63, one more than int64_t can hold. Clamping in double
  // and then casting would therefore be undefined, which the 1e19 row guards against.
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  struct {
    double x;
    // Both bounds are inclusive. Fractions drop toward zero, and NaN gives 0 where the range holds
    // it but 5 in the range 5..9.
    int64_t lo, hi, want;
  } cases[] = {
      {1.9, -8192, 8191, 1},
      {-1.9, -8192, 8191, -1},
      {8191.5, -8192, 8191, 8191},
      {-8192.5, -8192, 8191, -8192},
      {1e17, -8192, 8191, 8191},
      {-1e300, -32768, 32767, -32768},
      {inf, -32768, 32767, 32767},
      {-inf, -32768, 32767, -32768},
      {std::nan(""), -8192, 8191, 0},
      {std::nan(""), 5, 9, 5},
      {1e19, kMin64, kMax64, kMax64},
      {-1e19, kMin64, kMax64, kMin64},
      {9.2e18, kMin64, kMax64, 9200000000000000000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(saturate_to_int(c.x, c.lo, c.hi), c.want) << c.x << " in " << c.lo << ".." << c.hi;
}

TEST(Packet, Checksum) {
  EXPECT_EQ(checksum(Bytes{}), 0);
  EXPECT_EQ(checksum(Bytes{1, 2, 3}), 6);
  EXPECT_EQ(checksum(Bytes{255, 1}), 0);
  // The sum is kept modulo 256: 200 + 100 + 7 = 307, and 307 - 256 = 51.
  EXPECT_EQ(checksum(Bytes{200, 100, 7}), 51);
}

TEST(Packet, DefaultInPacket2HasChecksumOfHead2) {
  InPacket2 p;
  p.fill_default();
  p.fill_checksum();
  // The head 0x55 and tail 0xCC are set by now but stay out of the sum, leaving head2 as its only
  // non-zero byte.
  EXPECT_EQ(p.checksum, 0xAA);
  Bytes expected(166, 0);
  expected[0] = 0x55;
  expected[2] = 0xAA;
  expected[164] = 0xAA;
  expected[165] = 0xCC;
  EXPECT_EQ(p.to_buffer(), expected);
  EXPECT_TRUE(p.verify());
}

TEST(Packet, OutPacket2Layout) {
  OutPacket2 p;
  p.fill_default();
  p.sequence = 1;
  set_digital_bit(p.digital, 0, true);
  p.fill_checksum();
  EXPECT_EQ(p.checksum, 172);  // 1 + 170 + 1

  // From here on the stored checksum is stale, so byte 150 is not among those checked below.
  set_digital_bit(p.digital, 9, true);
  p.relay = 0x11;
  p.counters_offset = 0x22;
  p.counters_reset = 0x33;
  p.analog[0] = -1;
  p.analog[1] = 1000;
  // Lands at 22 + 2 * 63 = 148. Values are stored low byte first, so -32768, which is 0x8000,
  // reads 00 80.
  p.analog[63] = -32768;
  const Bytes b = p.to_buffer();
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(b[4], 0x22);
  EXPECT_EQ(b[5], 0x33);
  EXPECT_EQ(b[6], 0x01);
  EXPECT_EQ(b[7], 0x02);  // digital output 9: bit 1 of byte 1 of the digital array
  EXPECT_EQ(b[22], 0xFF);
  EXPECT_EQ(b[23], 0xFF);
  EXPECT_EQ(b[24], 0xE8);
  EXPECT_EQ(b[25], 0x03);
  EXPECT_EQ(b[148], 0x00);
  EXPECT_EQ(b[149], 0x80);
  EXPECT_EQ(b[151], 0xCC);
}

TEST(Packet, OutPacketLayout) {
  OutPacket p;
  p.fill_default();
  p.sequence = 1;
  set_digital_bit(p.digital, 127, true);
  p.fill_checksum();
  const Bytes b = p.to_buffer();
  EXPECT_EQ(b[21], 0x80);
  // The cast applies the same wrap as the checksum: 1 + 170 + 128 = 299 becomes 43.
  EXPECT_EQ(b[22], static_cast<uint8_t>(1 + 170 + 0x80));
  EXPECT_EQ(b[23], 0xCC);
  EXPECT_TRUE(p.verify());
}

TEST(Packet, InPacketLayouts) {
  InPacket2 p2;
  p2.errors = 9;
  p2.counters[0] = 0x1234;
  // Counters start at byte 4 with two bytes each, so counter 7 sits at 4 + 14 = 18 and the digital
  // bytes begin at 20.
  p2.counters[7] = 0xFFFF;
  set_digital_bit(p2.digital, 127, true);
  p2.analog[0] = 1000;
  p2.analog[63] = -2;
  const Bytes b2 = p2.to_buffer();
  EXPECT_EQ(b2[3], 9);
  EXPECT_EQ(b2[4], 0x34);
  EXPECT_EQ(b2[5], 0x12);
  EXPECT_EQ(b2[18], 0xFF);
  EXPECT_EQ(b2[19], 0xFF);
  EXPECT_EQ(b2[35], 0x80);
  EXPECT_EQ(b2[36], 0xE8);
  EXPECT_EQ(b2[37], 0x03);
  EXPECT_EQ(b2[162], 0xFE);
  EXPECT_EQ(b2[163], 0xFF);

  InPacket p;
  p.analog[15] = 1000;
  // Called after the analog write on purpose or not, it must leave that value in place, since
  // bytes 66 and 67 are still expected to hold 1000.
  p.fill_default();
  p.fill_checksum();
  const Bytes b = p.to_buffer();
  EXPECT_EQ(b[66], 0xE8);
  EXPECT_EQ(b[67], 0x03);
  EXPECT_EQ(b[68], static_cast<uint8_t>(170 + 0xE8 + 0x03));
  EXPECT_EQ(b[69], 0xCC);
}

TEST(Packet, DigitalBits) {
  std::array<uint8_t, 16> bits{};
  set_digital_bit(bits, 9, true);
  set_digital_bit(bits, 15, true);
  // Inputs 9 and 15 are bits 1 and 7 of byte 1, so 0x02 + 0x80 = 0x82.
  EXPECT_EQ(bits[1], 0x82);
  EXPECT_TRUE(digital_bit(bits, 9));
  EXPECT_FALSE(digital_bit(bits, 8));
  set_digital_bit(bits, 9, false);
  EXPECT_EQ(bits[1], 0x80);
}

TEST(Packet, Verify) {
  struct Case {
    const char* what;
    // Runs on a packet whose checksum is already filled, so it damages a finished packet. The two
    // flags are the results expected from verify() and verify(false).
    std::function<void(OutPacket2&)> spoil;
    bool with_checksum;
    bool without_checksum;
  };
  const std::vector<Case> cases = {
      {"well formed", [](OutPacket2&) {}, true, true},
      {"tail 0, checksum right", [](OutPacket2& p) { p.tail = 0; }, false, false},
      {"head 0x56", [](OutPacket2& p) { p.head = 0x56; }, false, false},
      {"head2 0", [](OutPacket2& p) { p.head2 = 0; }, false, false},
      {"checksum off by one", [](OutPacket2& p) { ++p.checksum; }, false, true},
      {"field changed after the checksum", [](OutPacket2& p) { p.analog[5] = 3; }, false, true},
  };
  for (const Case& c : cases) {
    OutPacket2 p;
    p.fill_default();
    p.sequence = 42;
    p.analog[0] = -300;
    p.fill_checksum();
    c.spoil(p);
    EXPECT_EQ(p.verify(), c.with_checksum) << c.what;
    EXPECT_EQ(p.verify(false), c.without_checksum) << c.what;
  }
  // An all-zero packet has a matching checksum, since its bytes sum to 0, but must still fail on
  // its markers.
  EXPECT_FALSE(OutPacket2().verify());
}

TEST(Packet, BadBufferSizes) {
  struct Case {
    const char* packet;
    std::size_t given;
    // Encoding demands the exact size, while decoding takes any buffer that is long enough; hence
    // 25 bytes fail here only for encoding.
    bool encode;  // to_buffer into a buffer of this size, else from_buffer from it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"OutPacket", 0, false, "OutPacket needs at least 24 bytes, got 0"},
      {"OutPacket", 23, false, "OutPacket needs at least 24 bytes, got 23"},
      {"OutPacket2", 151, false, "OutPacket2 needs at least 152 bytes, got 151"},
      {"OutPacket2", 24, false, "OutPacket2 needs at least 152 bytes, got 24"},
      {"InPacket", 69, false, "InPacket needs at least 70 bytes, got 69"},
      {"InPacket2", 165, false, "InPacket2 needs at least 166 bytes, got 165"},
      {"OutPacket", 25, true, "OutPacket needs exactly 24 bytes, got 25"},
      {"OutPacket2", 151, true, "OutPacket2 needs exactly 152 bytes, got 151"},
      {"InPacket", 0, true, "InPacket needs exactly 70 bytes, got 0"},
      {"InPacket2", 167, true, "InPacket2 needs exactly 166 bytes, got 167"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Packet> p;
    for (const Kind& k : kinds()) {
      if (std::string(k.name) == c.packet) p = k.make();
    }
    // A name missing from kinds() leaves p null, and ASSERT stops the test before it is
    // dereferenced.
    ASSERT_TRUE(p) << c.packet;
    // The non-zero filler makes a partial decode visible in the final comparison with zeros.
    Bytes buffer(c.given, 0x55);
    try {
      if (c.encode) {
        p->to_buffer(std::span<uint8_t>(buffer));
      } else {
        p->from_buffer(buffer);
      }
      ADD_FAILURE() << c.error << ": no error";
    } catch (const PacketSizeError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The size must be checked before any field is written, so a failed call leaves the packet as
    // it was.
    EXPECT_EQ(p->to_buffer(), Bytes(p->size(), 0)) << c.error << ": packet changed";
  }
}

}  // namespace
}  // namespace zeb
