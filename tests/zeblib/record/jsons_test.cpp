/*
 * Checks reading and writing of records as JSON lines, plain and xz-compressed, and the text form
 * of single values. Readers hand out a stream that is pulled record by record; stray text around
 * an object shows up as a null item, while a line or a compressed block that cannot be decoded
 * ends the stream with a DecodeError. Saving is driven by the same pulls: records go to a
 * temporary file that takes the target's place only when the input is exhausted. Several tests run
 * the xz command through the shell, either to make input or to get a reference decoding.
 */
#include "zeblib/record/jsons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "temp_dir.h"
#include "zeblib/record/byte_source.h"
#include "zeblib/record/record_writer.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Each produced item as its JSON text ("null" for a damage marker).
std::vector<std::string> texts(RecordStream s) {
  std::vector<std::string> out;
  for (const Value& r : s) out.push_back(json_text(r));
  return out;
}

TEST(ReadJsonsRaw, DamageMarkersAroundStrayCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // Text before the first brace and text after the last each become one marker, in the place where
  // they stood, so "xx{...}yy" yields three items. Blanks, tabs and line breaks are not stray
  // text, and blank lines yield nothing.
  const Case cases[] = {
      {"clean line", "{\"t\": 1}\n", {"{\"t\": 1}"}},
      {"blanks around", "  \t{\"t\": 1}  \r\n", {"{\"t\": 1}"}},
      {"stray both ends", "xx{\"t\": 1}yy\n", {"null", "{\"t\": 1}", "null"}},
      {"stray front", "#{\"t\": 1}\n", {"null", "{\"t\": 1}"}},
      {"stray back", "{\"t\": 1},\n", {"{\"t\": 1}", "null"}},
      {"empty and blank lines", "\n   \n{\"t\": 1}\n\n", {"{\"t\": 1}"}},
      {"CR LF, CR and no final break",
       "{\"t\": 1}\r\n{\"t\": 2}\r{\"t\": 3}",
       {"{\"t\": 1}", "{\"t\": 2}", "{\"t\": 3}"}},
      {"nested braces kept", "{\"a\": {\"b\": [1, {}]}}", {"{\"a\": {\"b\": [1, {}]}}"}},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(texts(read_jsons_raw(in)), c.want) << c.name;
  }
}

TEST(ReadJsonsRaw, UndecodableLineRaisesWithFileAndLine) {
  struct Case {
    const char* name;
    std::string line;
    // A line without a brace gives its marker first and raises on the following pull; the other
    // cases raise at once.
    int markers_before_error;
  };
  const Case cases[] = {
      {"no brace at all", "garbage", 1},
      {"no closing brace", "{\"t\": 1", 0},
      {"two objects", "{\"t\": 1} {\"t\": 2}", 0},
      {"bad JSON inside", "{t: 1}", 0},
  };
  for (const Case& c : cases) {
    std::istringstream in("{\"t\": 0}\n\n" + c.line + "\n{\"t\": 9}\n");
    RecordStream s = read_jsons_raw(in, "rec.jsonl");
    ASSERT_TRUE(s.next()) << c.name;
    // A marker is an optional that holds a null value. The end of the stream is an empty optional,
    // which would not compare equal here.
    for (int i = 0; i < c.markers_before_error; ++i) EXPECT_EQ(s.next(), Value()) << c.name;
    try {
      s.next();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.line(), 3) << c.name;
      EXPECT_EQ(e.file(), "rec.jsonl") << c.name;
      EXPECT_NE(std::string(e.what()).find("rec.jsonl:3: "), std::string::npos) << e.what();
    }
  }
}

TEST(ReadJsons, LongLinesAcrossReadBlocks) {
  TempDir dir;
  // Each line is over 200,000 characters long, so a reader working in smaller blocks has to join
  // the pieces, and must also drop the CR before each LF.
  std::string big(200000, 'a');
  std::string text;
  for (int i = 0; i < 3; ++i)
    text += "{\"t\": " + std::to_string(i) + ", \"s\": \"" + big + "\"}\r\n";
  write_bytes(dir / "a.jsonl", text);
  List got = collect(read_jsons(dir / "a.jsonl"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].as_map().at("s").as_str(), big);
  // The error comes from the call itself, with no record pulled.
  EXPECT_THROW(read_jsons(dir / "missing.jsonl"), FileError);
}

TEST(JsonText, SeparatorsAndAsciiEscapes) {
  struct Case {
    const char* name;
    Value v;
    std::string want;
  };
  // Reals keep a point or an exponent so that they read back as reals: 2.0 must not turn into 2. A
  // character above U+FFFF needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
  // give d83d and lower ten de00.
  const Case cases[] = {
      {"separators", Value(Map{{"t", 1.5}, {"l", Value(List{1, true, Value()})}}),
       "{\"t\": 1.5, \"l\": [1, true, null]}"},
      {"reals keep a point or exponent", Value(List{2.0, 1e-05, 1e16, -0.0}),
       "[2.0, 1e-05, 1e+16, -0.0]"},
      {"Czech letters", Value("Příliš žluťoučký kůň"),
       "\"P\\u0159\\u00edli\\u0161 \\u017elu\\u0165ou\\u010dk\\u00fd k\\u016f\\u0148\""},
      {"above the basic plane", Value("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
      {"controls and quotes", Value("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\""},
      {"empty containers", Value(Map{{"m", Value(Map{})}, {"l", Value(List{})}}),
       "{\"m\": {}, \"l\": []}"},
      {"non-finite reals as null",
       Value(Map{{"x", std::numeric_limits<double>::infinity()},
                 {"y", -std::numeric_limits<double>::infinity()},
                 {"z", std::numeric_limits<double>::quiet_NaN()}}),
       "{\"x\": null, \"y\": null, \"z\": null}"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_text(c.v), c.want) << c.name;
  // 0xC3 opens a two-byte sequence that never gets its second byte. 0xC0 0xAF would spell "/" in
  // two bytes where one is enough, which UTF-8 forbids. Both raise instead of being replaced.
  EXPECT_THROW(json_text(Value("\xC3")), ValueError) << "cut UTF-8 sequence";
  EXPECT_THROW(json_text(Value("\xC0\xAF")), ValueError) << "overlong form";
}

TEST(SaveToJsons, WritesEachRecordAndReplacesTheTargetAtTheEnd) {
  TempDir dir;
  std::string fn = dir / "out.jsonl";
  write_bytes(fn, "old\n");
  // A leftover temporary file must be overwritten, not appended to; otherwise its line would end
  // up in the finished target.
  write_bytes(fn + "_", "stale temporary\n");
  List in{Value(Map{{"t", 1}, {"name", "Žďár"}}), Value(Map{{"t", 2.5}})};
  // Building the stream writes nothing. The files change only while collect pulls, so a caller has
  // to consume the stream to get its records saved.
  RecordStream s = save_to_jsons(fn, RecordStream::from_list(in));
  EXPECT_EQ(read_bytes(fn + "_"), "stale temporary\n") << "nothing happens before the first pull";
  EXPECT_EQ(collect(std::move(s)), in) << "records pass on unchanged";
  EXPECT_EQ(read_bytes(fn), "{\"t\": 1, \"name\": \"\\u017d\\u010f\\u00e1r\"}\n{\"t\": 2.5}\n");
  EXPECT_FALSE(std::filesystem::exists(fn + "_"));
  EXPECT_EQ(collect(read_jsons(fn)), in) << "round trip";
}

TEST(SaveToJsons, EarlyStopLeavesTargetAndTemporaryFileAlone) {
  TempDir dir;
  std::string fn = dir / "out.jsonl";
  write_bytes(fn, "old\n");
  {
    // The stream is destroyed before its input ends, so the final replacement never happens. The
    // one record already pulled stays in the temporary file.
    RecordStream s =
        save_to_jsons(fn, RecordStream::from_list({Value(Map{{"t", 1}}), Value(Map{{"t", 2}})}));
    ASSERT_TRUE(s.next());
  }  // the consumer gives up after one record
  EXPECT_EQ(read_bytes(fn), "old\n");
  EXPECT_EQ(read_bytes(fn + "_"), "{\"t\": 1}\n");

  // An input that fails part-way leaves the target alone too.
  auto failing = RecordStream::from_function([n = 0]() mutable -> std::optional<Value> {
    // The first pull succeeds, so the save fails with a record already taken. Unlike an early
    // stop, a failure removes the temporary file, including the one left by the block above.
    if (n++ == 0) return Value(Map{{"t", 1}});
    throw DecodeError("bad input", "in");
  });
  EXPECT_THROW(drain(save_to_jsons(fn, std::move(failing))), DecodeError);
  EXPECT_EQ(read_bytes(fn), "old\n");
  EXPECT_FALSE(std::filesystem::exists(fn + "_")) << "a failed save leaves no temporary file";
}

// A record nested 100,000 deep used to read fine and overflow the stack when written back.
TEST(ReadJsonsRaw, RecordNestedTooDeepIsADecodeErrorNamingItsLine) {
  // The brackets balance, so the line is valid JSON and only its depth can be the reason for
  // refusing it. The good record before it must still come out.
  std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::istringstream in("{\"t\": 1}\n" + deep + "\n");
  RecordStream s = read_jsons_raw(in, "deep.jsonl");
  EXPECT_TRUE(s.next());
  try {
    s.next();
    ADD_FAILURE() << "no error";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.line(), 2);
    EXPECT_NE(std::string(e.what()).find("nested deeper than 512"), std::string::npos) << e.what();
  }
  // This value is built in memory and never passes the reader's depth check, so the writer needs a
  // limit of its own. 600 wraps around an empty list exceed it.
  Value v(List{});
  for (int i = 0; i < 600; ++i) v = Value(List{std::move(v)});
  EXPECT_THROW(json_text(v), ValueError);
}

TEST(AppendToJsons, AddsOneLinePerCall) {
  TempDir dir;
  std::string fn = dir / "log.jsonl";
  // The first call creates the file and the second adds to it without truncating. A missing parent
  // directory is not created but raises a FileError.
  append_to_jsons(fn, Value(Map{{"t", 1}}));
  append_to_jsons(fn, Value(Map{{"t", 2}, {"k", "é"}}));
  EXPECT_EQ(read_bytes(fn), "{\"t\": 1}\n{\"t\": 2, \"k\": \"\\u00e9\"}\n");
  EXPECT_THROW(append_to_jsons(dir / "no/such/dir.jsonl", Value(Map{})), FileError);
}

// The xz tool compresses; the library must read back what it wrote, in every block size.
TEST(ReadJsonsXz, ReadsWhatTheXzToolWrote) {
  TempDir dir;
  std::string fn = dir / "rec.jsonl";
  std::string text;
  for (int i = 0; i < 50000; ++i) {
    text += "{\"t\": " + std::to_string(i) + ", \"v\": \"Plzeň\"}\n";
  }
  // The last line yields two items, a marker and a record, so 50,001 lines give 50,002 items.
  text += "junk{\"t\": 50000}\n";
  write_bytes(fn, text);
  ASSERT_EQ(std::system(("xz -k -1 '" + fn + "'").c_str()), 0) << "the xz command is needed";
  List got = collect(read_jsons_xz(fn + ".xz"));
  ASSERT_EQ(got.size(), 50002u);
  EXPECT_EQ(json_text(got[49999]), "{\"t\": 49999, \"v\": \"Plze\\u0148\"}");
  EXPECT_EQ(got[50000], Value()) << "damage marker survives compression";
  EXPECT_EQ(got[50001], Value(Map{{"t", 50000}}));
}

TEST(ReadJsonsXz, DamagedOrForeignDataIsADecodeError) {
  TempDir dir;
  std::string fn = dir / "rec.jsonl";
  write_bytes(fn, "{\"t\": 1}\n{\"t\": 2}\n");
  ASSERT_EQ(std::system(("xz -k '" + fn + "'").c_str()), 0);
  std::string xz = read_bytes(fn + ".xz");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = xz;
  // An XOR with a nonzero mask changes the byte whatever its value, so the damage is certain.
  flipped[xz.size() / 2] ^= 0x55;
  // An xz stream ends in a footer of twelve bytes. Cutting ten leaves the compressed data whole
  // but the file incomplete, and that must be reported too.
  const Case cases[] = {
      {"not xz", "{\"t\": 1}\n"},
      {"cut short", xz.substr(0, xz.size() - 10)},
      {"a flipped byte", flipped},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "bad.xz", c.bytes);
    try {
      drain(read_jsons_xz(dir / "bad.xz"));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.file(), dir / "bad.xz") << c.name;
    }
  }
}

// Damage in the middle of an xz file costs the damaged block only: every record decoded
// before it comes out, then the error.
TEST(ReadJsonsXz, DamageMidwayGivesBackWhatCameBefore) {
  TempDir dir;
  const std::string fn = dir / "rec.jsonl.xz";
  std::vector<std::pair<int64_t, int64_t>> blocks;  // compressed end, records up to there
  {
    RecordWriter w(fn);
    for (int64_t i = 0; i < 2000; ++i) {
      w.write(Map{{"t", i}, {"kind", "values"}, {"v", "a line long enough " + std::to_string(i)}});
      // A flush after every 20 records gives 100 entries, the first one noting 20 records. They
      // map a position in the compressed file to the number of records complete by then.
      if (i % 20 == 19) {
        w.flush();
        blocks.emplace_back(w.bytes_written(), i + 1);
      }
    }
    w.close();
  }
  std::string bytes = read_bytes(fn);
  const size_t at = bytes.size() / 2;
  bytes[at] ^= 0x55;
  write_bytes(fn, bytes);
  int64_t intact = 0;
  // An end is the offset just past a block, so a block with end <= at does not contain the changed
  // byte. The last such entry gives the number of records that must survive.
  for (const auto& [end, n] : blocks)
    if (end <= static_cast<int64_t>(at)) intact = n;
  // Guards the test itself: if the damage fell near the start, the final comparison would prove
  // little.
  ASSERT_GT(intact, 900);
  int64_t got = 0;
  RecordStream s = read_jsons_xz(fn);
  try {
    while (auto r = s.next())
      if (r->is_map()) ++got;
  } catch (const DecodeError&) {
  }
  // More than the intact count is allowed, since records of the damaged block may come out before
  // the error is found.
  EXPECT_GE(got, intact);
}

// The block-by-block decoder reads every record as the xz tool decodes the file: the recorder's
// blocks, concatenated streams with stream padding between them, and the xz tool's threaded
// blocks (sizes in their headers). Padding that is not whole groups of four is damage, found
// after every record.
TEST(ReadJsonsXz, ReadsRecordForRecordAsTheXzToolDecodes) {
  TempDir dir;
  const std::string runs = ZEB_TEST_DATA_DIR "/recordings/";
  // ASSERT_EQ leaves the enclosing function with a plain return, so the lambda has to return void.
  auto run = [](const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command << ": the xz command is needed";
  };
  run("xz -dc '" + runs + "batch_a.jsonl.xz' > '" + dir / "a.jsonl" + "'");
  run("xz -dc '" + runs + "batch_b.jsonl.xz' > '" + dir / "b.jsonl" + "'");
  run("xz -c -T2 --block-size=20KiB '" + dir / "a.jsonl" + "' > '" + dir / "threads.xz" + "'");
  const std::string a = read_bytes(runs + "batch_a.jsonl.xz");
  const std::string b = read_bytes(runs + "batch_b.jsonl.xz");
  const std::string a_text = read_bytes(dir / "a.jsonl"), b_text = read_bytes(dir / "b.jsonl");
  struct Case {
    const char* name;
    std::string xz;
    std::string text;  // what the xz tool decodes
    bool damaged;
  };
  // Padding between or after streams must be a multiple of four zero bytes, hence 4 and 8 pass and
  // 3 is damage. That case still expects the full text, since the error may come only after the
  // last record.
  const Case cases[] = {
      {"a recording", a, a_text, false},
      {"another recording", b, b_text, false},
      {"two streams", a + b, a_text + b_text, false},
      {"stream padding", a + std::string(4, '\0') + b + std::string(8, '\0'), a_text + b_text,
       false},
      {"threaded blocks", read_bytes(dir / "threads.xz"), a_text, false},
      {"padding of three bytes", a + std::string(3, '\0'), a_text, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "rec.jsonl.xz", c.xz);
    write_bytes(dir / "rec.jsonl", c.text);
    // The expected records come from the plain reader run on the tool's decoded text, so a
    // difference points to the xz layer.
    const List want = collect(read_jsons(dir / "rec.jsonl"));
    RecordStream s = read_jsons_xz(dir / "rec.jsonl.xz");
    List got;
    bool damaged = false;
    // The list lives outside the try block, so records received before an error are kept and the
    // size check below covers them.
    try {
      while (auto r = s.next()) got.push_back(std::move(*r));
    } catch (const DecodeError&) {
      damaged = true;
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "record " << i << ": " << json_text(got[i]);
    EXPECT_EQ(damaged, c.damaged);
  }
}

// A block larger than the decoder holds back (here one block of 70 MB) is handed out as it
// decodes beyond the bound, and a check that fails at its end is still damage.
TEST(ReadJsonsXz, ABlockBeyondTheHeldSizeStreamsOnAndEndsDamaged) {
  TempDir dir;
  const std::string fn = dir / "big.jsonl.xz";
  // One thread makes xz write a single block. The cut at 70,000,000 bytes falls inside a nine-byte
  // line, which does not matter because this test reads bytes, not records.
  ASSERT_EQ(std::system(("yes '{\"t\": 1}' | head -c 70000000 | xz -1 -T1 > '" + fn + "'").c_str()),
            0);
  std::string bytes = read_bytes(fn);
  // The footer's backward size gives the index's; the block's check ends just before it.
  size_t backward = 0;  // little-endian, in the footer's bytes 4 to 7
  // Goes from the highest byte to the lowest, shifting the earlier ones up, to build the
  // little-endian number.
  for (int i = 3; i >= 0; --i)
    backward = backward << 8 | static_cast<unsigned char>(bytes[bytes.size() - 8 + i]);
  // The stored size counts groups of four bytes, less one: a stored 3 means an index of (3 + 1) *
  // 4 = 16 bytes. Stepping back over the 12-byte footer, the index and one more byte lands on the
  // last byte of the block's check, so the compressed data itself stays intact.
  bytes[bytes.size() - 12 - (backward + 1) * 4 - 1] ^= 0x01;
  write_bytes(fn, bytes);
  std::unique_ptr<ByteSource> xz = xz_source(open_file_source(fn));
  std::vector<char> buf(size_t{1} << 20);
  size_t total = 0;
  try {
    while (size_t got = xz->read(buf.data(), buf.size())) total += got;
    ADD_FAILURE() << "no error";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("damaged xz data"), std::string::npos) << e.what();
  }
  // More bytes than the held size came out before the error, so the block was not kept back until
  // its check.
  EXPECT_GT(total, kMaxHeldXzBlock);
  EXPECT_LE(total, size_t{70000000});
}

// A line without end (70 MB of zeros, a few KB compressed) is refused at the line cap.
TEST(ReadJsonsXz, AnEndlessLineIsRefusedAtTheCap) {
  TempDir dir;
  const std::string fn = dir / "bomb.jsonl.xz";
  ASSERT_EQ(std::system(("head -c 70000000 /dev/zero | xz -1 > '" + fn + "'").c_str()), 0);
  try {
    drain(read_jsons_xz(fn));
    ADD_FAILURE() << "no error";
  } catch (const DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find(":1: a line longer than 64 MB"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zeb

namespace zeb {
namespace {

// The monitor writes values straight to text; it must be exactly what the JSON library writes
// for the same value (numbers in its shortest form, escapes, bytes that are not UTF-8).
TEST(AppendJson, WritesWhatTheLibraryWrites) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // show. 2.5e-324 rounds to the smallest positive double, and 1.7976931348623157e308 is the
  // largest.
  const std::vector<Value> cases = {
      Value(), true, false, 0, -7, int64_t{9007199254740993}, 0.1, -0.0, 1e-5, 1e16, 123.0,
      2.5e-324, 1.7976931348623157e308, 1.0 / 3.0, std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(), std::nan(""), "", "plain text",
      "quote \" backslash \\ slash /", "tab\tnew\nline\r\b\f bell\x07 del\x7f",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "bad \xff\xfe tail \xc3", List{}, Map{},
      List{1, 2.5, "x", List{Value(), Map{{"k", 1}}}},
      Map{{"a", 1}, {"b\xff", List{0.2}}, {"", Map{{"nested", "v\n"}}}}};
  for (const Value& v : cases) {
    // The function appends to the text it is given, so each case starts from an empty string.
    std::string got;
    append_json(got, v);
    // These arguments mean no indentation, non-ASCII text left unescaped, and invalid UTF-8
    // replaced. json_text differs on purpose-relevant points: it escapes non-ASCII characters and
    // raises on invalid UTF-8.
    EXPECT_EQ(got, value_to_json(v).dump(-1, ' ', false,
                                          nlohmann::ordered_json::error_handler_t::replace))
        << v.repr();
  }
}

}  // namespace
}  // namespace zeb
