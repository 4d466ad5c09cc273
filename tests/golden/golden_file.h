// Comparing what a test produced with its golden file under tests/data/golden/, byte for byte.
// With the environment variable ZEB_UPDATE_GOLDEN=1 the files are written instead (see
// tests/data/golden/README.md).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace zeb::golden {

inline const std::string kGoldenDir = ZEB_TEST_DATA_DIR "/golden";

// Whether this run rewrites the golden files instead of comparing with them.
inline bool updating() {
  const char* v = std::getenv("ZEB_UPDATE_GOLDEN");
  return v && std::string_view(v) == "1";
}

inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The line of `text` that holds byte `at`; when longer than 160 bytes, the 60 bytes either side
// of `at` instead, so that a difference inside one long JSON line shows the keys around it.
inline std::string line_around(const std::string& text, size_t at) {
  const size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
  size_t end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  if (end - begin <= 160) return text.substr(begin, end - begin);
  const size_t from = std::max(begin, at >= 60 ? at - 60 : 0);
  return "..." + text.substr(from, std::min(end, at + 60) - from) + "...";
}

// Where `got` first departs from `want`: the line and column, and both lines there.
inline std::string first_difference(const std::string& want, const std::string& got) {
  const size_t common = std::min(want.size(), got.size());
  const size_t at =
      std::mismatch(want.begin(), want.begin() + common, got.begin()).first - want.begin();
  const size_t line = std::count(want.begin(), want.begin() + at, '\n') + 1;
  const size_t column = at == 0 ? 1 : at - (want.rfind('\n', at - 1) + 1) + 1;
  std::ostringstream s;
  s << "line " << line << ", column " << column << " (golden " << want.size() << " bytes, now "
    << got.size() << ")\n"
    << "    golden: " << line_around(want, at) << "\n"
    << "    now:    " << line_around(got, at);
  return s.str();
}

// Compares `got` with the golden file `name` (a path below tests/data/golden/), or writes it
// there when updating. A difference fails the test naming the first differing line, and leaves
// the bytes produced now beside the test's temporary files for a diff.
inline void expect_golden(const std::string& name, const std::string& got) {
  const std::string path = kGoldenDir + "/" + name;
  if (updating()) {
    if (!std::filesystem::exists(path) || read_file_bytes(path) != got) {
      write_file_bytes(path, got);
      std::cout << "rewrote " << path << "\n";
    }
    return;
  }
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no golden file " << path
                  << "; write it with ZEB_UPDATE_GOLDEN=1 and commit it";
    return;
  }
  const std::string want = read_file_bytes(path);
  if (want == got) return;
  const std::string now = ::testing::TempDir() + "zeb-golden-now/" + name;
  write_file_bytes(now, got);
  ADD_FAILURE() << name << " is not what the plant showed before, at "
                << first_difference(want, got) << "\n  what it shows now: " << now << "  (diff "
                << path << " " << now << ")"
                << "\n  if the change is wanted: ZEB_UPDATE_GOLDEN=1 "
                << std::filesystem::read_symlink("/proc/self/exe").string()
                << ", then commit the golden files on their own, the reason in the message";
}

}  // namespace zeb::golden
