// Small helpers of the programs that work with recordings: watching a directory for new files,
// printing durations, copying a file so that readers never see it half-written, finding the
// first existing directory or matching file pattern, and a few text and map utilities.
// Plain functions, no logging; file failures are FileError naming the path.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zeblib/value/value.h"

namespace zeb {

// The regular files directly inside `dir` (as `dir`/name), each with the time `known` holds
// for it, or `t` when `known` does not have it. Files that are gone drop out. Pass the result
// back on the next call so that every file keeps the time it was first seen.
// FileError when the directory cannot be listed.
std::map<std::string, double> find_files_with_age(const std::string& dir, double t,
                                                  const std::map<std::string, double>& known);

// Seconds as "H:MM:SS.mmm" (hours rounded down, each part cut to a whole number):
// 3725.25 gives "1:02:05.250".
std::string humanize_dt(double s);

// Copies `src` to `dst` through a temporary file named like `dst` with its last character
// replaced by "_", flushed to the disk and renamed over `dst` in one step. FileError when any
// step fails; `dst` is then untouched and the temporary file removed.
void copy_safe(const std::string& src, const std::string& dst);

// The first path that is an existing directory, or nullopt.
std::optional<std::string> try_dir(const std::vector<std::string>& paths);

// The matches (sorted) of the first shell pattern that matches anything, or nullopt when none
// does.
std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& patterns);

// `s` without `prefix` / `suffix` when it has it, else `s` unchanged (an empty affix changes
// nothing).
std::string removeprefix(std::string_view s, std::string_view prefix);
std::string removesuffix(std::string_view s, std::string_view suffix);

// The first map of `maps` whose `field` equals `value` (Value equality), or nullptr. Elements
// that are not maps are passed over.
const Value* find_by(const List& maps, std::string_view field, const Value& value);

// A map with the same keys in the same order and `fn` applied to every value.
Map map_dict_values(const std::function<Value(const Value&)>& fn, const Map& d);

}  // namespace zeb
