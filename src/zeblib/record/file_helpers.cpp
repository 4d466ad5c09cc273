/*
 * Collects independent helpers for files, text and maps; none keeps state between calls. Listing a
 * directory and copying a file raise FileError on failure, while the directory and glob searches
 * treat an error as no match and go on to the next candidate.
 */
#include "zeblib/record/file_helpers.h"

#include <glob.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "zeblib/record/record_stream.h"
#include "zeblib/record/whole_file.h"

namespace zeb {

namespace fs = std::filesystem;

std::map<std::string, double> find_files_with_age(const std::string& dir, double t,
                                                  const std::map<std::string, double>& known) {
  std::map<std::string, double> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw FileError("cannot list " + dir + ": " + ec.message(), dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw FileError("cannot list " + dir + ": " + ec.message(), dir);
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;  // also drops a file deleted meanwhile
    std::string path = (fs::path(dir) / it->path().filename()).string();
    auto k = known.find(path);
    // Built from the files present now, so a name that vanished loses its time and counts as new
    // if it comes back.
    out.emplace(path, k == known.end() ? t : k->second);
  }
  // A failed increment makes the iterator equal to the end iterator, which stops the loop; the
  // error is then seen here.
  if (ec) throw FileError("cannot list " + dir + ": " + ec.message(), dir);
  return out;
}

std::string humanize_dt(double s) {
  // The result takes the sign of b, so only the hours go negative: -1 s gives hours -1 and 3599 s
  // left over, printed as "-1:59:59.000".
  auto floor_mod = [](double a, double b) { return a - b * std::floor(a / b); };
  auto whole = [](double x) { return static_cast<long long>(x); };  // cuts the fraction off
  long long hours = whole(std::floor(s / 3600));
  long long minutes = whole(std::floor(floor_mod(s, 3600) / 60));
  long long seconds = whole(floor_mod(s, 60));
  long long millis = whole(floor_mod(s * 1000, 1000));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", hours, minutes, seconds, millis);
  return buf;
}

void copy_safe(const std::string& src, const std::string& dst) {
  if (dst.empty()) throw FileError("copy_safe needs a destination name", dst);
  std::string tmp = dst.substr(0, dst.size() - 1) + "_";
  if (tmp == dst) tmp += ".tmp";  // a destination ending in "_" cannot be its own temporary
  // Opened before the WholeFile is made, so a missing source fails before the destination is
  // involved.
  std::ifstream in(src, std::ios::binary);
  if (!in) throw FileError("cannot open " + src + ": " + std::strerror(errno), src);
  WholeFile out(dst, tmp);
  std::vector<char> block(64 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last read comes up short and ends the loop, but gcount still counts its bytes, so they
    // are written first.
    out.write(std::string_view(block.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) {
    out.discard();
    throw FileError("cannot read " + src + ": " + std::strerror(errno), src);
  }
  out.commit();
}

std::optional<std::string> try_dir(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> matches;
    // The paths are copied out before globfree releases them. A non-zero code, no match included,
    // leaves the list empty.
    if (rc == 0) matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    ::globfree(&g);
    if (!matches.empty()) return matches;
  }
  return std::nullopt;
}

std::string removeprefix(std::string_view s, std::string_view prefix) {
  // Takes off one occurrence at most: "aab" without "a" gives "ab".
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

std::string removesuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return std::string(s);
}

const Value* find_by(const List& maps, std::string_view field, const Value& value) {
  for (const Value& m : maps) {
    if (!m.is_map()) continue;
    const Value* v = m.as_map().find(field);
    // The pointer leads into `maps` and is good only while that list lives unchanged.
    if (v && *v == value) return &m;
  }
  return nullptr;
}

Map map_dict_values(const std::function<Value(const Value&)>& fn, const Map& d) {
  Map out;
  out.reserve(d.size());
  for (const auto& [k, v] : d) out.set(k, fn(v));
  return out;
}

}  // namespace zeb
