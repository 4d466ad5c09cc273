/*
 * Checks both directions of a text layer over the I/O packets. String arguments in an IoRequest go
 * through build_out_packet and come out as an OutPacket2, or as an IoArgumentError whose text
 * quotes the bad argument. InPacket2 replies go the other way, as a full description or as a list
 * of differences between two replies. Texts are compared whole, so a change in wording, order or
 * padding fails here.
 */
#include "zeblib/link/iolink.h"

#include <gtest/gtest.h>

namespace zeb {
namespace {

TEST(Iolink, BuildsThePacketFromItsArguments) {
  IoRequest r;
  r.digital = {"3=1", "9=1", "9=0", "127=1"};
  r.analog = {"5=2048", "63=-32768"};
  r.counters_offset = "2";
  r.counters_reset = "5";
  OutPacket2 p = build_out_packet(r);
  EXPECT_TRUE(digital_bit(p.digital, 3));
  EXPECT_FALSE(digital_bit(p.digital, 9)) << "a later assignment wins";
  EXPECT_TRUE(digital_bit(p.digital, 127));
  EXPECT_EQ(p.analog[5], 2048);
  EXPECT_EQ(p.analog[63], -32768);
  EXPECT_EQ(p.counters_offset, 2);
  EXPECT_EQ(p.counters_reset, 5);
  // Passing false leaves the checksum out, so this holds whether or not build_out_packet has
  // filled it.
  EXPECT_TRUE(p.verify(false));
}

TEST(Iolink, RejectsBadArgumentsNamingThem) {
  struct Case {
    std::vector<std::string> digital, analog;
    std::string offset, error;
  };
  // The numeric limits are probed one step outside: 128, 64, 32768 and 16 are the first values
  // refused.
  const Case cases[] = {
      {{"128=1"}, {}, "0", "--do 128=1: index must be a whole number from 0 to 127"},
      {{"3=2"}, {}, "0", "--do 3=2: value must be a whole number from 0 to 1"},
      {{"3"}, {}, "0", "--do 3: expected index=value"},
      {{"x=1"}, {}, "0", "--do x=1: index must be a whole number from 0 to 127"},
      {{}, {"64=1"}, "0", "--ao 64=1: index must be a whole number from 0 to 63"},
      {{}, {"1=32768"}, "0", "--ao 1=32768: value must be a whole number from -32768 to 32767"},
      {{}, {"1=1.5"}, "0", "--ao 1=1.5: value must be a whole number from -32768 to 32767"},
      {{}, {}, "16", "--counters-offset must be a whole number from 0 to 15"},
  };
  for (const auto& c : cases) {
    IoRequest r;
    r.digital = c.digital;
    r.analog = c.analog;
    r.counters_offset = c.offset;
    try {
      build_out_packet(r);
      ADD_FAILURE() << c.error;
    } catch (const IoArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Iolink, DescribesAReplyAndWhatChanged) {
  InPacket2 a;
  a.fill_default();
  a.sequence = 7;
  EXPECT_EQ(describe_reply(a),
            "sequence 7, errors 0\ncounters: 0 0 0 0 0 0 0 0\ndigital inputs set: none\n"
            "analog inputs: none\n");
  InPacket2 b = a;
  // The sequence differs too, yet describe_changes gives no line for it.
  b.sequence = 8;
  b.errors = 1;
  b.counters[2] = 4;
  // Bit 100 is set before bit 1 to show that output follows the index, not the order of setting.
  set_digital_bit(b.digital, 100, true);
  set_digital_bit(b.digital, 1, true);
  b.analog[5] = -3;
  EXPECT_EQ(describe_reply(b),
            "sequence 8, errors 1\ncounters: 0 0 4 0 0 0 0 0\ndigital inputs set: 1 100\n"
            "analog inputs: 05=-3\n");
  EXPECT_EQ(describe_changes(a, b),
            (std::vector<std::string>{"errors: 0 -> 1", "counter 2: 0 -> 4", "DI 1: 0 -> 1",
                                      "DI 100: 0 -> 1", "AI 05: 0 -> -3"}));
  EXPECT_TRUE(describe_changes(b, b).empty());
}

}  // namespace
}  // namespace zeb
