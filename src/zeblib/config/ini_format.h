// The line format of the control system's INI files, apart from any character encoding:
// "[name]" headers, "key = value" or "key: value" lines, whole-line comments beginning with "#"
// or ";", and values continued on deeper-indented lines. ZebConfigParser reads through it.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeb {

// `s` between single quotes, as messages about INI files show a key, value or line.
inline std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// One section of a file as written: its name and its (key, value) pairs in file order.
struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> items;
};

// Parses decoded text (lines ending in LF, CR LF or CR) into its sections in header order.
// Raises MalformedFileError naming `source` and the line: at once for a line before the first
// header, a section header repeated or a key repeated in its section; after the whole text for
// lines that are neither header, key line nor comment (or have an empty key), listing them all.
std::vector<IniSection> parse_ini_text(std::string_view text, const std::string& source);

}  // namespace zeb
