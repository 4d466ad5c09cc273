// Small file-system helpers shared by the programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zeb {

// The first path that names an existing regular file, or nothing.
std::optional<std::string> try_file(const std::vector<std::string>& paths);

// The file's whole content; Error naming the path when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace zeb
