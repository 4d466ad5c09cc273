/*
 * Converts silo placements and parameters between maps keyed by node and INI sections named in two
 * schemes. Key parsing is the shared base: node type, material and trailing number are taken from
 * the key text, and calc_legacy_section combines them with the silo-to-bin map. Readers go from
 * sections to a map. Writers fill a fresh configuration in memory and hand it to write_ini_file as
 * the last step, so an exception while it is being filled leaves the file on disk untouched.
 */
#include "zeblib/exchange/placements.h"

#include <spdlog/spdlog.h>

#include <array>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/exchange/batch_records.h"
#include "zeblib/value/text.h"

namespace zeb {
namespace {

// Searched in this order anywhere in the key, so the order decides when two words occur:
// "MixerScale1" is a Scale, not a Mixer.
constexpr std::array<std::string_view, 6> kNodeTypes = {"Bin",  "Scale",         "Silo",
                                                        "Lift", "Miscellaneous", "Mixer"};
// Matched only at the start of a key. No entry is a prefix of another, so the order here does not
// affect the result.
constexpr std::array<std::string_view, 7> kMaterials = {
    "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"};

// Whether the name holds "_Bin" and, somewhere after it, "_Silo"; a plain scan, so that a
// section name of any length costs one pass and no stack.
bool is_legacy_silo_section(std::string_view sec) {
  // The first "_Bin" is enough: a "_Silo" that follows a later one also follows the first.
  size_t bin = sec.find("_Bin");
  return bin != sec.npos && sec.find("_Silo", bin + 4) != sec.npos;
}

std::string fmt(std::string_view a, std::string_view mid, int n) {
  return std::string(a) + std::string(mid) + std::to_string(n);
}

// The number a key's section name is built from; ValueError when the key has none or a number
// above 20, which get_index would misread (21 as 1).
int section_number(std::string_view k) {
  size_t start = k.size();
  while (start > 0 && k[start - 1] >= '0' && k[start - 1] <= '9') --start;
  std::optional<int> n = get_index(k);
  auto digits = parse_int(k.substr(start));
  // Tested before the missing index, so that "AggregateBin100", for which get_index finds nothing,
  // is also reported as too large. "AggregateBin0" passes this test and fails the next one.
  if (digits && *digits > 20) {
    throw ValueError(std::string(k) +
                     ": numbers above 20 cannot be written under the control system's section "
                     "names");
  }
  if (!n) throw ValueError(std::string(k) + ": the key does not end with a number from 1 to 20");
  return *n;
}

// The silo number of a key, or nothing when the key has no number from 1 to 20 at its end
// ("WaterAdditionalSilo", "AggregateSilo0"); a number above 20 stays a ValueError.
std::optional<int> silo_number(std::string_view k) {
  if (get_index(k)) return section_number(k);
  size_t start = k.size();
  while (start > 0 && k[start - 1] >= '0' && k[start - 1] <= '9') --start;
  auto digits = parse_int(k.substr(start));
  if (digits && *digits > 20) return section_number(k);  // throws, naming the key
  return std::nullopt;
}

std::string material_of(std::string_view k) {
  std::optional<std::string> m = get_material(k);
  if (!m) throw ValueError(std::string(k) + ": the key does not begin with a material class");
  return *m;
}

// (class, bin, silo) of a legacy silo section "<class>_Bin<b>_Silo<s>".
struct LegacySilo {
  std::string material;
  int bin;
  int silo;
};

// Expects a name that passed is_legacy_silo_section. With exactly three parts, that guarantees the
// second begins with "Bin" and the third with "Silo", so only the lengths are checked before the
// words are cut off. "Aggregate_Bin1_Silo2" gives Aggregate, 1 and 2; a class containing an
// underscore gives four parts and is rejected.
LegacySilo split_legacy_silo(const ZebConfigParser& ini, const std::string& sec) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t i; (i = sec.find('_', from)) != std::string::npos; from = i + 1) {
    parts.push_back(sec.substr(from, i - from));
  }
  parts.push_back(sec.substr(from));
  std::optional<int64_t> bin, silo;
  if (parts.size() == 3 && parts[1].size() >= 3 && parts[2].size() >= 4) {
    bin = parse_int(std::string_view(parts[1]).substr(3));
    silo = parse_int(std::string_view(parts[2]).substr(4));
  }
  if (!bin || !silo) {
    throw BadValueError(
        ini.source() + ": [" + sec + "] is not a silo section of the form <class>_Bin<n>_Silo<n>",
        ini.source(), sec);
  }
  return {parts[0], static_cast<int>(*bin), static_cast<int>(*silo)};
}

// The caller supplies the type because it comes from the section name; the file's own "Type" key
// becomes "subtype".
Value placement_of(const ZebConfigParser& ini, const std::string& sec, Value type) {
  auto whole_or_null = [&](std::string_view key) {
    std::optional<int64_t> v = ini.getint(sec, key, std::nullopt);
    return v ? Value(*v) : Value();
  };
  return Value(Map{{"type", std::move(type)},
                   {"subtype", ini_get_empty_to_none(ini, sec, "Type")},
                   {"name", ini_get_empty_to_none(ini, sec, "Name")},
                   {"name_long", ini_get_empty_to_none(ini, sec, "LongName")},
                   {"silo_minor", whole_or_null("Silo_Minor")},
                   {"substitution", whole_or_null("Substitution")}});
}

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

void set_in(ZebConfigParser& ini, const std::string& sec, std::string_view key, const Value& v) {
  if (!ini.has_section(sec)) ini.add_section(sec);
  ini.set(sec, key, v);
}

}  // namespace

std::optional<std::string> get_node_type(std::string_view k) {
  for (std::string_view t : kNodeTypes) {
    if (k.find(t) != std::string_view::npos) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> get_material(std::string_view k) {
  for (std::string_view m : kMaterials) {
    if (k.starts_with(m)) return std::string(m);
  }
  return std::nullopt;
}

std::optional<std::string> get_material_type(std::string_view k) { return get_material(k); }

std::optional<int> get_index(const std::optional<std::string_view>& k) {
  if (!k) return std::nullopt;
  // Counts down so that two-digit endings are tried first; counting up would find 2 in "X12".
  for (int i = 20; i >= 1; --i) {
    if (k->ends_with(std::to_string(i))) return i;
  }
  return std::nullopt;
}

Value ini_get_empty_to_none(const ZebConfigParser& ini, std::string_view sec, std::string_view k) {
  std::optional<std::string> v = ini.get(sec, k, std::nullopt);
  // Only the test ignores whitespace: a value with any other character is returned as read, not
  // trimmed.
  if (!v || v->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return Value();
  return Value(*v);
}

std::optional<std::string> calc_legacy_section(std::string_view k, const SiloToBin& silo_to_bin) {
  std::optional<std::string> type = get_node_type(k);
  if (!type) return std::nullopt;
  if (*type == "Bin") return fmt(material_of(k), "_Bin", section_number(k));
  if (*type == "Scale") return fmt(material_of(k), "_Scale", section_number(k));
  if (*type == "Silo") {
    // Without a map or a material the key simply has no legacy section, and its number is not
    // examined. Past these checks a bad number throws, even when the map lacks the silo. With
    // (Aggregate, 2) mapped to 1, "AggregateSilo2" gives "Aggregate_Bin1_Silo2".
    if (silo_to_bin.empty()) return std::nullopt;
    std::optional<std::string> material = get_material(k);
    if (!material) return std::nullopt;
    int silo = section_number(k);
    auto it = silo_to_bin.find({*material, silo});
    if (it == silo_to_bin.end()) return std::nullopt;
    return fmt(*material, "_Bin", it->second) + fmt("", "_Silo", silo);
  }
  // Any number in the key is dropped: "Mixer2" gives "Mixer".
  return type;  // "Lift", "Miscellaneous", "Mixer"
}

Map placements_from_ini_f(const std::string& fn, const SiloToBin& silo_to_bin) {
  return placements_from_ini(ZebConfigParser(fn, "cp1250"), silo_to_bin);
}

Map placements_from_ini(const ZebConfigParser& ini, const SiloToBin& silo_to_bin) {
  Map out;
  for (const std::string& sec : ini.sections()) {
    if (!is_legacy_silo_section(sec)) {
      out.set(sec, placement_of(ini, sec, optional_text(get_material_type(sec))));
    }
  }
  if (silo_to_bin.empty()) return out;
  // A second pass, so that legacy sections override plain ones wherever they stand in the file.
  for (const std::string& sec : ini.sections()) {
    if (!is_legacy_silo_section(sec)) continue;
    LegacySilo s = split_legacy_silo(ini, sec);
    auto it = silo_to_bin.find({s.material, s.silo});
    // The file may list a silo under several bins; only the one the map names counts. With
    // (Aggregate, 2) mapped to 1, "Aggregate_Bin3_Silo2" is passed over.
    if (it == silo_to_bin.end() || it->second != s.bin) continue;
    out.set(fmt(s.material, "Silo", s.silo), placement_of(ini, sec, Value(s.material)));
  }
  return out;
}

void placements_to_ini_f(const Map& d, const std::string& fn, const SiloToBin& silo_to_bin) {
  // Starts empty instead of reading the old file, so sections not produced from the map are not
  // kept.
  ZebConfigParser ini;
  ini.set_source(fn);
  placements_to_ini(d, ini, silo_to_bin);
  write_ini_file(ini, fn);
}

void placements_to_ini(const Map& d, ZebConfigParser& ini, const SiloToBin& silo_to_bin) {
  for (const auto& [k, v] : d) {
    const Map& p = v.as_map();
    std::optional<int> number = silo_number(k);
    if (!number) {
      spdlog::warn("{}: placement of {} skipped: the key has no silo number from 1 to 20",
                   ini.source(), k);
      continue;
    }
    int silo = *number;
    // The material comes from the placement, not from the key, which supplies only the number:
    // "WaterSilo3" with type "Cement" is written as "CementSilo3".
    const std::string& type = p.at("type").as_str();
    std::vector<std::string> sections{fmt(type, "Silo", silo)};
    if (auto it = silo_to_bin.find({type, silo}); it != silo_to_bin.end()) {
      sections.push_back(fmt(type, "_Bin", it->second) + fmt("", "_Silo", silo));
    }
    for (const std::string& sec : sections) {
      set_in(ini, sec, "Name", p.get("name", Value()));
      set_in(ini, sec, "LongName", p.get("name_long", Value()));
      set_in(ini, sec, "Type", p.get("subtype", Value()));
      // Unlike the three texts above, these two must be present. A missing one throws after
      // earlier fields have already been set, so a caller's in-memory configuration can be left
      // partly filled.
      set_in(ini, sec, "Silo_Minor", p.at("silo_minor"));
      set_in(ini, sec, "Substitution", p.at("substitution"));
    }
  }
}

void parameters_to_ini_f(const Map& d, const std::string& fn, const SiloToBin& silo_to_bin) {
  // Read before the file is replaced; this counter is all that carries over from the old contents.
  // An old value of 7 is written as 8.
  int64_t changes = ZebConfigParser(fn, "cp1250").getint("General", "Changes", int64_t{0});
  ZebConfigParser ini;
  ini.set_source(fn);
  ini.add_section("General");
  ini.set("General", "Changes", changes + 1);
  for (const auto& [k, params] : d) {
    std::vector<std::string> sections;
    // Must come before calc_legacy_section, which would throw for a key such as "AggregateSilo0"
    // and abandon the whole write. A silo number above 20 still throws, from silo_number.
    if (get_node_type(k) == "Silo" && !silo_to_bin.empty() && !silo_number(k)) {
      // No legacy section can be named for it; its own section still keeps its parameters.
      spdlog::warn("{}: {} has no silo number from 1 to 20: written under [{}] only", fn, k, k);
    } else if (auto legacy = calc_legacy_section(k, silo_to_bin)) {
      sections.push_back(*legacy);
    }
    // For "Lift" or "Mixer" the legacy name equals the key, so the section is listed twice; the
    // has_section test below keeps it from being added again.
    sections.push_back(k);
    for (const std::string& sec : sections) {
      if (!ini.has_section(sec)) ini.add_section(sec);
      for (const auto& [name, value] : params.as_map()) ini.set(sec, name, value);
    }
  }
  write_ini_file(ini, fn);
}

}  // namespace zeb
