/*
 * Translates signal assignments from configuration into signal memory names, and names back into
 * indexes that select calibration keys. The digital and analog getters test the raw text for an
 * unassigned marker first and convert it to a number only afterwards, so a marker gives null and
 * not a conversion error. The calibration readers go the other way: they take the digits at the
 * end of a name and build the settings key from them. No state is kept between calls; each result
 * depends on the arguments and the configuration read.
 */
#include "zeblib/link/signals.h"

#include <cstdio>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/text.h"

namespace zeb {

namespace {

bool unassigned(const std::optional<std::string>& value) {
  return !value || value->empty() || *value == "x" || *value == "255";
}

// The name for index |n| with `width` digits at least; `n` comes from the reader's conversion.
std::string reference_name(const char* prefix, int64_t n, int width) {
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude has no
  // signed counterpart.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%0*llu", prefix, width,
                static_cast<unsigned long long>(magnitude));
  return buf;
}

Value digital_sig(const char* prefix, const ZebConfigParser& ini, std::string_view section,
                  std::string_view key) {
  const std::optional<std::string> value = ini.get(section, key, std::nullopt);
  if (unassigned(value)) return nullptr;
  const int64_t n = ini.getint(section, key);
  std::string name = reference_name(prefix, n, 3);
  // The sign comes from the text because "-0" converts to 0 and would lose it. unassigned() has
  // already ruled out an empty value, so the first character exists. "-7" gives magnitude 7 and
  // the name "!IORSH_DI_007".
  return (*value)[0] == '-' ? "!" + name : name;
}

// The index written at the end of a signal name ("IORSH_AI_05" -> 5, "!IORSH_DI_017" -> 17).
int64_t trailing_index(std::string_view name) {
  // Walks back over the digits only, so the prefix and a leading "!" play no part: for
  // "IORSH_AI_05" it stops at 9 and parses "05".
  size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  const std::optional<int64_t> index = parse_int(name.substr(start));
  if (!index) throw ValueError("signal name '" + std::string(name) + "' ends in no index");
  return *index;
}

}  // namespace

std::string_view signal_prefix(SignalKind kind) {
  // Each result views a string literal, so its data() ends in a null character; the callers that
  // pass it to "%s" rely on this.
  switch (kind) {
    case SignalKind::kDigitalInput:
      return "IORSH_DI_";
    case SignalKind::kDigitalOutput:
      return "IORSH_DO_";
    case SignalKind::kAnalogInput:
      return "IORSH_AI_";
    case SignalKind::kAnalogOutput:
      return "IORSH_AO_";
  }
  return "";
}

std::string signal_name(SignalKind kind, int index) {
  char buf[32];
  // The widths are minimums: analog index 5 gives "05" and 100 gives "100", the forms
  // parse_signal_name() accepts.
  std::snprintf(buf, sizeof buf, is_digital(kind) ? "%s%03d" : "%s%02d",
                signal_prefix(kind).data(), index);
  return buf;
}

bool exchanged_signal(std::string_view name) {
  const std::optional<SignalAddress> a = parse_signal_name(name);
  // Indexes count from 0, so digital 127 is exchanged and 128 is not. An inverted name does not
  // parse and gives false.
  return a && a->index < exchanged_count(a->kind);
}

std::string counter_name(int i) { return "counter_" + std::to_string(i); }

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool is_counter_name(std::string_view name) { return name.rfind("counter_", 0) == 0; }

std::string_view material_abbreviation(std::string_view material_class) {
  for (const MaterialClass& m : kMaterialClasses) {
    if (m.name == material_class) return m.abbreviation;
  }
  throw ValueError("'" + std::string(material_class) + "' is not a material class");
}

Value get_di_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key) {
  return digital_sig(signal_prefix(SignalKind::kDigitalInput).data(), ini, section, key);
}

Value get_do_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key) {
  return digital_sig(signal_prefix(SignalKind::kDigitalOutput).data(), ini, section, key);
}

Value get_ai_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key) {
  if (unassigned(ini.get(section, key, std::nullopt))) return nullptr;
  const int64_t n = ini.getint(section, key);
  // Analog references are never inverted; a negative one keeps its sign, matching no input.
  char buf[48];
  // The minus sign counts towards the width: -5 gives "IORSH_AI_-5", which parse_signal_name()
  // rejects because "-" is no digit.
  std::snprintf(buf, sizeof buf, "%s%02lld", signal_prefix(SignalKind::kAnalogInput).data(),
                static_cast<long long>(n));
  return std::string(buf);
}

std::pair<Value, Value> sig_to_pos_and_neg(const Value& name) {
  if (name.is_null()) return {nullptr, nullptr};
  const std::string& s = name.as_str();
  if (!s.empty() && s[0] == '!') return {nullptr, s.substr(1)};
  return {name, nullptr};
}

std::pair<int64_t, double> get_ai_offset_coeff(const ZebConfigParser& settings_ini,
                                               std::string_view name) {
  // The whole index, not only its last two digits, so that an index above 99 cannot silently
  // take another input's calibration.
  const std::string i = std::to_string(trailing_index(name));
  return {settings_ini.getint("AnalogInput_Offsets", "Offset" + i),
          settings_ini.getfloat("AnalogInput_Coefficients", "Coefficient" + i)};
}

// For "IORSH_DI_017" the index is 17, and 17 % 8 = 1 selects "Counter1".
double get_counter_coeff(const ZebConfigParser& settings_ini, std::string_view name) {
  // The I/O unit counts a block of eight inputs: counter j counts input 8 * block + j.
  const int64_t counter = trailing_index(name) % kCounterBlock;
  return settings_ini.getfloat("Counter_Coefficients", "Counter" + std::to_string(counter));
}

SiloToBin load_silo_to_bin_mapping(const std::string& base_ini_fn) {
  const ZebConfigParser ini(base_ini_fn, "cp1250");
  const ZebConfigParser::SectionView outputs = ini["BinaryOutput_Signals"];
  SiloToBin silo_to_bin;
  for (const std::string_view material : {"Aggregate", "Cement", "Water", "Admixture"}) {
    const std::string abbreviation(material_abbreviation(material));
    for (int silo = 1; silo <= 9; ++silo) {
      for (int bin = 1; bin <= 9; ++bin) {
        const std::string key =
            "O_" + abbreviation + std::to_string(silo) + "intoBin" + std::to_string(bin);
        const std::optional<std::string> value = outputs.get(key, std::nullopt);
        // unassigned() would not do here, since it also drops empty values, which count as
        // assigned in this mapping.
        if (!value || *value == "x" || *value == "255") continue;
        // Bins are tried in ascending order and a later one overwrites: a silo assigned to bins 2
        // and 5 ends with 5.
        silo_to_bin[{std::string(material), silo}] = bin;
      }
    }
  }
  return silo_to_bin;
}

}  // namespace zeb
