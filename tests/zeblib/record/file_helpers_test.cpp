/*
 * Checks the small helpers around recording files and values: time formatting, affix removal, path
 * lookup, replacing copies, file ages, and search and mapping over lists and maps. The tests that
 * touch the disk each build their own temporary directory, so no state passes between them and
 * their order does not matter. Missing input is checked along with good input, because some
 * helpers answer it with an empty result and others with a FileError.
 */
#include "zeblib/record/file_helpers.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zeblib/record/record_stream.h"

namespace zeb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(HumanizeDt, HoursMinutesSecondsMillis) {
  struct Case {
    double s;
    const char* want;
  };
  // Hours are neither padded nor rolled into days: 3725.25 is 1 * 3600 + 2 * 60 + 5.25, giving
  // 1:02:05.250, while 86400 stays 24 hours.
  const Case cases[] = {
      {3725.25, "1:02:05.250"}, {0, "0:00:00.000"},    {59.999, "0:00:59.999"},
      {86400, "24:00:00.000"},  {61.5, "0:01:01.500"}, {36000.125, "10:00:00.125"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanize_dt(c.s), c.want) << c.s;
}

TEST(RemovePrefixSuffix, OnlyWhenPresent) {
  struct Case {
    const char* s;
    const char* affix;
    const char* without_prefix;
    const char* without_suffix;
  };
  // An affix longer than the text leaves it whole, and only one occurrence goes: "aa" without "a"
  // is "a", not an empty text.
  const Case cases[] = {
      {"rec.jsonl.xz", ".xz", "rec.jsonl.xz", "rec.jsonl"},
      {"rec.jsonl.xz", "rec.", "jsonl.xz", "rec.jsonl.xz"},
      {"abc", "", "abc", "abc"},
      {"ab", "abc", "ab", "ab"},
      {"aa", "a", "a", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(removeprefix(c.s, c.affix), c.without_prefix) << c.s << " / " << c.affix;
    EXPECT_EQ(removesuffix(c.s, c.affix), c.without_suffix) << c.s << " / " << c.affix;
  }
}

TEST(TryDirAndGlob, FirstThatExistsOrMatches) {
  TempDir dir;
  std::filesystem::create_directory(dir / "set");
  write_bytes(dir / "b.jsonl", "");
  write_bytes(dir / "a.jsonl", "");
  write_bytes(dir / "x.txt", "");
  // x.txt exists but is a regular file, so the search must pass over it and go on to the
  // directory.
  EXPECT_EQ(try_dir({dir / "nope", dir / "x.txt", dir / "set"}), dir / "set");
  EXPECT_EQ(try_dir({dir / "nope"}), std::nullopt);
  // The first pattern with a match wins, so "*" adds no x.txt. The files were created b first, so
  // the expected list shows name order.
  EXPECT_EQ(try_file_glob({dir / "*.csv", dir / "*.jsonl", dir / "*"}),
            (std::vector<std::string>{dir / "a.jsonl", dir / "b.jsonl"}));
  EXPECT_EQ(try_file_glob({dir / "*.csv", dir / "none*"}), std::nullopt)
      << "no match is null, not an empty list";
}

TEST(CopySafe, ReplacesTheDestinationInOneStep) {
  TempDir dir;
  write_bytes(dir / "src.ini", "new");
  write_bytes(dir / "dst.ini", "old");
  copy_safe(dir / "src.ini", dir / "dst.ini");
  EXPECT_EQ(read_bytes(dir / "dst.ini"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "dst.in_")) << "temporary file renamed away";
  EXPECT_THROW(copy_safe(dir / "missing", dir / "dst.ini"), FileError);
  EXPECT_EQ(read_bytes(dir / "dst.ini"), "new");
}

TEST(FindFilesWithAge, FilesKeepTheTimeTheyWereFirstSeen) {
  TempDir dir;
  write_bytes(dir / "a", "");
  std::filesystem::create_directory(dir / "sub");
  auto seen = find_files_with_age(dir.path().string(), 100, {});
  EXPECT_EQ(seen, (std::map<std::string, double>{{dir / "a", 100}})) << "directories skipped";
  write_bytes(dir / "b", "");
  // Each result is fed into the next scan: "a" keeps 100 although this scan runs at 200, and only
  // the new "b" gets 200.
  seen = find_files_with_age(dir.path().string(), 200, seen);
  EXPECT_EQ(seen, (std::map<std::string, double>{{dir / "a", 100}, {dir / "b", 200}}));
  std::filesystem::remove(dir / "a");
  seen = find_files_with_age(dir.path().string(), 300, seen);
  EXPECT_EQ(seen, (std::map<std::string, double>{{dir / "b", 200}}));
  EXPECT_THROW(find_files_with_age(dir / "gone", 0, {}), FileError);
}

TEST(FindByAndMapDictValues, SmallUtilities) {
  // The text element must be skipped without an error. The third element has no "k", which tells
  // it apart from the fourth, where "n" is also 2.
  List silos{Value(Map{{"k", "CementSilo1"}, {"n", 1}}), Value("not a map"), Value(Map{{"n", 2.0}}),
             Value(Map{{"n", 2}, {"k", "second"}})};
  const Value* hit = find_by(silos, "n", Value(2));
  ASSERT_NE(hit, nullptr);
  EXPECT_FALSE(hit->as_map().contains("k")) << "the first map whose field equals, 2.0 == 2";
  EXPECT_EQ(find_by(silos, "n", Value(3)), nullptr);
  // An absent field does not count as null, so a search for null finds nothing here.
  EXPECT_EQ(find_by(silos, "missing", Value()), nullptr);

  Map m = map_dict_values([](const Value& v) { return v * Value(2); }, Map{{"b", 1}, {"a", 2.5}});
  EXPECT_EQ(m, (Map{{"b", 2}, {"a", 5.0}}));
  EXPECT_EQ(m.begin()->first, "b") << "order kept";
}

}  // namespace
}  // namespace zeb
