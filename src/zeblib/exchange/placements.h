// Two more files of the control system: the silo placements file (which material each silo
// holds) and parameters.ini written back from a parameters map. Both name sections in two
// schemes, the control system's legacy names ("Aggregate_Bin1_Silo2", "Cement_Bin1",
// "Water_Scale1", "Lift", "Mixer", "Miscellaneous") and node keys ("AggregateSilo2"); writers
// use both, readers accept both. Files are Windows-1250 through ZebConfigParser. No logging.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zeblib/link/signals.h"
#include "zeblib/value/value.h"

namespace zeb {

class ZebConfigParser;

// The placements file as key -> placement {type, subtype, name, name_long, silo_minor,
// substitution}: every section that is not a legacy silo section gives a placement under its
// own name; with a non-empty `silo_to_bin`, a legacy silo section "<class>_Bin<b>_Silo<s>"
// whose silo feeds bin b gives "<class>Silo<s>" (replacing the plain section of that name).
// "Name", "LongName" and "Type" absent or blank give null; "Silo_Minor" and "Substitution"
// that are absent or not whole numbers give null. A missing file gives an empty map; a legacy
// section name that does not split into class, bin and silo is a BadValueError.
Map placements_from_ini_f(const std::string& fn, const SiloToBin& silo_to_bin);
// The same from a configuration already read.
Map placements_from_ini(const ZebConfigParser& ini, const SiloToBin& silo_to_bin);

// Replaces `fn` with the placements of `d`: each under "<type>Silo<n>" (n from the key) and,
// when `silo_to_bin` maps (type, n), also under "<type>_Bin<b>_Silo<n>". A placement must have
// `silo_minor` and `substitution` (ValueError otherwise); a key that does not end with a number
// from 1 to 20 is skipped with a warning. The file is replaced whole or not at all.
void placements_to_ini_f(const Map& d, const std::string& fn, const SiloToBin& silo_to_bin);
// The same into a configuration in memory (warnings name `ini.source()`).
void placements_to_ini(const Map& d, ZebConfigParser& ini, const SiloToBin& silo_to_bin);

// Replaces parameters.ini `fn` with the parameters map `d` (node key -> parameter -> value):
// [General] "Changes" one above the old file's (0 when missing or not whole), then each node's
// parameters under its legacy section (when it has one) and under its node key. With a
// non-empty `silo_to_bin`, a silo key without a number from 1 to 20 has no legacy section: it
// is written under its node key only, with a warning. The file is replaced whole or not at all.
void parameters_to_ini_f(const Map& d, const std::string& fn, const SiloToBin& silo_to_bin);

// The legacy section of a node key, or nullopt: "<material>_Bin<n>", "<material>_Scale<n>",
// "<material>_Bin<b>_Silo<n>" (only when `silo_to_bin` maps the silo), "Lift",
// "Miscellaneous", "Mixer". ValueError for a bin, scale or mapped silo key without a material
// or a number, or numbered above 20.
std::optional<std::string> calc_legacy_section(std::string_view k, const SiloToBin& silo_to_bin);

// The first of "Bin", "Scale", "Silo", "Lift", "Miscellaneous", "Mixer" occurring in k.
std::optional<std::string> get_node_type(std::string_view k);
// The first of "Aggregate", "Admixture", "Cement", "Lift", "Miscellaneous", "Mixer", "Water"
// that k begins with. get_material_type is the same lookup.
std::optional<std::string> get_material(std::string_view k);
std::optional<std::string> get_material_type(std::string_view k);
// The first i from 20 down to 1 whose decimal digits end k ("X12" gives 12, "X2" gives 2,
// "X21" gives 1: numbers above 20 are not recognised); nullopt for a null key or none.
std::optional<int> get_index(const std::optional<std::string_view>& k);

// The value of `k` in `sec`, or null when the section or key is absent or the value blank.
Value ini_get_empty_to_none(const ZebConfigParser& ini, std::string_view sec, std::string_view k);

}  // namespace zeb
