/*
 * Checks how text typed as an override becomes a Value. Text that reads as a literal takes that
 * literal's kind, and text that does not is kept as a string with its backslash escapes applied.
 * Parsing fails only where the text is neither, and an optional string then receives the reason
 * and a position counted from 1. Tables of inputs go through parse_override_value, and the nesting
 * limit is also checked on parse_literal directly, because there the fallback to plain text would
 * hide a refusal.
 */
#include "zebsimulator/monitor/literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zeb {
namespace {

// Kind and value must both match: 1 and 1.0 and True are different overrides.
void expect_same(const Value& got, const Value& want, const std::string& text) {
  // Comparing the values with == would not be enough, since a Value of True equals a Value of 1;
  // kind and printed form tell them apart.
  EXPECT_EQ(got.kind(), want.kind()) << text << " gave " << got.repr();
  EXPECT_EQ(got.repr(), want.repr()) << text;
}

// Near misses matter as much as hits: 00 is the number 0 but 01 stays text, and an integer too
// large for 64 bits becomes a real. A set drops its repeats and becomes a list, while a repeated
// map key keeps the last value.
TEST(OverrideValue, ReadsLiteralsAndBareText) {
  struct {
    std::string text;
    Value want;
  } cases[] = {
      // numbers
      {"1", 1},
      {"0", 0},
      {"00", 0},
      {"-7", -7},
      {"- 7", -7},
      {"0.5", 0.5},
      {".5", 0.5},
      {"1.", 1.0},
      {"-2.5", -2.5},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      {"99999999999999999999", 1e20},
      {"  42", 42},
      {"42 ", 42},
      // words
      {"True", true},
      {"False", false},
      {"None", Value()},
      // quoted strings and their escapes
      {"'7'", "7"},
      {"\"abc\"", "abc"},
      {"''", ""},
      {"'a\\'b'", "a'b"},
      {"'tab\\there'", "tab\there"},
      {"'\\x41\\101\\u00e9\\U0001F600'", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {"'back\\slash'", "back\\slash"},
      {"'a' \"b\"", "ab"},
      // containers
      {"[]", List{}},
      {"[1, 'a', None]", List{1, "a", Value()}},
      {"[1,]", List{1}},
      {"(1, 2)", List{1, 2}},
      {"(1,)", List{1}},
      {"()", List{}},
      {"(3)", 3},
      {"{}", Map{}},
      {"{'a': 1, 'b': [True]}", Map{{"a", 1}, {"b", List{true}}}},
      {"{1: 'x'}", Map{{"1", "x"}}},
      {"{'a': 1, 'a': 2}", Map{{"a", 2}}},
      {"{1, 2, 1}", List{1, 2}},
      {"[[1, [2]], {'k': (3, 4)}]", List{List{1, List{2}}, Map{{"k", List{3, 4}}}}},
      // anything else is the text itself, escapes applied
      {"abc", "abc"},
      {"true", "true"},
      {"", ""},
      {"+1", "+1"},
      {"--1", "--1"},
      {"-True", "-True"},
      {"0x10", "0x10"},
      {"01", "01"},
      {"1_000", "1_000"},
      {"1e", "1e"},
      {"1.2.3", "1.2.3"},
      {"inf", "inf"},
      {"hello world", "hello world"},
      {"a\\tb", "a\tb"},
      {"a\\\"b", "a\"b"},
      {"'unterminated", "'unterminated"},
      {"[1, 2", "[1, 2"},
      {"{[1]: 2}", "{[1]: 2}"},
      {"{1, [2]}", "{1, [2]}"},
      {"\xc5\xbe\xc3\xa1k", "\xc5\xbe\xc3\xa1k"},
  };
  for (const auto& c : cases) {
    std::optional<Value> got = parse_override_value(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    expect_same(*got, c.want, c.text);
  }
}

TEST(OverrideValue, RealsKeepTheirSpecialValues) {
  // A real too large for a double becomes infinity instead of falling back to text.
  EXPECT_TRUE(std::isinf(parse_override_value("1e400")->as_real()));
  // Negative zero compares equal to 0.0, so the sign bit needs a check of its own.
  EXPECT_EQ(parse_override_value("-0.0")->as_real(), 0.0);
  EXPECT_TRUE(std::signbit(parse_override_value("-0.0")->as_real()));
}

TEST(OverrideValue, TextThatIsNeitherLiteralNorStringBodyFails) {
  for (std::string text : std::vector<std::string>{
           "x\"y", "\"", "abc\\", "a\nb", "a\rb", std::string("a\0b", 3), "'\\x4'", "\\xZZ",
           "\\u12", "\\ud800", "\\U00110000", "\\N{DEGREE SIGN}", "[\"]"})
    EXPECT_FALSE(parse_override_value(text).has_value()) << text;
}

TEST(OverrideValue, RejectionSaysWhatIsWrongAndWhere) {
  struct {
    std::string text, reason;
  } cases[] = {
      {"x\"y",
       "a double quote outside quotes (escape it as \\\" or quote the text) at character 2"},
      {"a\nb", "a line break at character 2"},
      {std::string("ab\0", 3), "a NUL character at character 3"},
      {"abc\\", "a lone backslash at the end of the text at character 4"},
      {"\\u12", "a backslash escape that cannot be read at character 1"},
  };
  // Positions count from 1: in x"y the quote has index 1 and is reported as character 2.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(parse_override_value(c.text, &reason).has_value()) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
  // A successful parse must leave the caller's reason string alone.
  std::string untouched = "kept";
  EXPECT_TRUE(parse_override_value("abc", &untouched).has_value());
  EXPECT_EQ(untouched, "kept");
}

TEST(OverrideValue, DeepNestingIsTextNotARecursionHazard) {
  // Nesting of exactly kMaxLiteralDepth still parses, so the limit is inclusive. At 5000 levels
  // the literal is refused, and the override becomes the bracket text itself.
  std::string deep(kMaxLiteralDepth, '[');
  deep += std::string(kMaxLiteralDepth, ']');
  EXPECT_TRUE(parse_literal(deep).has_value());
  std::string deeper(5000, '[');
  deeper += std::string(5000, ']');
  EXPECT_FALSE(parse_literal(deeper).has_value());
  expect_same(*parse_override_value(deeper), Value(deeper), "5000 brackets");
}

}  // namespace
}  // namespace zeb
