// The class table: every equipment class the simulator knows, by the `_type` that names it, and
// what each declares of itself: its description keys and their kinds, the page group its cards
// stand in, which keys it keeps live and their units. The plant check, the node reference, the
// monitor's class answer and saved states all read it. Read-only after start; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zebsimulator/core/registry.h"

namespace zeb {

// Every equipment class the simulator knows, by the `_type` that names it.
const ClassTable& class_table();

// What a description key of a class must hold.
enum class KeyKind {
  kAny,      // whatever the class makes of it (texts, lists, maps, or a null default)
  kNumber,   // a number (or a truth value): the class computes with it
  kSignal,   // one signal name ("IORSH_DO_010", "!IORSH_DI_011"); empty or null: not wired
  kSignals,  // a list, possibly nested, of signal names
  kNode,     // the key of another node of the plant
};

// The description keys a class knows, in a fixed order, with what each must hold: the keys its
// constructor sets (a number default asks for a number), its override keys, the keys it reads
// when they are given, and `_type`, `sink`, `scale` and `_sources`. Empty for a type the table
// does not hold.
std::map<std::string, KeyKind, std::less<>> declared_keys(std::string_view type,
                                                          const ClassTable& table = class_table());

// How the operator page shows each class, declared here so that a new class needs no change to
// the page: the group its cards stand in along the material path, the keys it keeps while it
// runs (shown first; the rest of its state are settings) and the unit of each key's value.
struct PageGroup {
  std::string_view id, title;
};
// In the order the page shows them; "plant" (plant-wide nodes) takes every class no other does.
const std::vector<PageGroup>& page_groups();
// The id of the group a class's cards stand in ("plant" for a type no group claims). A node
// below a mixer's outlet stands in "discharge" whatever its class: the page follows the sinks.
std::string_view page_group(std::string_view type);
// Whether the equipment keeps `key` while it runs (a gate's opening, an amount, a level)
// rather than reading it as a setting.
bool is_live_key(std::string_view key);
// The unit the page writes a value in, by the key's name: "on/off" (switches), "kg", "%"
// (fractions: gate and travel positions, levels), "s", "/s", "raw" (counts of the I/O unit) or
// "" (none). A rule matches when the key's last part ("cement" of "contents.cement") is one of
// its names, or is one of its state prefixes followed by lowercase words ("is_open"), or the
// key is an entry of one of its maps ("contents.cement"), or ends with one of its suffixes; the
// first rule that matches gives the unit.
struct UnitRule {
  std::string_view unit;
  std::vector<std::string_view> names, state_prefixes, maps, suffixes;
};
const std::vector<UnitRule>& unit_rules();
std::string_view key_unit(std::string_view key);

}  // namespace zeb
