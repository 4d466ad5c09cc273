// Signal references of base.ini and calibration of settings.ini. base.ini assigns each signal
// the control system knows by name ("I_PC", "O_AggregateRequirement") an index of the I/O unit
// in [BinaryInput_Signals], [BinaryOutput_Signals] and [AnalogInput_Signals]; these functions
// turn an assignment into the signal memory name ("IORSH_DI_007"), null when unassigned, and read
// the calibration of analog inputs and pulse counters. Called at start-up by one thread; no
// logging.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "zeblib/value.h"

namespace zeb {

class ZebConfigParser;

// A material class and the three-letter abbreviation base.ini signal keys use for it.
struct MaterialClass {
  std::string_view name;
  std::string_view abbreviation;
};

// In the order the derivation walks them.
inline constexpr std::array<MaterialClass, 4> kMaterialClasses = {{
    {"Aggregate", "AGG"},
    {"Admixture", "ADM"},
    {"Cement", "CEM"},
    {"Water", "WTR"},
}};

// The abbreviation of a material class name; ValueError for a name that is not a class.
std::string_view material_abbreviation(std::string_view material_class);

// Signal name of a digital input ("IORSH_DI_%03d") or output ("IORSH_DO_%03d"), or null when
// the reference is unassigned (section or key absent, empty value, "x" or "255"). A value with
// a leading "-" gives the inverted name "!IORSH_DI_007" (minus zero too). A value that is not a
// whole number is a BadValueError naming the file, section and key.
Value get_di_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key);
Value get_do_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key);
// Signal name of an analog input ("IORSH_AI_%02d"), or null; the same rules without inversion.
Value get_ai_sig(const ZebConfigParser& ini, std::string_view section, std::string_view key);

// Splits a possibly inverted name: "n" gives (n, null), "!n" gives (null, n), null (null, null).
std::pair<Value, Value> sig_to_pos_and_neg(const Value& name);

// (offset, coefficient) of an analog input from [AnalogInput_Offsets] "Offset<i>" and
// [AnalogInput_Coefficients] "Coefficient<i>", i the input's index without leading zeros.
// A missing section or key, or a value that does not convert, raises the reader's error.
std::pair<int64_t, double> get_ai_offset_coeff(const ZebConfigParser& settings_ini,
                                               std::string_view name);

// Coefficient of the pulse counter that counts the digital input `name`: counter n modulo 8,
// from [Counter_Coefficients] "Counter<j>". Missing or unparsable: the reader's error.
double get_counter_coeff(const ZebConfigParser& settings_ini, std::string_view name);

// (material class, silo number) -> number of the bin the silo feeds.
using SiloToBin = std::map<std::pair<std::string, int>, int>;

// Reads base.ini again and maps every silo 1..9 whose output "O_<abbr><s>intoBin<b>" is assigned
// (present and neither "x" nor "255"; empty counts as assigned) for bins 1..9; a silo assigned
// into several bins maps to the highest. No [BinaryOutput_Signals]: MissingSectionError.
SiloToBin load_silo_to_bin_mapping(const std::string& base_ini_fn);

}  // namespace zeb
