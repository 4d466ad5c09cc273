/*
 * Checks the Hjson parser from three sides: a conformance corpus on disk, tables of inputs written
 * in the code, and files written to a temporary folder. The corpus list is read while the tests
 * are being registered, and each name in it becomes a parameter of either the accepting or the
 * rejecting suite. Accepted text is compared as an ordered JSON value, so the order of members
 * counts. For rejected text the error message itself is checked, in full or by its leading source
 * name. The remaining tests cover line tracking, nesting depth, number types, repeated keys,
 * strings and file errors.
 */
#include "zeblib/config/hjson.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef ZEB_TEST_DATA_DIR
#error "ZEB_TEST_DATA_DIR must name the tests/data folder"
#endif

namespace zeb {
namespace {

using Json = nlohmann::ordered_json;

const std::string kCorpusDir = std::string(ZEB_TEST_DATA_DIR) + "/hjson/";

// Throws when the file cannot be opened, so a missing corpus file is never parsed as empty text.
// Binary mode hands line ends and byte order marks to the parser as they are stored.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open test data " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The replace handler puts a substitute character for invalid UTF-8. With the default handler
// dump() would throw on such text, and the failure message being built would be lost.
std::string show(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The conformance corpus: every input named in testlist.txt. Names starting with "fail" must
// be rejected; the others must parse to their NAME_result.json, objects in the same member
// order, numbers compared by value. All listed cases are parsing cases and all run; the
// corpus's encoder-output cases (sorted keys, kept comments) were never copied here.
std::string case_name(const std::string& input) { return input.substr(0, input.find("_test.")); }

// rfind with position 0 can match only at the start, so a name with "fail" further in still counts
// as an accepting case.
bool is_fail_case(const std::string& input) { return input.rfind("fail", 0) == 0; }

// Returns one half of testlist.txt, in the list's order. Called once with true and once with
// false, it hands every non-empty line to exactly one of the two suites.
std::vector<std::string> corpus_inputs(bool fail_cases) {
  std::vector<std::string> names;
  std::istringstream list(read_bytes(kCorpusDir + "testlist.txt"));
  for (std::string line; std::getline(list, line);) {
    // getline removes only the '\n'. In a list with CRLF line ends the '\r' would stay on the name
    // and the path built from it would match no file.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && is_fail_case(line) == fail_cases) names.push_back(line);
  }
  return names;
}

// gtest needs the names within a suite to be unique. Two inputs that differ only after "_test.",
// such as x_test.hjson and x_test.json, would both become "x" and clash.
std::string param_name(const ::testing::TestParamInfo<std::string>& info) {
  return case_name(info.param);
}

// The expected value; pass5's top-level result file rounds its 59-digit numbers to 15 digits,
// so its exact counterpart is used.
std::string result_path(const std::string& name) {
  if (name == "pass5") return kCorpusDir + "charconv/pass5_result.json";
  return kCorpusDir + name + "_result.json";
}

class HjsonCorpusPass : public ::testing::TestWithParam<std::string> {};
class HjsonCorpusFail : public ::testing::TestWithParam<std::string> {};

TEST_P(HjsonCorpusPass, ParsesToResult) {
  const std::string input = GetParam();
  // The expected value comes from the JSON library's own parser, so parse_hjson is not measured
  // against itself.
  const Json expected = Json::parse(read_bytes(result_path(case_name(input))));
  Json got;
  ASSERT_NO_THROW(got = parse_hjson(read_bytes(kCorpusDir + input), input)) << input;
  // ordered_json compares objects member by member in sequence, so {a, b} differs from {b, a},
  // while the numbers 1 and 1.0 are equal.
  EXPECT_EQ(got, expected) << input << " gave\n" << show(got) << "\nexpected\n" << show(expected);
}

// NAME_result.hjson is the corpus's encoder output for the same value (quoteless strings,
// multiline strings, braces on their own lines): more valid input with a known value.
TEST_P(HjsonCorpusPass, ReadsEncodedResult) {
  const std::string name = case_name(GetParam());
  const std::string path = kCorpusDir + name + "_result.hjson";
  // The path is built here and not by result_path(), so pass5 too is compared with its rounded
  // top-level file, the JSON counterpart of the .hjson file read here.
  const Json expected = Json::parse(read_bytes(kCorpusDir + name + "_result.json"));
  Json got;
  ASSERT_NO_THROW(got = parse_hjson_file(path)) << path;
  EXPECT_EQ(got, expected) << path << " gave\n" << show(got);
}

// Only an HjsonError counts as a rejection. Any other exception, such as the one read_bytes()
// throws for a missing file, leaves the test body and gtest reports it as a failure.
TEST_P(HjsonCorpusFail, IsRejected) {
  const std::string input = GetParam();
  try {
    const Json value = parse_hjson(read_bytes(kCorpusDir + input), input);
    ADD_FAILURE() << input << " was accepted as " << show(value);
  } catch (const HjsonError& e) {
    // The message must begin with the source name passed to parse_hjson, followed by a colon.
    EXPECT_EQ(std::string(e.what()).rfind(input + ":", 0), 0u) << e.what();
  }
}

// corpus_inputs() runs during test registration, before any test body, so testlist.txt must be
// readable even to list the tests.
INSTANTIATE_TEST_SUITE_P(Conformance, HjsonCorpusPass, ::testing::ValuesIn(corpus_inputs(false)),
                         param_name);
INSTANTIATE_TEST_SUITE_P(Conformance, HjsonCorpusFail, ::testing::ValuesIn(corpus_inputs(true)),
                         param_name);

struct BadInput {
  std::string name;
  std::string text;
  std::string message;
};

TEST(HjsonErrors, NameSourceLineColumnAndWhatWasExpected) {
  // Lines and columns start at 1, and columns count characters: in "  ключ x" the x is at column
  // 8, although the key takes 8 bytes. In the last case the braceless root is level 1, so the
  // 512th "{b:" opens level 513; with three characters each it starts at 511 * 3 + 1 = 1534.
  const std::vector<BadInput> cases = {
      {"missing colon", "{\n  sink Conveyer9\n}\n",
       "structure.hjson:2:8: expected ':' after key 'sink'"},
      {"space in key", "{\n  wrong name: 0\n}\n",
       "structure.hjson:2:9: expected ':' after key 'wrong'"},
      {"column counts characters", "{\n  ключ x\n}\n",
       "structure.hjson:2:8: expected ':' after key 'ключ'"},
      {"unclosed object", "{\n  a: 1\n",
       "structure.hjson:3:1: end of input inside the object opened at 1:1 (missing '}')"},
      {"node's brace left out", "A: {\n  _type: Silo\n  sink: B\nB: {_type: \"Final\"}\n",
       "structure.hjson:4:1: the object of 'A' opened at 1:4 is not closed (missing '}'): 'B' "
       "stands as far left as 'A', a '}' belongs before it"},
      {"unclosed object of a key", "{\n  a: {\n    b: 1\n",
       "structure.hjson:4:1: end of input inside the object of 'a' opened at 2:6 (missing '}')"},
      {"unclosed array", "a: [\n  1\n  2\n",
       "structure.hjson:4:1: end of input inside the array opened at 1:4 (missing ']')"},
      {"bracket taken by a quoteless string", "{\n  Sand1: {_type: Silo, sink: Bin1}\n}\n",
       "structure.hjson:4:1: end of input inside the object opened at 1:1 (missing '}'); the "
       "quoteless string at 2:18 runs to the end of its line, closing brackets included (quote "
       "it)"},
      {"brace after braceless root", "a: 1\n}\n", "structure.hjson:2:1: expected a key, found '}'"},
      {"punctuator as key", "{\n  [x]: 1\n}\n",
       "structure.hjson:2:3: expected a key or '}', found '['"},
      {"punctuator as value", "{\n  ql: ]\n}\n",
       "structure.hjson:2:7: expected a value for key 'ql', found ']'"},
      {"value missing at end", "{\n  a:",
       "structure.hjson:2:5: expected a value for key 'a', "
       "found end of input"},
      {"double comma", "[1,,2]", "structure.hjson:1:4: expected a value or ']', found ','"},
      {"extra close", "[1]]", "structure.hjson:1:4: expected end of input, found ']'"},
      {"line break in string", "{\n  name: \"abc\n}\n",
       "structure.hjson:2:13: line break inside a quoted string (use ''' for multiline text)"},
      {"unterminated string", "{ a: \"abc",
       "structure.hjson:1:6: unterminated string (missing closing quote)"},
      {"invalid escape", "[\"a\\qb\"]",
       "structure.hjson:1:4: invalid escape in string: '\\' followed by 'q'"},
      {"short unicode escape", "[\"\\u12G4\"]",
       "structure.hjson:1:3: invalid \\u escape (expected 4 hex digits)"},
      {"lone high surrogate", "[\"\\ud800x\"]",
       "structure.hjson:1:3: unpaired surrogate in \\u escape (high half without a low half)"},
      {"lone low surrogate", "[\"\\udc00\"]",
       "structure.hjson:1:3: unpaired surrogate in \\u escape (low half without a high half)"},
      {"unterminated multiline string", "a: '''\n  text\n",
       "structure.hjson:1:4: unterminated multiline string (missing closing ''')"},
      {"unterminated comment", "a: 1\n/* note\nb: 2\n",
       "structure.hjson:2:1: unterminated comment (missing '*/')"},
      {"invalid UTF-8", "a: \xFF\n", "structure.hjson:1:4: invalid UTF-8 (byte 0xFF)"},
      {"UTF-16 surrogate encoded in UTF-8", "a: \xED\xA0\x80\n",
       "structure.hjson:1:4: invalid UTF-8 (byte 0xED)"},
      {"too deep", std::string(600, '['), "structure.hjson:1:513: nesting deeper than 512 levels"},
      {"too deep in objects", "a:\n" + repeat("{b:", 600),
       "structure.hjson:2:1534: nesting deeper than 512 levels"},
  };
  // Both checks are non-fatal, so one wrong message does not hide the cases after it.
  for (const BadInput& c : cases) {
    try {
      const Json value = parse_hjson(c.text, "structure.hjson");
      ADD_FAILURE() << c.name << ": accepted as " << show(value);
    } catch (const HjsonError& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(HjsonLines, EveryValueStartKeyedByItsPointer) {
  HjsonLines lines;
  parse_hjson("{\n  name: x\n  steps: [\n    {wait: 1}\n\n    {\"a/b\": 2}\n  ]\n}\n", "s",
              &lines);
  EXPECT_EQ(lines.at(""), 1);
  EXPECT_EQ(lines.at("/name"), 2);
  EXPECT_EQ(lines.at("/steps"), 3);
  EXPECT_EQ(lines.at("/steps/0"), 4);
  EXPECT_EQ(lines.at("/steps/0/wait"), 4);
  EXPECT_EQ(lines.at("/steps/1/a~1b"), 6);
  // A root without braces is read twice when it is a single value; lines stay right.
  HjsonLines braceless;
  parse_hjson("a: 1\nb: [\n 2\n]\n", "s", &braceless);
  EXPECT_EQ(braceless.at("/b/0"), 3);
}

// Only containers count as levels: the 1 inside kHjsonMaxDepth brackets adds none. One more
// bracket is what the "too deep" error case covers.
TEST(HjsonNesting, AcceptsTheDeepestAllowedLevel) {
  const int depth = kHjsonMaxDepth;
  const Json value =
      parse_hjson(std::string(depth, '[') + "1" + std::string(depth, ']'), "deep.hjson");
  const Json* inner = &value;
  for (int i = 0; i < depth; ++i) {
    // Fatal, because the next step takes element 0, which must exist before the pointer can go a
    // level deeper.
    ASSERT_TRUE(inner->is_array() && inner->size() == 1) << "level " << i;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(*inner, 1);
}

// The type stands beside the value because the JSON library's equality ignores the kind of number:
// 2 and 2.0 compare equal.
struct NumberCase {
  std::string text;
  Json expected;
  Json::value_t type;
};

TEST(HjsonNumbers, IntegersStayExactAndRealsAreDouble) {
  using T = Json::value_t;
  // The integer cases sit on the edges of the ranges: 2^63 - 1 is still signed, 2^63 becomes
  // unsigned, and 2^64 and -2^63 - 1 fall back to double. A real too small for a double becomes
  // zero and stays a number.
  const std::vector<NumberCase> cases = {
      {"42", 42, T::number_integer},
      {"-0", 0, T::number_integer},
      {"9223372036854775807", INT64_MAX, T::number_integer},
      {"-9223372036854775808", INT64_MIN, T::number_integer},
      {"9223372036854775808", 9223372036854775808ULL, T::number_unsigned},
      {"18446744073709551616", 18446744073709551616.0, T::number_float},
      {"-9223372036854775809", -9223372036854775809.0, T::number_float},
      {"1.5", 1.5, T::number_float},
      {"2.0", 2.0, T::number_float},
      {"17.01e2", 1701.0, T::number_float},
      {"1E-3", 0.001, T::number_float},
      {"1.", 1.0, T::number_float},
      {"1e-400", 0.0, T::number_float},
      {"-1e-400", -0.0, T::number_float},
      // A real beyond the double range is not a number: it reads as text.
      {"1e400", "1e400", T::string},
      {"012", "012", T::string},
      {"-", "-", T::string},
      {"+1", "+1", T::string},
      {"0x14", "0x14", T::string},
      {"1e+", "1e+", T::string},
  };
  for (const NumberCase& c : cases) {
    const Json doc = parse_hjson("v: " + c.text + "\n", "numbers.hjson");
    const Json& got = doc.at("v");
    EXPECT_EQ(got.type(), c.type) << c.text << " gave " << got.dump();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Member order is part of the comparison, so {"b": 2, "a": 3} would fail the first check even
// though its values are right.
TEST(HjsonObjects, RepeatedKeyKeepsFirstPositionAndLastValue) {
  EXPECT_EQ(parse_hjson("{a: 1, b: 2, a: 3}", "dup.hjson"), Json::parse(R"({"a": 3, "b": 2})"));

  // Large objects take another path to find repeated keys.
  std::string text;
  Json expected = Json::object();
  for (int i = 0; i < 100; ++i) {
    text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    expected["k" + std::to_string(i)] = i;
  }
  // The text now has 102 entries for 100 keys. Assigning to an existing key in `expected` changes
  // it in place, so k5 stays sixth and k0 first.
  text += "k5: again\nk0: first\n";
  expected["k5"] = "again";
  expected["k0"] = "first";
  EXPECT_EQ(parse_hjson(text, "dup.hjson"), expected);
}

// The opening ''' is indented by four spaces, and up to that many are removed from each line:
// "second" with six keeps two, "third" with three loses them all. The line break before the
// closing ''' is not part of the text.
TEST(HjsonStrings, EscapesAndMultilineIndentation) {
  const Json doc = parse_hjson(
      "{\n"
      "  pair: \"\\ud83d\\ude00\"\n"
      "  nul: \"a\\u0000b\"\n"
      "  text:\n"
      "    '''\n"
      "    first\n"
      "      second\n"
      "   third\n"
      "    '''\n"
      "  after: '''one''' \n"
      "}\n",
      "strings.hjson");
  EXPECT_EQ(doc.at("pair"), "\xF0\x9F\x98\x80");
  // The length 3 is given because a plain literal would end at the NUL and compare only "a".
  EXPECT_EQ(doc.at("nul").get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ(doc.at("text"), "first\n  second\nthird");
  EXPECT_EQ(doc.at("after"), "one");
}

TEST(HjsonText, SkipsByteOrderMark) {
  EXPECT_EQ(parse_hjson("\xEF\xBB\xBF{a: 1}", "bom.hjson"), Json::parse(R"({"a": 1})"));
}

// gtest builds a new fixture for each test, so the folder is created and removed around every one.
class HjsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder,
    // which TearDown deletes whole.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("hjson_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Returns a text in either case, so a file that is wrongly accepted shows up as a mismatch with
  // "no error".
  std::string error_of(const std::string& path) {
    try {
      parse_hjson_file(path);
    } catch (const HjsonError& e) {
      return e.what();
    }
    return "no error";
  }

  std::filesystem::path dir_;
};

TEST_F(HjsonFile, ReadsUtf8Document) {
  // Old Mac line ends (a lone CR) end lines too.
  const std::string path =
      write("structure.hjson",
            "Sand1: {\r\n  _type: Silo\r\n  ø: 1\r  note:\r    '''\r    a\r    b\r    '''\r}\r\n");
  // Line breaks inside the multiline string come out as "\n", whatever ended them in the file.
  EXPECT_EQ(parse_hjson_file(path),
            Json::parse(R"({"Sand1": {"_type": "Silo", "ø": 1, "note": "a\nb"}})"));
}

TEST_F(HjsonFile, ErrorsNameThePath) {
  const std::string bad = write("bad.hjson", "{\n  a 1\n}\n");
  EXPECT_EQ(error_of(bad), bad + ":2:5: expected ':' after key 'a'");
  const std::string missing = (dir_ / "missing.hjson").string();
  // The last part of these two messages is the system's own error text. A folder gets a different
  // one because on Linux it can be opened for reading, and only the read fails.
  EXPECT_EQ(error_of(missing), missing + ": cannot open file: No such file or directory");
  EXPECT_EQ(error_of(dir_.string()), dir_.string() + ": cannot read file: Is a directory");
}

}  // namespace
}  // namespace zeb
