/*
 * Carries equipment parameters from INI sections to the keys of a plant description.
 * parameters_from_ini_f types the values, from_legacy_params renames them through the constant
 * tables into a partial structure and has fill_probes finish it, and merge_deep lays such maps
 * over one another. Table keys with a leading underscore are intermediates that fill_probes or
 * apply_lubrication_interval removes. The latter needs the merged structure, because it picks
 * nodes by `_type`, which the partial one lacks.
 */
#include "zeblib/derive/comm.h"

#include <string>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/derive_internal.h"
#include "zeblib/value/text.h"

namespace zeb {

namespace {

using derive::text_of;

// The consistency rows cross over: `consistency_empty` comes from the maximum and
// `consistency_full` from the minimum.
constexpr LegacyParam kMixer[] = {
    {"volume", "Volume"},
    {"consistency_empty", "Consistency_Maximum"},
    {"consistency_full", "Consistency_Minimum"},
    {"autostop_timeout", "Idle_Duration"},
    {"horn_duration", "Horn_Duration"},
    {"semaphore_duration", "Semaphore_Duration"},
    {"start_impulse_duration", "Pulse_Duration"},
    {"vibration", "Vibration"},
    {"vibration_duration", "Vibration_Duration"},
    {"first_pour_confirm", "FirstPour_Confirm"},
    {"additional_opening_duration_in_last_batch",
     "Additional_Mixer_Opening_Duration_In_Last_Batch"},
    {"lubrication_automatic", "Lubricating_Automatic"},
    {"lubrication_duration", "Lubricating_Duration"},
    {"_lubrication_interval_hours", "Lubricating_Interval"},
    {"lubrication_pulse_max", "Lubricating_Pulse_Max"},
};

constexpr LegacyParam kLift[] = {
    {"check_run_duration", "Check_Run_Duration"},
    {"coming_down_delay", "Coming_Down_Delay"},
    {"wait_in_waiting_duration", "Waiting_Point_Min_Duration"},
    {"start_delay", "Start_Delay"},
    {"start_delay_of_first_batch", "Start_Delay_Of_First_Batch"},
};

// There are no lubrication rows here, and apply_lubrication_interval looks for type "Mixer" alone,
// so lubrication values in the INI section are not passed on.
constexpr LegacyParam kLiftedMixer[] = {
    {"volume", "Volume"},
    {"consistency_empty", "Consistency_Maximum"},
    {"consistency_full", "Consistency_Minimum"},
    {"autostop_timeout", "Idle_Duration"},
    {"horn_duration", "Horn_Duration"},
    {"semaphore_duration", "Semaphore_Duration"},
    {"start_impulse_duration", "Pulse_Duration"},
    {"vibration", "Vibration"},
    {"vibration_duration", "Vibration_Duration"},
    {"first_pour_confirm", "FirstPour_Confirm"},
    {"check_run_duration", "Check_Run_Duration"},
    {"wait_in_waiting_duration", "Waiting_Point_Min_Duration"},
};

constexpr LegacyParam kScale[] = {
    {"range", "Range"},
    {"steadying_duration", "Quiet_Duration"},
    {"empty_threshold", "Tolerance_Zero"},
    {"tolerance", "Tolerance"},
};

// Unlike kScale this has no `tolerance` row, so a Tolerance value in a flowmeter's section is read
// but not passed on.
constexpr LegacyParam kFlowmeter[] = {
    {"range", "Range"},
    {"steadying_duration", "Quiet_Duration"},
    {"empty_threshold", "Tolerance_Zero"},
};

// Shared by Silo and FlowSilo.
constexpr LegacyParam kSilo[] = {
    {"humidity_theoretical", "Humidity_Theoretical"},
    {"_moisture_probe_number", "HumidityProbe_Number"},
    {"temperature", "Temperature"},
    {"_thermometer_number", "Thermometer_Number"},
    {"density_current", "Density_Current"},
    {"density_average", "Density_Average"},
    {"time_distance_to_conveyer_end", "TimeDistanceToConveyerEnd"},
    {"measure_increment_volume_delay", "MeasureIncrement_Volume_Delay"},
    {"fine_dosing_threshold", "Batch_Fine"},
    {"vibration_automatic", "Vibration_Automatic"},
    {"vibrate_after", "Vibration_Start_Delay"},
    {"aeration_automatic", "Ripple_Automatic"},
    {"aerate_after", "Ripple_Start_Delay"},
    {"automatic_pour_retries", "AutomaticPourRetries"},
};

constexpr LegacyParam kBin[] = {
    {"capacity", "Capacity"},
    {"flush_weight", "Flush_Weight"},
    {"flush_duration", "Flush_Duration"},
    {"filling_delay", "Filling_Delay"},
    {"close_delay", "Close_Delay"},
    {"addition_order", "Addition_Order"},
    {"vibration_amount", "Vibration_Amount"},
};

constexpr LegacyParam kSbmBin[] = {
    {"capacity", "Capacity"},
    {"filling_delay", "Filling_Delay"},
    {"close_delay", "Close_Delay"},
};

// "<class>_Bin<b>_Silo<s>" anywhere after the start, as the control system names silo sections.
bool is_silo_section(std::string_view name) {
  // Looser than the format: "Cement_Bin2_Silo5_X" passes too, and parameters_from_ini_f then
  // refuses it instead of taking it for an ordinary section.
  const size_t bin = name.find("_Bin");
  return bin != std::string_view::npos && name.find("_Silo", bin + 4) != std::string_view::npos;
}

std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(separator, start);
    // For the last part end is npos, and substr cuts the oversized length at the end of the text.
    // Empty parts are kept, so "a__b" gives three parts and the result is never empty.
    parts.emplace_back(s.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The path must hold at least one key, since back() names the leaf.
void store_leaf(Map& into, const std::vector<std::string>& path, const Value& value) {
  Map* m = &into;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*m)[path[i]];
    if (!next.is_map()) next = Map();
    m = &next.as_map();
  }
  m->set(path.back(), value);
}

// path is one shared stack: each level pushes its key and pops it again, and a leaf takes a copy.
// {a: {b: 1}, c: 2} gives (a, b) with 1, then (c) with 2.
void expand_into(const Map& d, std::vector<std::string>& path,
                 std::vector<std::pair<std::vector<std::string>, Value>>& leaves) {
  for (const auto& [key, value] : d) {
    path.push_back(key);
    if (value.is_map()) {
      expand_into(value.as_map(), path, leaves);
    } else {
      leaves.emplace_back(path, value);
    }
    path.pop_back();
  }
}

}  // namespace

// The count 9 is repeated in the header's declaration, and both must change when a type is added.
const std::array<LegacyParamsOfType, 9> kLegacyParamsMap = {{
    {"Mixer", kMixer},
    {"Lift", kLift},
    {"LiftedMixer", kLiftedMixer},
    {"Scale", kScale},
    {"Flowmeter", kFlowmeter},
    {"Silo", kSilo},
    {"FlowSilo", kSilo},
    {"Bin", kBin},
    {"SBMBin", kSbmBin},
}};

std::span<const LegacyParam> legacy_params_of(std::string_view type) {
  for (const LegacyParamsOfType& t : kLegacyParamsMap) {
    if (t.type == type) return t.rows;
  }
  return {};
}

Map parameters_from_ini_f(const std::string& fn, const SiloToBin& silo_to_bin) {
  const ZebConfigParser ini(fn, "cp1250");
  Map params;
  for (const std::string& section : ini.sections()) {
    if (section == "General") continue;
    std::string node_key;
    if (is_silo_section(section)) {
      const std::vector<std::string> parts = split(section, '_');
      // Three parts mean two underscores, and is_silo_section has found "_Bin" and "_Silo" at
      // them, so dropping 3 and 4 characters leaves the numbers: "Cement_Bin2_Silo5" gives 2 and
      // 5. A class name with an underscore makes four parts and is refused below.
      const std::optional<int64_t> bin =
          parts.size() == 3 ? parse_int(std::string_view(parts[1]).substr(3)) : std::nullopt;
      const std::optional<int64_t> silo =
          parts.size() == 3 ? parse_int(std::string_view(parts[2]).substr(4)) : std::nullopt;
      if (!bin || !silo) {
        throw BadValueError(fn + ": section [" + section +
                                "] is not a silo section of the form <class>_Bin<b>_Silo<s>",
                            fn, section);
      }
      if (!silo_to_bin.empty()) {
        // If the map puts Cement silo 5 in bin 2, the section Cement_Bin1_Silo5 is dropped here.
        // With an empty map the bin is ignored and either section would become CementSilo5.
        const auto it = silo_to_bin.find({parts[0], static_cast<int>(*silo)});
        if (it == silo_to_bin.end() || it->second != *bin) continue;
      }
      node_key = parts[0] + "Silo" + std::to_string(*silo);
    } else if (section == "Lift" || section == "Mixer") {
      node_key = section + "1";
    } else {
      for (char c : section) {
        if (c != '_') node_key += c;
      }
    }
    Map values;
    // The view is a temporary, but items() refers into ini, which outlives the loop.
    for (const auto& [key, text] : ini[section].items()) {
      if (text.empty()) {
        // from_legacy_params passes over nulls, so an empty INI value leaves a derived one
        // standing after the merge.
        values.set(key, nullptr);
      } else if (text.find_first_of(".,") != std::string::npos) {  // "1,5": a real miswritten
        values.set(key, ini.getfloat(section, key));
      } else {
        values.set(key, ini.getint(section, key));
      }
    }
    params.set(node_key, std::move(values));
  }
  return params;
}

Structure from_legacy_params(const Structure& stru, const Map& params) {
  Structure result;
  for (const auto& [node_key, description] : stru) {
    if (!description.is_map()) continue;
    const Map& d = description.as_map();
    // The redirect wins over the node's own type, so a node can borrow another type's rows and,
    // with `_params_from_k`, another node's values.
    std::string type = text_of(d, "_params_from_type");
    if (type.empty()) type = text_of(d, "_type");
    const std::span<const LegacyParam> rows = legacy_params_of(type);
    if (rows.empty()) continue;
    std::string params_key = text_of(d, "_params_from_k");
    if (params_key.empty()) params_key = node_key;
    const Value* node_params = params.find(params_key);
    if (node_params == nullptr || !node_params->is_map()) continue;
    for (const LegacyParam& row : rows) {
      const Value* v = node_params->as_map().find(row.ini_key);
      if (v == nullptr || v->is_null()) continue;
      // operator[] adds the entry, so it is called only once a value is in hand; nodes that
      // receive nothing stay out of the result.
      Value& out = result[node_key];
      if (!out.is_map()) out = Map();
      out.as_map().set(row.key, *v);
    }
  }
  fill_probes(result);
  return result;
}

void fill_probes(Structure& partial) {
  struct Probe {
    std::string_view number_key, key, prefix;
  };
  constexpr Probe kProbes[] = {
      {"_moisture_probe_number", "moisture_probe", "MoistureProbe"},
      {"_thermometer_number", "thermometer", "Thermometer"},
  };
  for (auto& [node_key, description] : partial) {
    if (!description.is_map()) continue;
    Map& d = description.as_map();
    for (const Probe& p : kProbes) {
      const Value* number = d.find(p.number_key);
      if (number == nullptr) continue;
      // Copied because erase destroys the entry that number points to.
      const Value n = *number;
      d.erase(p.number_key);
      if (n.truthy()) d.set(p.key, std::string(p.prefix) + std::to_string(n.as_int()));
    }
  }
}

std::vector<std::pair<std::vector<std::string>, Value>> expand_dict(const Map& d) {
  std::vector<std::pair<std::vector<std::string>, Value>> leaves;
  std::vector<std::string> path;
  expand_into(d, path, leaves);
  return leaves;
}

Map merge_deep(std::span<const Map* const> maps) {
  Map result;
  // {A: {x: 1}} and {A: {y: 2}} give {A: {x: 1, y: 2}}. A null is a leaf like any other and
  // overwrites an earlier value, while a node whose description is an empty map is absent unless
  // another argument fills it.
  for (const Map* m : maps) {
    for (const auto& [path, value] : expand_dict(*m)) store_leaf(result, path, value);
  }
  return result;
}

void apply_lubrication_interval(Structure& stru) {
  for (auto& [node_key, description] : stru) {
    if (!description.is_map() || text_of(description.as_map(), "_type") != "Mixer") continue;
    Map& d = description.as_map();
    const Value* hours = d.find("_lubrication_interval_hours");
    if (hours == nullptr) continue;
    const Value h = *hours;
    d.erase("_lubrication_interval_hours");
    // Uses the copy taken before the erase: 8 hours give 28800.
    if (h.truthy()) d.set("lubrication_interval", h * Value(3600));
  }
}

}  // namespace zeb
