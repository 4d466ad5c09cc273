// Small helpers the derivation steps share: signal lookups in the three signal sections of
// base.ini and the handling of inverted digital references. Internal to the derivation.
#pragma once

#include <spdlog/fmt/fmt.h>

#include <string>
#include <string_view>
#include <utility>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/value.h"

namespace zeb::derive {

inline constexpr std::string_view kDiSection = "BinaryInput_Signals";
inline constexpr std::string_view kDoSection = "BinaryOutput_Signals";
inline constexpr std::string_view kAiSection = "AnalogInput_Signals";

// Digital input, digital output and analog input of base.ini by key, null when unassigned.
inline Value di(const ZebConfigParser& base, std::string_view key) {
  return get_di_sig(base, kDiSection, key);
}
inline Value dout(const ZebConfigParser& base, std::string_view key) {
  return get_do_sig(base, kDoSection, key);
}
inline Value ai(const ZebConfigParser& base, std::string_view key) {
  return get_ai_sig(base, kAiSection, key);
}

// Whether a signal name is wired inverted (carries the leading "!").
inline bool is_inverted(const Value& name) {
  return name.is_str() && !name.as_str().empty() && name.as_str()[0] == '!';
}

// A whole number of a configuration as a Value: null when absent or not a whole number.
inline Value int_or_null(const ZebConfigParser& ini, std::string_view section,
                         std::string_view key) {
  auto v = ini.getint(section, key, std::nullopt);
  return v ? Value(static_cast<long long>(*v)) : Value();
}

// Most devices of one kind a plant can hold: the I/O memory has this many addresses of each
// kind, and every counted device needs at least one of them. A larger count would only make
// the derivation build nodes (and spend memory and time) for devices that cannot be wired.
inline constexpr int64_t kMaxCount = SignalMemory::kIndexes;

// `count`, read from [section] key of `ini`; BadValueError naming them when beyond kMaxCount.
inline int64_t bounded_count(const ZebConfigParser& ini, std::string_view section,
                             std::string_view key, int64_t count) {
  if (count <= kMaxCount) return count;
  throw BadValueError(fmt::format("{}: [{}] {} = {} is more than a plant can hold: the I/O "
                                  "memory has {} addresses of each kind; lower it",
                                  ini.source(), section, key, count, kMaxCount),
                      ini.source(), std::string(section), std::string(key));
}

// [section] key of `ini` (which must hold a whole number) as a count, bounded as above.
inline int64_t bounded_count(const ZebConfigParser& ini, std::string_view section,
                             std::string_view key) {
  return bounded_count(ini, section, key, ini.getint(section, key));
}

// The description of `key`; nullptr when the structure has no such node.
inline Map* node(Map& stru, std::string_view key) {
  Value* v = stru.find(key);
  return v != nullptr && v->is_map() ? &v->as_map() : nullptr;
}

// The `_type` of a description, "" when it has none.
inline std::string type_of(const Map& d) {
  const Value* t = d.find("_type");
  return t != nullptr && t->is_str() ? t->as_str() : std::string();
}

// The text under `key`, "" when absent or not text.
inline std::string text_of(const Map& d, std::string_view key) {
  const Value* v = d.find(key);
  return v != nullptr && v->is_str() ? v->as_str() : std::string();
}

}  // namespace zeb::derive
