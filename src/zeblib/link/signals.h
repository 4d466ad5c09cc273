// The names of the I/O unit's signals, and the signal references of base.ini and calibration
// of settings.ini.
//
// Signal names. The signal memory names every address of the I/O unit by its kind and index:
// "IORSH_DI_007" a digital input (what the controller reads), "IORSH_DO_012" a digital output
// (what the controller drives), "IORSH_AI_05" an analog input, "IORSH_AO_05" an analog output.
// A digital index has three digits, an analog one two (three from 100 on). The controller
// exchanges the first 128 digital and 64 analog signals of each direction with the unit; the
// unit counts the rising edges of one block of eight digital inputs in its pulse counters,
// which recordings name "counter_0".."counter_7". These texts are data (files, recordings and
// the monitor carry them): they never change.
//
// Signal references. base.ini assigns each signal
// the control system knows by name ("I_PC", "O_AggregateRequirement") an index of the I/O unit
// in [BinaryInput_Signals], [BinaryOutput_Signals] and [AnalogInput_Signals]; these functions
// turn an assignment into the signal memory name ("IORSH_DI_007"), null when unassigned, and read
// the calibration of analog inputs and pulse counters. Called at start-up by one thread; no
// logging.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zeblib/value/value.h"

namespace zeb {

class ZebConfigParser;

enum class SignalKind { kDigitalInput, kDigitalOutput, kAnalogInput, kAnalogOutput };

struct SignalAddress {
  SignalKind kind;
  int index;
  bool operator==(const SignalAddress&) const = default;
};

// Indexes of each kind the signal memory holds (0..999).
inline constexpr int kSignalIndexes = 1000;
// Signals of each direction the controller exchanges with the I/O unit.
inline constexpr int kExchangedDigital = 128;
inline constexpr int kExchangedAnalog = 64;
// Digital inputs in the block the unit's pulse counters count, and so the number of counters.
inline constexpr int kCounterBlock = 8;
// The raw count of an analog measurement at full scale, and the lowest raw count: the 14-bit
// signed range the equipment's converters clamp to (the link itself carries 16 bits).
inline constexpr int kAnalogFullScale = 8191;
inline constexpr int kAnalogRawMin = -8192;

constexpr bool is_digital(SignalKind kind) {
  return kind == SignalKind::kDigitalInput || kind == SignalKind::kDigitalOutput;
}
// Inputs are what the plant drives and the controller reads.
constexpr bool is_input(SignalKind kind) {
  return kind == SignalKind::kDigitalInput || kind == SignalKind::kAnalogInput;
}
constexpr int exchanged_count(SignalKind kind) {
  return is_digital(kind) ? kExchangedDigital : kExchangedAnalog;
}

// "IORSH_DI_", "IORSH_DO_", "IORSH_AI_" or "IORSH_AO_".
std::string_view signal_prefix(SignalKind kind);
// The kind a name's prefix gives, whatever follows it ("IORSH_AI_x" is an analog input by
// name, though no address); nullopt for a name of no kind ("counter_0", "Bin1.amount").
// Every signal a pass drives comes through here and parse_signal_name(): both are inline, and
// the common prefix is compared in one step.
inline std::optional<SignalKind> signal_kind(std::string_view name) {
  if (name.size() < 9) return std::nullopt;
  const char* p = name.data();
  if (std::memcmp(p, "IORSH_", 6) != 0 || p[8] != '_') return std::nullopt;
  if (p[6] == 'D') {
    if (p[7] == 'I') return SignalKind::kDigitalInput;
    if (p[7] == 'O') return SignalKind::kDigitalOutput;
  } else if (p[6] == 'A') {
    if (p[7] == 'I') return SignalKind::kAnalogInput;
    if (p[7] == 'O') return SignalKind::kAnalogOutput;
  }
  return std::nullopt;
}
// The address a fixed signal name stands for: the prefix, then exactly three digits for a
// digital signal, two for an analog one or three from 100 on. Nullopt for anything else
// ("IORSH_DI_7", "IORSH_AI_099", "IORSH_DO_-12", "!IORSH_DI_007").
inline std::optional<SignalAddress> parse_signal_name(std::string_view name) {
  const size_t size = name.size();
  if (size < 11 || size > 12) return std::nullopt;
  const std::optional<SignalKind> kind = signal_kind(name);
  if (!kind) return std::nullopt;
  // A digit's value, or more than 9 for any other character.
  auto digit = [&](size_t i) { return static_cast<unsigned char>(name[i]) - unsigned{'0'}; };
  const unsigned d0 = digit(9), d1 = digit(10);
  if (d0 > 9 || d1 > 9) return std::nullopt;
  int index = static_cast<int>(d0 * 10 + d1);
  if (size == 12) {
    const unsigned d2 = digit(11);
    if (d2 > 9) return std::nullopt;
    index = index * 10 + static_cast<int>(d2);
    if (!is_digital(*kind) && index < 100) return std::nullopt;
  } else if (is_digital(*kind)) {
    return std::nullopt;
  }
  return SignalAddress{*kind, index};
}
// The fixed name of an address; `index` within 0..kSignalIndexes - 1.
std::string signal_name(SignalKind kind, int index);
// Whether the fixed name `name` is exchanged with the controller (index below 128 or 64).
bool exchanged_signal(std::string_view name);

// The name recordings give pulse counter `i` ("counter_3"), and whether a name is one.
std::string counter_name(int i);
bool is_counter_name(std::string_view name);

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
