#include "zeblib/record/msgpacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>

#include "temp_dir.h"
#include "zeblib/record/jsons.h"

namespace zeb {
namespace {

using testing::TempDir;
using testing::write_bytes;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Three objects written byte by byte from the format's tables, without any MessagePack
// library: a map with a float64, a UTF-8 text and true; an array of every scalar kind; false.
std::string hand_made_stream() {
  std::string s;
  s += bytes({0x83});                                                  // map of 3
  s += bytes({0xa1, 't', 0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0});         // "t": 1.5
  s += bytes({0xa4, 'n', 'a', 'm', 'e', 0xa9}) + "Příliš";             // "name": 9-byte str
  s += bytes({0xa2, 'o', 'k', 0xc3});                                  // "ok": true
  s += bytes({0x97, 0xc0, 0x05, 0xff, 0xd1, 0xfc, 0x18});              // [nil, 5, -1, -1000,
  s += bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});  //  2^64-1,
  s += bytes({0xca, 0x3f, 0xc0, 0, 0, 0xc4, 0x02, 'a', 'b'});          //  1.5f, bin "ab"]
  s += bytes({0xc2});                                                  // false
  return s;
}

const List& hand_made_values() {
  static const List values{
      Value(Map{{"t", 1.5}, {"name", "Příliš"}, {"ok", true}}),
      Value(List{Value(), 5, -1, -1000, static_cast<double>(std::numeric_limits<uint64_t>::max()),
                 1.5, "ab"}),
      Value(false),
  };
  return values;
}

TEST(ReadMsgpacks, ReadsAStreamBuiltByteByByte) {
  std::istringstream in(hand_made_stream());
  List got = collect(read_msgpacks_raw(in));
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], hand_made_values()[i]) << i << ": " << got[i].repr();
  }
  EXPECT_TRUE(got[1].as_list()[3].is_int());
  EXPECT_EQ(got[0].as_map().begin()->first, "t") << "map order kept";
}

TEST(ReadMsgpacks, BadDataIsADecodeErrorNamingTheSource) {
  struct Case {
    const char* name;
    std::string data;
    int good_objects;
  };
  const Case cases[] = {
      {"ends inside an object", bytes({0x01, 0x92, 0x01}), 1},
      {"ends inside a text", bytes({0xa5, 'a', 'b'}), 0},
      {"map key not text", bytes({0x81, 0x01, 0x02}), 0},
      {"extension type", bytes({0xd4, 0x01, 0x00}), 0},
      {"text not UTF-8", bytes({0xa1, 0xff}), 0},
      {"reserved byte", bytes({0x02, 0xc1}), 1},
      // Headers that claim more than the stream can hold, and nesting that used to recurse
      // once per level: each is a decode error, not an allocation failure or a crash.
      {"array claiming 4 billion elements", bytes({0xdd, 0xff, 0xff, 0xff, 0xff}), 0},
      {"map claiming 4 billion pairs", bytes({0x05, 0xdf, 0xff, 0xff, 0xff, 0xff}), 1},
      {"200 KB of one-element arrays", std::string(200000, '\x91') + '\x01', 0},
      // A text claiming 256 MB: refused at its header, before any room is taken for it.
      {"a text of 256 MB", bytes({0x01, 0xdb, 0x10, 0x00, 0x00, 0x00, 'a'}), 1},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.data);
    RecordStream s = read_msgpacks_raw(in, "rec.msgpack");
    for (int i = 0; i < c.good_objects; ++i) EXPECT_TRUE(s.next()) << c.name;
    try {
      s.next();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.file(), "rec.msgpack") << c.name;
      EXPECT_NE(std::string(e.what()).find("object " + std::to_string(c.good_objects + 1)),
                std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(ReadMsgpacks, ObjectsSpanningReadBlocksAndXzCompression) {
  TempDir dir;
  std::string fn = dir / "rec.msgpack";
  // 20000 copies of the hand-made stream: objects straddle every 64 KiB block boundary.
  std::string data;
  for (int i = 0; i < 20000; ++i) data += hand_made_stream();
  write_bytes(fn, data);
  ASSERT_EQ(std::system(("xz -k -1 '" + fn + "'").c_str()), 0) << "the xz command is needed";
  for (auto read : {read_msgpacks, read_msgpacks_xz}) {
    std::string name = read == read_msgpacks ? fn : fn + ".xz";
    int64_t n = 0;
    for (const Value& v : read(name)) {
      ASSERT_EQ(v, hand_made_values()[n % 3]) << name << " object " << n;
      ++n;
    }
    EXPECT_EQ(n, 60000) << name;
  }
  EXPECT_THROW(read_msgpacks(dir / "missing"), FileError);
}

}  // namespace
}  // namespace zeb
