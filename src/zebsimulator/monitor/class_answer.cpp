/*
 * Builds the JSON description of classes, units and signal names for the operator page and keeps
 * it as a ready-made answer. `page_classes` gathers page groups, the keys of each class, unit
 * rules and signal blocks; `classes_answer` encodes the result once and hands out the same object
 * from then on. The ordered JSON type keeps members in the order they are added.
 */
#include "zebsimulator/monitor/class_answer.h"

#include <string>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {

namespace {

// One block of the I/O unit's names, from the name of its first signal ("IORSH_DI_000").
nlohmann::ordered_json signal_block(const std::string& first, std::string_view block,
                                    std::string_view kind) {
  // The prefix runs up to and including the last underscore, so "IORSH_DI_000" gives "IORSH_DI_".
  return {{"block", block}, {"prefix", first.substr(0, first.rfind('_') + 1)}, {"kind", kind}};
}

}  // namespace

nlohmann::ordered_json page_classes(const ClassTable& table) {
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const PageGroup& g : page_groups()) groups.push_back({{"id", g.id}, {"title", g.title}});

  nlohmann::ordered_json classes = nlohmann::ordered_json::object();
  for (const auto& [type, make] : table) {
    nlohmann::ordered_json live = nlohmann::ordered_json::array();
    nlohmann::ordered_json units = nlohmann::ordered_json::object();
    for (const auto& [key, kind] : declared_keys(type, table)) {
      if (is_live_key(key)) live.push_back(key);
      // A key without a unit is left out of `units` rather than listed with an empty text.
      if (std::string_view unit = key_unit(key); !unit.empty()) units[key] = unit;
    }
    classes[type] = {{"group", page_group(type)}, {"live", live}, {"units", units}};
  }

  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  for (const UnitRule& r : unit_rules()) {
    nlohmann::ordered_json rule = {{"unit", r.unit}};
    // Empty lists are left out, so a rule carries only the kinds of match it uses.
    if (!r.names.empty()) rule["names"] = r.names;
    if (!r.state_prefixes.empty()) rule["state_prefixes"] = r.state_prefixes;
    if (!r.maps.empty()) rule["maps"] = r.maps;
    if (!r.suffixes.empty()) rule["suffixes"] = r.suffixes;
    rules.push_back(std::move(rule));
  }

  nlohmann::ordered_json blocks = {signal_block(di_name(0), "DI", "digital"),
                                   signal_block(do_name(0), "DO", "digital"),
                                   signal_block(ai_name(0), "AI", "analog"),
                                   signal_block(ao_name(0), "AO", "analog")};
  return {{"groups", groups},
          {"classes", classes},
          {"unit_rules", rules},
          {"signal_blocks", blocks}};
}

const WebAnswer& classes_answer() {
  // A function static is initialized once even when several threads make the first call together.
  static const WebAnswer answer = json_answer(page_classes());
  return answer;
}

}  // namespace zeb
