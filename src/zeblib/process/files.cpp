/*
 * Finds the first usable path in a list and loads a file into a string, byte for byte.
 */
#include "zeblib/process/files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zeblib/value/errors.h"

namespace zeb {

std::optional<std::string> try_file(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no match instead of
    // throwing, and the search goes on.
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Error("cannot read " + path);
  return ss.str();
}

}  // namespace zeb
