// Import of the control system's equipment parameters (parameters.ini) into a plant structure.
// parameters_from_ini_f reads the file into a parameters map keyed by node key,
// from_legacy_params translates parameter names into description keys by kLegacyParamsMap, and
// merge_deep adds the result to the derived structure. Called at start-up by one thread; nothing
// here logs.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeblib/config/structure.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/value.h"

namespace zeb {

// One row of the translation table: description key <- parameters.ini key.
struct LegacyParam {
  std::string_view key;
  std::string_view ini_key;
};

// The rows of one node type, in the order they are applied.
struct LegacyParamsOfType {
  std::string_view type;
  std::span<const LegacyParam> rows;
};

// Every node type that takes parameters; no other type receives any.
extern const std::array<LegacyParamsOfType, 9> kLegacyParamsMap;

// The rows of `type`; empty when the type takes no parameters.
std::span<const LegacyParam> legacy_params_of(std::string_view type);

// Reads parameters.ini into node key -> (parameter name -> value): null for an empty value, a
// real when the text holds a ".", else a whole number. [General] is skipped; a silo section
// "<class>_Bin<b>_Silo<s>" gives "<class>Silo<s>" and is skipped when `silo_to_bin` is not empty
// and does not map (class, s) to b; [Lift] and [Mixer] give "Lift1" and "Mixer1"; any other
// section its name without "_". A later section of the same node key replaces an earlier one.
// A missing file gives an empty map. A value or silo section name that does not convert is a
// BadValueError naming the file, section and key.
Map parameters_from_ini_f(const std::string& fn, const SiloToBin& silo_to_bin);

// The values of `params` that the nodes of `stru` take, as node key -> (description key ->
// value), with probe and thermometer numbers already turned into node keys. A node's type and
// parameters key may be redirected by its `_params_from_type` and `_params_from_k`.
Structure from_legacy_params(const Structure& stru, const Map& params);

// In such a partial structure, replaces `_moisture_probe_number` by `moisture_probe`
// ("MoistureProbe<n>") and `_thermometer_number` by `thermometer` ("Thermometer<n>"); a zero
// number gives neither key, a real number is truncated.
void fill_probes(Structure& partial);

// The leaves of a nested map as (key path, value), depth first in map order. Lists are leaves;
// an empty map contributes nothing.
std::vector<std::pair<std::vector<std::string>, Value>> expand_dict(const Map& d);

// A new nested map holding every leaf of every argument at its key path, later arguments winning;
// keys keep the order of first appearance. A leaf stored where an earlier argument had a map
// replaces that map, and a map stored over an earlier leaf replaces the leaf.
Map merge_deep(std::span<const Map* const> maps);
template <std::same_as<Map>... Maps>
Map merge_deep(const Maps&... maps) {
  if constexpr (sizeof...(maps) == 0) {
    return Map();
  } else {
    const Map* all[] = {&maps...};
    return merge_deep(std::span<const Map* const>(all));
  }
}

// Every "Mixer" node: `_lubrication_interval_hours` is removed and, when it was non-zero,
// `lubrication_interval` set to it times 3600 (hours to seconds; whole stays whole).
void apply_lubrication_interval(Structure& stru);

}  // namespace zeb
