// A fresh directory under the system's temporary directory, removed with everything in it
// when the test ends; plus small file helpers for tests that write and read files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zeb::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zebtest-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to a file of the test's temporary directory and returns its name.
inline std::string temp_file(const std::string& name, const std::string& text) {
  const std::string fn = ::testing::TempDir() + name;
  std::ofstream(fn, std::ios::binary) << text;
  return fn;
}

inline void write_bytes(const std::string& fn, const std::string& bytes) {
  std::ofstream out(fn, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zeb::testing
