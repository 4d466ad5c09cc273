#include "zeblib/record/whole_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "temp_dir.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/exchange/batch_records.h"
#include "zeblib/exchange/placements.h"
#include "zeblib/record/file_helpers.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_stream.h"

namespace zeb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// A disk that fills up part-way: the first write puts down half its bytes, every later one
// fails with "no space left on device".
ssize_t g_writes = 0;
ssize_t disk_fills_half_way(int fd, const void* buf, size_t n) {
  if (g_writes++ == 0) return ::write(fd, buf, n / 2 + 1);
  errno = ENOSPC;
  return -1;
}

// Installs the failing disk for one scope.
class FullDisk {
 public:
  FullDisk() : old_(set_write_call(&disk_fills_half_way)) { g_writes = 0; }
  ~FullDisk() { set_write_call(old_); }

 private:
  WriteCall old_;
};

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file the library rewrites: an export that fails half-way leaves the old file exactly
// as it was, no temporary file behind, and an error naming the file.
TEST(WholeFile, ExportFailingHalfWayLeavesTheOldFileIntact) {
  const std::string old_text = "[General]\nChanges=4\n\n[Lift]\nCapacity=1\n";
  Map params{{"CementBin1", Value(Map{{"Capacity", 1500}, {"Name", std::string(4000, 'x')}})}};
  Map placements{{"AggregateSilo1", Value(Map{{"type", "Aggregate"},
                                              {"silo_minor", 1},
                                              {"substitution", 0},
                                              {"name", std::string(4000, 'x')}})}};
  struct Case {
    const char* name;
    std::function<void(const std::string& fn, const std::string& src)> write;
  };
  const Case cases[] = {
      {"parameters export", [&](auto& fn, auto&) { parameters_to_ini_f(params, fn, {}); }},
      {"placements export", [&](auto& fn, auto&) { placements_to_ini_f(placements, fn, {}); }},
      {"batch record", [&](auto& fn, auto&) { generic_to_ini_f(Map{{"Id", 7}}, fn, "Recipe"); }},
      {"copy_safe", [&](auto& fn, auto& src) { copy_safe(src, fn); }},
      {"save_to_jsons",
       [&](auto& fn, auto&) {
         drain(save_to_jsons(fn, RecordStream::from_list({Value(Map{{"t", 1}}),
                                                          Value(Map{{"t", 2}})})));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string fn = dir / "target.ini";
    std::string src = dir / "source";
    write_bytes(fn, old_text);
    write_bytes(src, std::string(200000, 's'));
    std::vector<std::string> before = names_in(dir);
    {
      FullDisk disk;
      try {
        c.write(fn, src);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const FileError& e) {
        EXPECT_EQ(e.file(), fn) << c.name;
        EXPECT_NE(std::string(e.what()).find(fn), std::string::npos) << c.name << e.what();
      }
    }
    EXPECT_EQ(read_bytes(fn), old_text) << c.name;
    EXPECT_EQ(names_in(dir), before) << c.name;
    c.write(fn, src);  // with room on the disk the same write goes through
    EXPECT_NE(read_bytes(fn), old_text) << c.name;
    EXPECT_EQ(names_in(dir), before) << c.name;
  }
}

TEST(WholeFile, FailedAppendLeavesWholeLines) {
  TempDir dir;
  std::string fn = dir / "log.jsonl";
  append_to_jsons(fn, Value(Map{{"t", 1}}));
  {
    FullDisk disk;
    EXPECT_THROW(append_to_jsons(fn, Value(Map{{"t", 2}, {"k", std::string(1000, 'k')}})),
                 FileError);
  }
  EXPECT_EQ(read_bytes(fn), "{\"t\": 1}\n");
  append_to_jsons(fn, Value(Map{{"t", 3}}));
  EXPECT_EQ(collect(read_jsons(fn)), (List{Value(Map{{"t", 1}}), Value(Map{{"t", 3}})}));

  // A line cut short by a kill is ended before the next one, which therefore reads.
  write_bytes(fn, "{\"t\": 1}\n{\"t\": 2, \"k\"");
  append_to_jsons(fn, Value(Map{{"t", 3}}));
  EXPECT_EQ(read_bytes(fn), "{\"t\": 1}\n{\"t\": 2, \"k\"\n{\"t\": 3}\n");
}

}  // namespace
}  // namespace zeb
