/*
 * Checks how an INI configuration in Windows-1250 is read, queried, edited in memory and written
 * back. Most tests are tables: parse() turns a short file text into a parser, and the results of
 * its lookups are compared with the row. Escaped bytes such as \xe1 stand for the encoded side,
 * plain literals for the decoded text that the parser hands out. error_kind() reduces a raised
 * exception to a word so that a table can hold it, and written() captures the encoded output. The
 * last test reads real plant files, so it needs the test data directory.
 */
#include "zeblib/config/zebconfigparser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zeb {
namespace {

// Reads Windows-1250 bytes as if they came from the file "test.ini".
ZebConfigParser parse(std::string_view bytes) {
  ZebConfigParser ini;
  ini.read_string(bytes, "test.ini");
  return ini;
}

// Returns the encoded bytes, not the decoded text held in memory. An error raised by write()
// passes through to the caller, which the encoding test relies on.
std::string written(const ZebConfigParser& ini) {
  std::ostringstream out;
  ini.write(out);
  return out.str();
}

// The kind of error a call raised, "" when it raised none.
std::string error_kind(const std::function<void()>& call) {
  // An exception of a type not listed here leaves the function and fails the calling test, so it
  // can't be mistaken for success.
  try {
    call();
  } catch (const MissingSectionError&) {
    return "missing section";
  } catch (const MissingKeyError&) {
    return "missing key";
  } catch (const BadValueError&) {
    return "bad value";
  } catch (const MalformedFileError&) {
    return "malformed file";
  }
  return "";
}

TEST(ZebConfigParser, TypedLookupsConvertOrFallBack) {
  struct Case {
    std::string value;
    std::optional<int64_t> as_int;  // nullopt: bad value
    std::optional<double> as_real;
  };
  // A whole number must be written without a point: "2.0" is bad for getint though its value is
  // whole. Remarks after a value belong to the value and spoil it. 9223372036854775807 is the
  // largest int64_t, so one more is a bad whole number but still a real. A real too large gives
  // HUGE_VAL and one too small gives zero; -0.0 equals 0.0 here, so the sign is not checked.
  const std::vector<Case> cases = {
      {"2", 2, 2.0},
      {"2.0", std::nullopt, 2.0},
      {"-7", -7, -7.0},
      {"+3", 3, 3.0},
      {"007", 7, 7.0},
      {"x", std::nullopt, std::nullopt},
      {"255", 255, 255.0},
      {"", std::nullopt, std::nullopt},
      {"12 ; remark", std::nullopt, std::nullopt},
      {"12 # remark", std::nullopt, std::nullopt},
      {"2,5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, 1000.0},
      {".5", std::nullopt, 0.5},
      {"5.", std::nullopt, 5.0},
      {"-2.5E-1", std::nullopt, -0.25},
      {"1e", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"- 1", std::nullopt, std::nullopt},
      {"inf", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808.0},
      {"1e999", std::nullopt, HUGE_VAL},
      {"-1e-999", std::nullopt, -0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value '" + c.value + "'");
    const ZebConfigParser ini = parse("[S]\nk = " + c.value + "\n");
    // A nullopt fallback turns a bad value into nullopt instead of an error.
    EXPECT_EQ(ini.getint("S", "k", std::nullopt), c.as_int);
    // The fallback also covers a key that exists but doesn't convert: "x" gives 0, while "007"
    // gives its own 7.
    EXPECT_EQ(ini.getint("S", "k", 0), c.as_int.value_or(0));
    EXPECT_EQ(ini.getfloat("S", "k", std::nullopt), c.as_real);
    if (c.as_int) {
      EXPECT_EQ(ini.getint("S", "k"), *c.as_int);
    } else {
      EXPECT_EQ(error_kind([&] { ini.getint("S", "k"); }), "bad value");
    }
    if (!c.as_real) {
      EXPECT_EQ(error_kind([&] { ini.getfloat("S", "k"); }), "bad value");
    }
    // Typed lookups leave the stored text alone, so "+3" is still "+3" and not "3".
    EXPECT_EQ(ini.get("S", "k"), c.value);
  }
}

TEST(ZebConfigParser, MissingSectionAndKeyRaiseOrFallBack) {
  const ZebConfigParser ini = parse("[S]\nk=1\n");
  struct Case {
    std::string section, key, error;
  };
  // Section and key names are case-sensitive, hence [s] and K count as missing. The section is
  // looked up first: T/k reports the section although k exists in S.
  for (const Case& c : std::vector<Case>{{"T", "k", "missing section"},
                                         {"S", "j", "missing key"},
                                         {"s", "k", "missing section"},
                                         {"S", "K", "missing key"}}) {
    SCOPED_TRACE(c.section + "/" + c.key);
    EXPECT_EQ(error_kind([&] { ini.get(c.section, c.key); }), c.error);
    EXPECT_EQ(error_kind([&] { ini.getint(c.section, c.key); }), c.error);
    EXPECT_EQ(error_kind([&] { ini.getfloat(c.section, c.key); }), c.error);
    // With a fallback, a missing section and a missing key behave alike, and no error is raised.
    EXPECT_EQ(ini.get(c.section, c.key, std::nullopt), std::nullopt);
    EXPECT_EQ(ini.getint(c.section, c.key, std::nullopt), std::nullopt);
    EXPECT_EQ(ini.getfloat(c.section, c.key, std::nullopt), std::nullopt);
    EXPECT_EQ(ini.get(c.section, c.key, "fb"), "fb");
    EXPECT_EQ(ini.getint(c.section, c.key, -1), -1);
    EXPECT_EQ(ini.getfloat(c.section, c.key, 0.5), 0.5);
  }
}

TEST(ZebConfigParser, ErrorsNameFileSectionAndKey) {
  const ZebConfigParser ini = parse("[BinaryInput_Signals]\nI_PC=2.0\n");
  try {
    ini.getint("BinaryInput_Signals", "I_PC");
    // Reached only when the lookup raised nothing; FAIL() also leaves the test at once.
    FAIL();
  } catch (const BadValueError& e) {
    // The message quotes the stored text '2.0', so the reader can find it in the file as written.
    EXPECT_STREQ(e.what(), "test.ini: [BinaryInput_Signals] I_PC = '2.0' is not a whole number");
    EXPECT_EQ(e.file(), "test.ini");
    EXPECT_EQ(e.section(), "BinaryInput_Signals");
    EXPECT_EQ(e.key(), "I_PC");
  }
  try {
    ini.get("BinaryInput_Signals", "i_pc");
    FAIL();
  } catch (const MissingKeyError& e) {
    // The key appears in the case that was asked for, not that of the similar I_PC in the file.
    EXPECT_STREQ(e.what(), "test.ini: section [BinaryInput_Signals] has no key 'i_pc'");
  }
  try {
    ini.getint("Structure", "Mixers");
    FAIL();
  } catch (const MissingSectionError& e) {
    EXPECT_STREQ(e.what(), "test.ini: no section [Structure] (looking up key 'Mixers')");
  }
}

TEST(ZebConfigParser, LineFormat) {
  struct Case {
    std::string name, text, section, key, value;
  };
  // The first '=' or ':' in a line splits key from value, so "key=a:b" gives "a:b". A line
  // indented deeper than its key continues the value: under "  key=v", the line "    w=2" makes it
  // "v\nw=2", while an equal indent starts a new key. Blank lines count only when more of the
  // value follows, and comment lines inside a value vanish. A header name runs to the last ']' and
  // keeps its blanks.
  const std::vector<Case> cases = {
      {"blanks around =", "[S]\nkey = v a l \n", "S", "key", "v a l"},
      {"no blanks", "[S]\nkey=v\n", "S", "key", "v"},
      {"colon", "[S]\nkey : v\n", "S", "key", "v"},
      {"first = wins", "[S]\nkey=a:b\n", "S", "key", "a:b"},
      {"first : wins", "[S]\nkey:a=b\n", "S", "key", "a=b"},
      {"inner blanks in key", "[S]\nthe key = v\n", "S", "the key", "v"},
      {"empty value", "[S]\nkey=\n", "S", "key", ""},
      {"no inline comments", "[S]\nkey=5 ; remark\n", "S", "key", "5 ; remark"},
      {"comment lines", "# a\n[S]\n  ; b\nkey=v\n# c\n", "S", "key", "v"},
      {"comment inside value", "[S]\nkey=a\n; c\n  b\n", "S", "key", "a\nb"},
      {"continuation", "[S]\nkey=a\n  b\n\tc\nnext=1\n", "S", "key", "a\nb\nc"},
      {"blank lines kept inside", "[S]\nkey=a\n\n  \n  b\n", "S", "key", "a\n\n\nb"},
      {"trailing blank lines dropped", "[S]\nkey=a\n  b\n\n\n", "S", "key", "a\nb"},
      {"trailing blank lines before next key", "[S]\nkey=a\n\nnext=1\n", "S", "key", "a"},
      {"empty first line", "[S]\nkey=\n  a\n", "S", "key", "\na"},
      {"indented key after header", "[S]\n  key=v\n", "S", "key", "v"},
      {"same indent is a new key", "[S]\n  a=1\n  key=v\n", "S", "key", "v"},
      {"deeper than key continues", "[S]\n  key=v\n    w=2\n", "S", "key", "v\nw=2"},
      {"CR LF", "[S]\r\nkey=a\r\n  b\r\n", "S", "key", "a\nb"},
      {"CR", "[S]\rkey=a\r  b\r", "S", "key", "a\nb"},
      {"no final line end", "[S]\nkey=v", "S", "key", "v"},
      {"text after header", "[S] ; old\nkey=v\n", "S", "key", "v"},
      {"name up to last ]", "[a]b] x\nkey=v\n", "a]b", "key", "v"},
      {"name taken exactly", "[ Aggregate Bin ]\nkey=v\n", " Aggregate Bin ", "key", "v"},
      {"second section", "[S]\nkey=v\n[T]\nkey=w\n", "T", "key", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZebConfigParser ini = parse(c.text);
    // The nullopt fallback makes a failed lookup show up as a mismatch of this row; an exception
    // would end the loop and hide the later rows.
    EXPECT_EQ(ini.get(c.section, c.key, std::nullopt), c.value);
  }
}

// A hex escape runs on as long as hex digits follow. The letters after the escapes here, such as
// h, z and r, are not hex digits; a following a to f would have to go into a separate literal.
TEST(ZebConfigParser, DecodesWindows1250) {
  // "[Váhy]\nnázev=Žďár\n" in Windows-1250.
  const ZebConfigParser ini = parse("[V\xe1hy]\nn\xe1zev=\x8e\xef\xe1r\n");
  EXPECT_EQ(ini.get("Váhy", "název"), "Žďár");
}

TEST(ZebConfigParser, BadFilesAreRejectedWithEveryBadLine) {
  struct Case {
    std::string name, text, message;
    std::vector<int> lines;
  };
  // Lines without a delimiter or key are gathered into one message, so a user sees them together.
  // "[]" has no name and is treated as such a line, not as a header. Undefined bytes are refused
  // even inside a comment, and their line numbers count CR, LF and CR LF each as one line end.
  const std::vector<Case> cases = {
      {"before first header",
       "; c\nkey=v\n[S]\n",
       "test.ini: line 2: 'key=v' stands before the first [section] header",
       {2}},
      {"duplicate section",
       "[S]\na=1\n[T]\n[S]\n",
       "test.ini: line 4: section [S] appears twice (first at line 1)",
       {1, 4}},
      {"duplicate key",
       "[S]\na=1\nb=2\na = 3\n",
       "test.ini: line 4: key 'a' appears twice in section [S] (first at line 2)",
       {2, 4}},
      {"keys differing in case are distinct", "[S]\na=1\nA=2\n[s]\n", "", {}},
      {"lines without delimiter and empty keys",
       "[S]\nok=1\njunk\n  = 5\n[T]\n:x\nfine=2\n[]\n",
       "test.ini: lines that are neither a [section] header, a key line nor a comment: "
       "line 3: 'junk' has no '=' or ':'; line 4: '= 5' has no key; line 6: ':x' has no key; "
       "line 8: '[]' has no '=' or ':'",
       {3, 4, 6, 8}},
      {"undefined byte 0x81",
       "[S]\nk=a\n\x81\n",
       "test.ini: line 3: byte 0x81 is not a character of encoding cp1250",
       {3}},
      {"undefined byte 0x83",
       "[S]\r\nk=\x83",
       "test.ini: line 2: byte 0x83 is not a character of encoding cp1250",
       {2}},
      {"undefined byte 0x88",
       "[S]\rk=\x88",
       "test.ini: line 2: byte 0x88 is not a character of encoding cp1250",
       {2}},
      {"undefined byte 0x90",
       "\x90",
       "test.ini: line 1: byte 0x90 is not a character of encoding cp1250",
       {1}},
      {"undefined byte 0x98",
       "; \x98\n",
       "test.ini: line 1: byte 0x98 is not a character of encoding cp1250",
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZebConfigParser ini;
    // Loads something first, so that the check in the handler can tell an untouched configuration
    // from an emptied or half-filled one.
    ini.read_string("[Old]\nkept=1\n", "old.ini");
    try {
      ini.read_string(c.text, "test.ini");
      // Reached when nothing was raised, which is right only for the row that expects no message.
      // If that row does raise, the comparison in the handler fails instead.
      EXPECT_EQ(c.message, "") << "read succeeded";
    } catch (const MalformedFileError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.lines(), c.lines);
      EXPECT_EQ(e.file(), "test.ini");
      // A failed read leaves the configuration as it was.
      EXPECT_EQ(ini.sections(), std::vector<std::string>{"Old"});
    }
  }
}

TEST(ZebConfigParser, MissingFileGivesEmptyConfiguration) {
  // Opening a missing file raises nothing. The parser remembers the failure and adds it to the
  // message of a later failed lookup, where it explains why the section is absent.
  const ZebConfigParser ini("/nonexistent/dir/base.ini");
  EXPECT_TRUE(ini.sections().empty());
  EXPECT_EQ(ini.get("Structure", "Mixers", "fb"), "fb");
  EXPECT_EQ(ini.getint("Structure", "Mixers", std::nullopt), std::nullopt);
  try {
    ini.getint("Structure", "Mixers");
    FAIL();
  } catch (const MissingSectionError& e) {
    EXPECT_STREQ(e.what(),
                 "/nonexistent/dir/base.ini: no section [Structure] (looking up key 'Mixers'); "
                 "the file could not be opened");
  }
  EXPECT_TRUE(ZebConfigParser().sections().empty());
}

TEST(ZebConfigParser, SetStoresTextForms) {
  struct Case {
    std::string name;
    // Takes the parser as an argument so that each row can call set() with a different argument
    // type.
    std::function<void(ZebConfigParser&)> set;
    std::string text;
  };
  // Booleans are stored as 1 and 0, null as empty text. A whole real keeps its ".0", so 2.0 is
  // stored as "2.0" and getint would refuse it later. The text row also guards overload choice: a
  // string literal converts to bool more readily than to std::string, and would then end up as
  // "1". A Value is stored by the kind it holds.
  const std::vector<Case> cases = {
      {"true", [](auto& ini) { ini.set("S", "k", true); }, "1"},
      {"false", [](auto& ini) { ini.set("S", "k", false); }, "0"},
      {"null", [](auto& ini) { ini.set("S", "k", std::nullopt); }, ""},
      {"int", [](auto& ini) { ini.set("S", "k", -42); }, "-42"},
      {"int64", [](auto& ini) { ini.set("S", "k", int64_t{1} << 40); }, "1099511627776"},
      {"real", [](auto& ini) { ini.set("S", "k", 2.25); }, "2.25"},
      {"whole real", [](auto& ini) { ini.set("S", "k", 2.0); }, "2.0"},
      {"tenth", [](auto& ini) { ini.set("S", "k", 0.1); }, "0.1"},
      {"small real", [](auto& ini) { ini.set("S", "k", 1e-5); }, "1e-05"},
      {"large real", [](auto& ini) { ini.set("S", "k", 1e16); }, "1e+16"},
      {"text", [](auto& ini) { ini.set("S", "k", "Žďár"); }, "Žďár"},
      {"string", [](auto& ini) { ini.set("S", "k", std::string("a b")); }, "a b"},
      {"nullptr", [](auto& ini) { ini.set("S", "k", nullptr); }, ""},
      {"Value null", [](auto& ini) { ini.set("S", "k", Value()); }, ""},
      {"Value true", [](auto& ini) { ini.set("S", "k", Value(true)); }, "1"},
      {"Value false", [](auto& ini) { ini.set("S", "k", Value(false)); }, "0"},
      {"Value int", [](auto& ini) { ini.set("S", "k", Value(7)); }, "7"},
      {"Value real", [](auto& ini) { ini.set("S", "k", Value(7.0)); }, "7.0"},
      {"Value text", [](auto& ini) { ini.set("S", "k", Value("W1")); }, "W1"},
      {"Value list",
       [](auto& ini) {
         ini.set("S", "k", Value(List{1, "a"}));
       },
       "[1, 'a']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second key makes the order visible: k stays in front only if set() replaces the entry
    // rather than removing it and adding it at the end.
    ZebConfigParser ini = parse("[S]\nk=old\nother=1\n");
    c.set(ini);
    EXPECT_EQ(ini.get("S", "k"), c.text);
    EXPECT_EQ(ini["S"].items().front().first, "k") << "replaced in place";
  }
  ZebConfigParser ini;
  // set() doesn't create sections, so add_section() must come first. The key itself may be new.
  EXPECT_EQ(error_kind([&] { ini.set("S", "k", 1); }), "missing section");
  ini.add_section("S");
  ini.set("S", "k", 1);
  EXPECT_EQ(ini.getint("S", "k"), 1);
  // Adding an existing section is an error, not a silent no-op.
  EXPECT_THROW(ini.add_section("S"), ConfigError);
}

TEST(ZebConfigParser, WriteFormatsAndEncodes) {
  ZebConfigParser ini;
  ini.add_section("Recept");
  ini.set("Recept", "Název", "Beton C25/30 — Žďár");
  ini.set("Recept", "Empty", std::nullopt);
  // The lines after the first are written with a leading tab, which makes them continuations when
  // read back. The empty middle line becomes a lone tab.
  ini.set("Recept", "Lines", "a\n\nb");
  ini.add_section("B");
  ini.set("B", "x", 0.5);
  // A blank line closes each section. The reader drops it as trailing, so it doesn't become part
  // of the last value.
  const std::string expected =
      "[Recept]\nN\xe1zev=Beton C25/30 \x97 \x8e\xef\xe1r\nEmpty=\nLines=a\n\t\n\tb\n\n"
      "[B]\nx=0.5\n\n";
  const std::string text = written(ini);
  EXPECT_EQ(text, expected);

  // Reading the output back must give the same sections, keys, values and order.
  const ZebConfigParser again = parse(text);
  EXPECT_EQ(again.sections(), ini.sections());
  for (const std::string& s : ini.sections()) EXPECT_EQ(again[s].items(), ini[s].items());

  // This letter has no code in Windows-1250. Writing must fail and name the line rather than put
  // out a substitute character. The parser was never read from a file, hence "<no file>" in the
  // message.
  ini.set("B", "y", "Ж");
  try {
    written(ini);
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "<no file>: cannot write line 'y=Ж' in encoding cp1250");
  }
}

TEST(ZebConfigParser, SectionViews) {
  const ZebConfigParser ini = parse("[S]\nb=2\na=x\nc=2.5\n[T]\n");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"S", "T"}));
  EXPECT_TRUE(ini.has_section("T"));
  EXPECT_FALSE(ini.has_section("s"));
  const auto s = ini["S"];
  EXPECT_TRUE(s.contains("a"));
  EXPECT_FALSE(s.contains("A"));
  // Items keep the order of the file, not that of the alphabet.
  EXPECT_EQ(s.items(), (ZebConfigParser::Items{{"b", "2"}, {"a", "x"}, {"c", "2.5"}}));
  EXPECT_EQ(s["a"], "x");
  EXPECT_EQ(s.getint("b"), 2);
  EXPECT_EQ(s.getint("a", std::nullopt), std::nullopt);
  // "2.5" is not a whole number, so the fallback 7 is returned.
  EXPECT_EQ(s.getint("c", 7), 7);
  EXPECT_EQ(s.getfloat("c"), 2.5);
  EXPECT_EQ(s.get("zz", "fb"), "fb");
  EXPECT_EQ(error_kind([&] { s["zz"]; }), "missing key");
  EXPECT_EQ(error_kind([&] { s.getint("a"); }), "bad value");
  // The section is checked when the view is requested, before a key is looked up.
  EXPECT_EQ(error_kind([&] { ini["U"]; }), "missing section");
}

TEST(ZebConfigParser, ReadsThePlantFiles) {
  // The directory macro is joined to the path by the compiler, so the build must define it as a
  // quoted string literal.
  const ZebConfigParser base(ZEB_TEST_DATA_DIR "/config/base.ini");
  EXPECT_EQ(base.source(), ZEB_TEST_DATA_DIR "/config/base.ini");
  EXPECT_EQ(base.get("General", "PlantName"), "Betonárna Žďár nad Sázavou");
  // A value over several lines, with a blank line inside that has to survive.
  EXPECT_EQ(base.get("General", "Description"),
            "Míchací centrum s jedním skipem,\nvodou přes průtokoměr\n\na přídavnou vodou do "
            "míchačky");
  EXPECT_EQ(base.getint("Structure", "Mixers"), 1);
  EXPECT_EQ(base.get("BinaryInput_Signals", "I_FreePath"), "-12");
  // An entry in a section of signal numbers may hold text that is no number. get() returns it as
  // it stands, while getint() would raise.
  EXPECT_EQ(base.get("BinaryInput_Signals", "I_CnvFuseOK"), "x");
  const ZebConfigParser settings(ZEB_TEST_DATA_DIR "/config/settings.ini");
  EXPECT_EQ(settings.getfloat("Counter_Coefficients", "Counter1"), 0.5);
  const ZebConfigParser parameters(ZEB_TEST_DATA_DIR "/config/parameters.ini");
  EXPECT_EQ(parameters.get("General", "Operator"), "Jiří Šťastný");
}

}  // namespace
}  // namespace zeb
