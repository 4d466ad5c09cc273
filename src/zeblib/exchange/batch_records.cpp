/*
 * Converts recipes, orders, batch requests, batch evidence and interruptions between sections of
 * cp1250 ini files and typed maps. Reading splits numbered material keys from the plain fields,
 * types both by a prototype table, sorts the materials into a list and, for the kinds that are
 * dated, adds the time as `t`. Writing flattens the list again with the prefix each entry keeps in
 * `_k_orig`, so a record built by hand needs that key too. There are two writer families: one
 * turns values into text here, the other hands them to the parser as they are. The variants that
 * take a file name load the whole file, change one section and replace the file.
 */
#include "zeblib/exchange/batch_records.h"

#include "zeblib/record/whole_file.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/record/record_stream.h"
#include "zeblib/value/text.h"

namespace zeb {
namespace {

using enum FieldType;

// Field types of a recipe. A table only types the fields it names: a key not listed is still kept,
// as text, and a listed key missing from the file is not added.
constexpr FieldProto kRecipe[] = {
    {"ID", kWhole},
    {"Number", kText},
    {"Name", kText},
    {"Class", kText},
    {"Consistency_Class", kText},
    {"Variant", kText},
    {"Comment", kText},
    {"ACCAWR", kReal},
    {"K_ratio", kReal},
    {"Batch_Moisture", kReal},
    {"Batch_Volume_Limit", kReal},
    {"Mixing_Duration", kReal},
    {"Mixer_Opening_Duration", kReal},
    {"Mixer_SemiOpening_Duration", kReal},
    {"Mixer_SemiOpening2_Duration", kReal},
    {"Lift_Pour_Duration", kReal},
    {"Lift_SemiPour_Duration", kReal},
    {"Water_Temperature", kReal},
    {"Warm_Water", kWhole},
};

// Names here are without the material prefix, because deprefix_dict has cut it off before the
// table is used.
constexpr FieldProto kRecipeMaterial[] = {
    {"ID", kWhole},         {"Bin", kWhole},  {"Silo_Major", kWhole},
    {"Silo_Minor", kWhole}, {"Name", kText},  {"Long_Name", kText},
    {"Weight", kReal},      {"Delay", kReal}, {"Internal_Humidity", kReal},
    {"Dehydrate", kReal},
};

// `Date` and `Time` have to stay text, as add_timestamp parses them from it. The number `t` is
// normally not read but worked out from the two.
constexpr FieldProto kOrder[] = {
    {"ID", kWhole},
    {"t", kReal},
    {"Time", kText},
    {"Price", kReal},
    {"Number", kText},
    {"Date", kText},
    {"Volume", kReal},
    {"User", kText},
    {"Comment", kText},
    {"Surname", kText},
    {"WaterCorrection_Mode", kText},
    {"VehicleIdentificationNumber", kText},
    {"ConstructionSite", kText},
    {"State", kText},
    {"Print", kText},
    {"Cancel", kText},
    {"Place", kText},
};

// `Water_Correction` is listed only in its correct spelling; read_record renames the misspelled
// key before it looks here.
constexpr FieldProto kBatchRequest[] = {
    {"ID", kWhole},
    {"t", kReal},
    {"Batch_Moisture", kReal},
    {"ContinuousMode", kWhole},
    {"Batch_Volume_Limit", kReal},
    {"Date", kText},
    {"Sequence", kWhole},
    {"Time", kText},
    {"Total", kWhole},
    {"Volume", kReal},
    {"Water_Correction", kReal},
    {"Water_Temperature", kReal},
    {"Water_Temperature_Calculated", kReal},
};

constexpr FieldProto kBatchRequestMaterial[] = {
    {"ID", kWhole},         {"Bin", kWhole},        {"Silo_Major", kWhole},
    {"Silo_Minor", kWhole}, {"Weight", kReal},      {"Delay", kReal},
    {"Humidity", kReal},    {"Temperature", kReal}, {"Density", kReal},
};

constexpr FieldProto kBatchEvidence1[] = {
    {"ID", kWhole},
    {"t", kReal},
    {"Date", kText},
    {"Time", kText},
    {"Water_Correction", kReal},
    {"ProductionMode", kText},
};

constexpr FieldProto kBatchEvidence1Material[] = {
    {"ID", kWhole},         {"Bin", kWhole},   {"Silo_Major", kWhole},
    {"Silo_Minor", kWhole}, {"Weight", kReal}, {"Humidity", kReal},
};

constexpr FieldProto kBatchEvidence2[] = {
    {"ID", kWhole},
    {"t", kReal},
    {"Date", kText},
    {"Time", kText},
    {"Total", kWhole},
    {"Volume", kReal},
    {"Water_Correction", kReal},
    {"Mixing_Duration", kReal},
    {"Consistency", kReal},
    {"Water_AdditionalKg", kReal},
    {"Water_AdditionalSec", kReal},
    {"ProductionMode", kText},
};

// The three batches_ fields remain text and are not taken apart here; only the ID and the count
// become numbers.
constexpr FieldProto kInterruption[] = {
    {"ID", kWhole},           {"batch_count", kWhole},      {"batches_sent", kText},
    {"batches_dosed", kText}, {"batches_completed", kText},
};

// What distinguishes one record kind from another when reading.
struct Kind {
  // Types of the record's own fields.
  Prototype fields;
  Prototype materials;  // empty: the kind has no materials
  // Whether the key "Water_Corection" is accepted as another spelling of "Water_Correction".
  bool fix_water_correction;
  // Whether `t` is worked out from Date and Time. Without it the two are not required to form a
  // valid time.
  bool timestamp;
};

}  // namespace

const Prototype kRecipePrototype = kRecipe;
const Prototype kRecipeMaterialPrototype = kRecipeMaterial;
const Prototype kOrderPrototype = kOrder;
const Prototype kBatchRequestPrototype = kBatchRequest;
const Prototype kBatchRequestMaterialPrototype = kBatchRequestMaterial;
const Prototype kBatchEvidence1Prototype = kBatchEvidence1;
const Prototype kBatchEvidence1MaterialPrototype = kBatchEvidence1Material;
const Prototype kBatchEvidence2Prototype = kBatchEvidence2;
const Prototype kInterruptionPrototype = kInterruption;

namespace {

// The two flags are, in order, the spelling repair and the timestamp. Recipes and interruptions
// carry no Date and Time in their tables and so get no timestamp; only batch requests need the
// repair.
const Kind kRecipeKind{kRecipe, kRecipeMaterial, false, false};
const Kind kOrderKind{kOrder, {}, false, true};
const Kind kBatchRequestKind{kBatchRequest, kBatchRequestMaterial, true, true};
const Kind kBatchEvidence1Kind{kBatchEvidence1, kBatchEvidence1Material, false, true};
const Kind kBatchEvidence2Kind{kBatchEvidence2, {}, false, true};
const Kind kInterruptionKind{kInterruption, {}, false, false};

// Position of a material prefix in prefix order (word index * 100 + number), or -1 when the
// key does not begin with a prefix followed by "_". The number is the exact digit run before
// the "_", so "Aggregate10_" never counts as "Aggregate1"; "Aggregate01_" matches nothing.
int prefix_index(std::string_view key, size_t* prefix_len) {
  // The first word that matches decides: if what follows it is not a valid number and "_", the key
  // is no material key and no later word is tried.
  for (size_t w = 0; w < kMaterialWords.size(); ++w) {
    std::string_view word = kMaterialWords[w];
    if (!key.starts_with(word)) continue;
    // Up to three digits are taken although two are allowed, so that a run such as "100" is seen
    // to be too long instead of being cut to "10".
    size_t end = word.size();
    while (end < key.size() && end - word.size() < 3 && key[end] >= '0' && key[end] <= '9') ++end;
    std::string_view digits = key.substr(word.size(), end - word.size());
    // A lone "0" is valid, but a leading zero is not. Accepting "01" would give two spellings the
    // same index, and the entry would be written back under the other one.
    if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return -1;
    if (end >= key.size() || key[end] != '_') return -1;
    *prefix_len = end;
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // For the word at index 2 and number 15 this gives 215. Numbers stay below 100, so words never
    // overlap and index / 100 recovers the word. material_prefixes is laid out the same way.
    return static_cast<int>(w) * 100 + n;
  }
  return -1;
}

const FieldProto* find_field(Prototype prototype, std::string_view name) {
  for (const FieldProto& f : prototype) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Null and text fields pass unchanged. A value that is already a number is converted to the
// field's kind, and a string is parsed. Text that cannot be parsed throws RecordValueError with
// the field's name, to which read_record adds file and section.
Value retype_value(std::string_view name, const Value& v, FieldType type) {
  if (v.is_null() || type == kText) return v;
  if (!v.is_str()) return type == kWhole ? Value(v.as_int()) : Value(v.as_real());
  if (type == kWhole) {
    if (auto i = parse_int(v.as_str())) return Value(*i);
    throw RecordValueError(
        "field " + std::string(name) + ": '" + v.as_str() + "' is not a whole number",
        std::string(name));
  }
  // A decimal comma is accepted: "12,5" is parsed as "12.5". The change is made on a copy, so the
  // error message can quote the text as it was given.
  std::string text = v.as_str();
  std::replace(text.begin(), text.end(), ',', '.');
  if (auto x = parse_real(text)) return Value(*x);
  throw RecordValueError("field " + std::string(name) + ": '" + v.as_str() + "' is not a number",
                         std::string(name));
}

// Reads exactly `n` decimal digits at `pos`; false when they are not there.
bool digits_at(std::string_view s, size_t pos, size_t n, int* out) {
  // Checked before any character is read, so callers may pass positions beyond the end of the
  // text.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "DD.MM.YYYY" and "H:mm" or "H:mm:ss" as a local time; nullopt when the text does not match.
std::optional<date::local_seconds> parse_local(std::string_view d, std::string_view t) {
  // Seconds start at 0 for the short form, in which nothing else sets them.
  int day, month, year, hour, minute, second = 0;
  if (d.size() != 10 || d[2] != '.' || d[5] != '.' || !digits_at(d, 0, 2, &day) ||
      !digits_at(d, 3, 2, &month) || !digits_at(d, 6, 4, &year)) {
    return std::nullopt;
  }
  // "7:05" and "17:05" have four and five characters. Any other length is taken to carry seconds,
  // and the checks below reject it if it does not.
  bool with_seconds = !(t.size() == 4 || t.size() == 5);
  size_t colon = t.find(':');
  // Also turns away a text without a colon, as npos is neither 1 nor 2.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (!digits_at(t, 0, colon, &hour) || !digits_at(t, colon + 1, 2, &minute)) return std::nullopt;
  // First position after the minutes: for "7:05:30" the colon is at 1, so end is 4, where the
  // second colon must be. The seconds then move it to 7, the length of the text.
  size_t end = colon + 3;
  if (with_seconds) {
    if (end >= t.size() || t[end] != ':' || !digits_at(t, end + 1, 2, &second)) return std::nullopt;
    end += 3;
  }
  // Anything left after the time is an error. No lower bounds are needed because digits_at accepts
  // no sign.
  if (end != t.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  // Catches dates with proper digits that do not exist, such as 31.02.2024.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// The common reader behind all record kinds. The order of steps matters: split off materials,
// repair the spelling, type the fields, build the material list, then work out the time from the
// typed fields.
Value read_record(const ZebConfigParser& ini, std::string_view sec, const Kind& kind) {
  // A missing section is no error but a null record, which read_complete_ini leaves out of its
  // result.
  if (!ini.has_section(sec)) return Value();
  Map raw;
  for (const auto& [k, v] : ini[sec].items()) raw.set(k, Value(v));
  try {
    Deprefixed parts;
    if (!kind.materials.empty()) {
      parts = deprefix_dict(raw);
    } else {
      parts.fields = std::move(raw);
    }
    Map& d = parts.fields;
    // Has to happen before typing, or the value would miss its table entry and stay text. If both
    // spellings are present the correct one wins, and the other remains as an ordinary field.
    if (kind.fix_water_correction && d.contains("Water_Corection") &&
        !d.contains("Water_Correction")) {
      Value v = d.at("Water_Corection");
      d.erase("Water_Corection");
      d.set("Water_Correction", std::move(v));
    }
    d = retype_dict(d, kind.fields);
    if (!kind.materials.empty()) {
      // Holds pointers into parts.materials, so that container must not change until the list is
      // built. Sorting these pairs avoids moving the maps themselves.
      std::vector<std::pair<int, Map*>> order;
      for (auto& [prefix, entry] : parts.materials) {
        size_t len = 0;
        // The stored prefix has lost its "_", which prefix_index insists on, so it is put back for
        // the lookup. It was accepted once already, so the index is not -1.
        order.emplace_back(prefix_index(prefix + "_", &len), &entry);
      }
      // Orders by material word, then by number, whatever the order in the file. By number,
      // Aggregate2 comes before Aggregate10, which sorting the texts would reverse.
      std::sort(order.begin(), order.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      List materials;
      for (const auto& [index, entry] : order) {
        Map m = retype_dict(*entry, kind.materials);
        // `_k_orig` keeps the full prefix for the writers, and `_type` the word alone. With index
        // 215 they are entry 215 of the prefixes and word 2.
        m.set("_k_orig", Value(material_prefixes()[static_cast<size_t>(index)]));
        m.set("_type", Value(kMaterialWords[static_cast<size_t>(index / 100)]));
        materials.push_back(Value(std::move(m)));
      }
      // Set even when no material was found, so a kind with materials always has a list here,
      // perhaps an empty one.
      d.set("materials", Value(std::move(materials)));
    }
    // Inside the try block, so that a bad date is reported with file and section like a bad field.
    if (kind.timestamp) add_timestamp(d);
    return Value(std::move(d));
  } catch (const RecordValueError& e) {
    // The inner error knows only the field; the file and section are added here, both to the text
    // and as separate parts of the exception.
    throw BadValueError(ini.source() + ": [" + std::string(sec) + "] " + e.what(), ini.source(),
                        std::string(sec), e.field());
  }
}

// The ordinary text form of a value in the first writer family.
std::string plain_text(const Value& v) {
  // Null is written as an empty text, which retype_dict turns back into null, so an unset field
  // survives writing and reading.
  if (v.is_null()) return "";
  if (v.is_real()) return format_real(v.as_real());
  return v.str();
}

void ensure_section(ZebConfigParser& ini, std::string_view sec) {
  if (!ini.has_section(sec)) ini.add_section(sec);
}

// Reads the file, lets `write` change the parsed content and writes all of it back, so the
// sections that `write` does not touch are carried over. If `write` throws, the file on disk is
// left as it was.
template <typename Write>
void update_file(const std::string& fn, Write write) {
  ZebConfigParser ini(fn, "cp1250");
  write(ini);
  write_ini_file(ini, fn);
}

}  // namespace

// All prefixes from number 0 to 99 for each word, built once on first use. The position must equal
// what prefix_index returns, since read_record uses that as a subscript; the hundred entries per
// word and the lack of zero padding are both part of this.
const std::vector<std::string>& material_prefixes() {
  static const std::vector<std::string> prefixes = [] {
    std::vector<std::string> p;
    p.reserve(kMaterialWords.size() * 100);
    for (std::string_view w : kMaterialWords) {
      for (int i = 0; i < 100; ++i) p.push_back(std::string(w) + std::to_string(i));
    }
    return p;
  }();
  return prefixes;
}

// Splits a flat section into plain fields and one map per material prefix. Materials come out in
// the order in which their prefixes first appear; read_record sorts them later.
Deprefixed deprefix_dict(const Map& d) {
  Deprefixed out;
  for (const auto& [k, v] : d) {
    size_t len = 0;
    // Keys that only resemble a material key, such as "Aggregate01_Weight", are kept among the
    // plain fields under their full name.
    if (prefix_index(k, &len) < 0) {
      out.fields.set(k, v);
      continue;
    }
    // For "Aggregate10_Weight" len is 11: the prefix is "Aggregate10", and the field name starts
    // one past the "_", at 12.
    std::string prefix = k.substr(0, len);
    auto it = std::find_if(out.materials.begin(), out.materials.end(),
                           [&](const auto& m) { return m.first == prefix; });
    if (it == out.materials.end()) {
      out.materials.emplace_back(prefix, Map());
      // Appending may invalidate the old iterator, so it is taken anew before use.
      it = out.materials.end() - 1;
    }
    it->second.set(k.substr(len + 1), v);
  }
  return out;
}

// Returns a new map with the same keys, typed where the prototype knows them. The source stays
// unchanged, so the caller may assign the result back to it.
Map retype_dict(const Map& d, Prototype prototype) {
  Map out;
  out.reserve(d.size());
  for (const auto& [k, v] : d) {
    // Empty text becomes null before the type is looked at. An empty number is therefore no error,
    // and empty text fields and unlisted fields become null as well.
    Value value = v.is_str() && v.as_str().empty() ? Value() : v;
    const FieldProto* f = find_field(prototype, k);
    out.set(k, f ? retype_value(k, value, f->type) : std::move(value));
  }
  return out;
}

// Sets `t` to seconds since 1970 in UTC, reading Date and Time as local time in Prague.
void add_timestamp(Map& d) {
  const Value* date_v = d.find("Date");
  const Value* time_v = d.find("Time");
  // A missing key just leaves the time unknown, with `t` present but null.
  if (!date_v || !time_v) {
    d.set("t", Value());
    return;
  }
  // Unlike a missing key, one that is present without text is an error. An empty Date or Time in a
  // file ends up here, since retype_dict has made it null. The exception names Date first if both
  // are at fault.
  if (!date_v->is_str() || !time_v->is_str()) {
    throw RecordValueError("Date and Time must both be given to set the time, got " +
                               date_v->repr() + " and " + time_v->repr(),
                           date_v->is_str() ? "Time" : "Date");
  }
  auto local = parse_local(date_v->as_str(), time_v->as_str());
  if (!local) {
    throw RecordValueError("'" + date_v->as_str() + " " + time_v->as_str() +
                               "' does not match DD.MM.YYYY H:mm or DD.MM.YYYY H:mm:ss",
                           "Time");
  }
  // Looked up once and kept for later calls, as the zone does not depend on the record.
  static const date::time_zone* const zone = date::locate_zone("Europe/Prague");
  date::local_info info = zone->get_info(*local);
  // Unique and ambiguous times take the first offset (summer time in the doubled autumn
  // hour); a time in the skipped spring hour takes the offset before the change.
  date::sys_seconds sys{local->time_since_epoch() - info.first.offset};
  // In summer the offset is two hours, so 14:00 local time is counted as 12:00 UTC.
  d.set("t", Value(static_cast<double>(sys.time_since_epoch().count())));
}

Value recipe_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kRecipeKind);
}
Value order_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kOrderKind);
}
Value batch_request_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kBatchRequestKind);
}
Value batch_evidence1_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kBatchEvidence1Kind);
}
Value batch_evidence2_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kBatchEvidence2Kind);
}
Value interruption_from_ini(const ZebConfigParser& ini, std::string_view sec) {
  return read_record(ini, sec, kInterruptionKind);
}

Value recipe_from_ini_f(const std::string& fn, std::string_view sec) {
  return recipe_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}
Value order_from_ini_f(const std::string& fn, std::string_view sec) {
  return order_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}
Value batch_request_from_ini_f(const std::string& fn, std::string_view sec) {
  return batch_request_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}
Value batch_evidence1_from_ini_f(const std::string& fn, std::string_view sec) {
  return batch_evidence1_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}
Value batch_evidence2_from_ini_f(const std::string& fn, std::string_view sec) {
  return batch_evidence2_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}
Value interruption_from_ini_f(const std::string& fn, std::string_view sec) {
  return interruption_from_ini(ZebConfigParser(fn, "cp1250"), sec);
}

// Gathers five kinds of record from one file under their section names; interruptions are not
// among them. Each kind parses the file afresh, and a section that is absent has no key in the
// result. A bad value in one section throws, and then nothing is returned for the others either.
Map read_complete_ini(const std::string& fn) {
  Map out;
  auto put = [&](const char* sec, Value rec) {
    if (!rec.is_null()) out.set(sec, std::move(rec));
  };
  put("Order", order_from_ini_f(fn));
  put("Recipe", recipe_from_ini_f(fn));
  put("Batch_Request", batch_request_from_ini_f(fn));
  put("Batch_Evidence1", batch_evidence1_from_ini_f(fn));
  put("Batch_Evidence2", batch_evidence2_from_ini_f(fn));
  return out;
}

// First writer family: every value is turned into text by plain_text. Keys are set or overwritten
// but never removed, so materials already in the section and not in `d` stay there.
void generic_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  ensure_section(ini, sec);
  for (const auto& [k, v] : d) {
    if (!v.is_list()) {
      ini.set(sec, k, plain_text(v));
      continue;
    }
    for (const Value& entry : v.as_list()) {
      // Each list entry must carry `_k_orig`, as read_record sets it. With "Aggregate2" the field
      // Weight is written as Aggregate2_Weight.
      const std::string& prefix = entry.as_map().at("_k_orig").as_str();
      for (const auto& [field, value] : entry.as_map()) {
        // Leaves out `_k_orig` and `_type`, which serve only in memory. Keys of the record itself
        // are not filtered this way, unlike in nested_dict_to_ini.
        if (!field.starts_with('_')) ini.set(sec, prefix + "_" + field, plain_text(value));
      }
    }
  }
}

void generic_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  update_file(fn, [&](ZebConfigParser& ini) { generic_to_ini(d, ini, sec); });
}

// This writer and its siblings below add no checks or typing of their own; a change to
// generic_to_ini affects all of them.
void recipe_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  generic_to_ini(d, ini, sec);
}
void order_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  generic_to_ini(d, ini, sec);
}
void batch_request_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  generic_to_ini(d, ini, sec);
}
void batch_evidence1_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  generic_to_ini(d, ini, sec);
}
void batch_evidence2_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  generic_to_ini(d, ini, sec);
}
void recipe_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}
void order_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}
void batch_request_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}
void batch_evidence1_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}
void batch_evidence2_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}
void interruption_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  generic_to_ini_f(d, fn, sec);
}

// Second writer family: the value goes to the parser unconverted, so its text form is decided
// there and not by plain_text. With a prefix, each key is written as prefix, "_" and key.
void dict_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec,
                 std::string_view prefix) {
  ensure_section(ini, sec);
  for (const auto& [k, v] : d) {
    // Keys that begin with "_" are bookkeeping and are left out at this level too.
    if (k.starts_with('_')) continue;
    ini.set(sec, prefix.empty() ? k : std::string(prefix) + "_" + k, v);
  }
}

// Like generic_to_ini for a record with materials, but with the parser's own text form and without
// the record's "_" keys.
void nested_dict_to_ini(const Map& d, ZebConfigParser& ini, std::string_view sec) {
  ensure_section(ini, sec);
  for (const auto& [k, v] : d) {
    if (k.starts_with('_')) continue;
    if (!v.is_list()) {
      ini.set(sec, k, v);
      continue;
    }
    for (const Value& entry : v.as_list()) {
      // The entry's own prefix goes in front of its fields, and dict_to_ini drops `_k_orig` and
      // `_type` on the way.
      dict_to_ini(entry.as_map(), ini, sec, entry.as_map().at("_k_orig").as_str());
    }
  }
}

void dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec,
                   std::string_view prefix) {
  update_file(fn, [&](ZebConfigParser& ini) { dict_to_ini(d, ini, sec, prefix); });
}

void nested_dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  update_file(fn, [&](ZebConfigParser& ini) { nested_dict_to_ini(d, ini, sec); });
}

// The whole text is encoded in memory before the file is touched, so an error while producing it
// leaves the existing file as it was.
void write_ini_file(const ZebConfigParser& ini, const std::string& fn) {
  std::ostringstream text;
  ini.write(text, "cp1250");
  replace_file(fn, text.str());
}

}  // namespace zeb
