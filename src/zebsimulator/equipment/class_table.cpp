/*
 * Maps type names to node factories and answers questions about each type's description keys and
 * how a page shows them. The keys of a type are gathered from a trial node built by its factory,
 * then from hand-kept word lists for what a constructor does not reveal. Grouping, live keys and
 * units are separate lookups by name that build no node. The tables are constant function-local
 * statics, built on first use, and they are tied together by the type name alone, so a new class
 * has to be spelled the same in each of them.
 */
#include "zebsimulator/equipment/class_table.h"

#include <spdlog/spdlog.h>

#include <set>
#include <sstream>

#include "zebsimulator/equipment/final.h"
#include "zebsimulator/equipment/general.h"
#include "zebsimulator/equipment/horn.h"
#include "zebsimulator/equipment/other.h"
#include "zebsimulator/equipment/semaphore.h"

// silos, flow silos, SBM bins
#include "zebsimulator/equipment/flowsilo.h"
#include "zebsimulator/equipment/sbmbin.h"
#include "zebsimulator/equipment/silo.h"

// bins, scales, flowmeters, funnels, reservoirs, probes
#include "zebsimulator/equipment/bin.h"
#include "zebsimulator/equipment/flowmeter.h"
#include "zebsimulator/equipment/funnel.h"
#include "zebsimulator/equipment/moistureprobe.h"
#include "zebsimulator/equipment/reservoir.h"
#include "zebsimulator/equipment/scale.h"
#include "zebsimulator/equipment/thermometer.h"

// conveyers, screw, cart, compressor, chute
#include "zebsimulator/equipment/cart.h"
#include "zebsimulator/equipment/chute.h"
#include "zebsimulator/equipment/compressor.h"
#include "zebsimulator/equipment/conveyer.h"
#include "zebsimulator/equipment/conveyer3.h"
#include "zebsimulator/equipment/screw.h"

// lift and mixers
#include "zebsimulator/equipment/lift.h"
#include "zebsimulator/equipment/liftedmixer.h"
#include "zebsimulator/equipment/mixer.h"

namespace zeb {

namespace {

// One instantiation per class gives plain functions of the same signature, so the table can hold
// their addresses and build a node without knowing its type.
template <typename T>
std::unique_ptr<Node> make(const std::string& name) {
  return std::make_unique<T>(name);
}

// The keys each class reads from its description beyond those its constructor sets and its
// override keys: the optional signals and parameters it looks for when they are given. A '#'
// marks a key the class computes with: it must hold a number.
const std::map<std::string_view, std::string_view>& class_read_keys() {
  // Adjacent literals are joined into one string that is later split at blanks. Each line but the
  // last must therefore end in a space, or the last key of one line and the first of the next
  // would fuse into one unknown key. Conveyer and Screw share this list.
  static const std::string_view kConveyer =
      "_amount _capacity _frequency_changer_malfunction _fuse_malfunction "
      "_fuse_or_thermal_protection_malfunction _off_track _safety_rope_ok _t_falloff amount "
      "horn horn_duration# is_empty is_running length_sec# output_flap output_flap2 "
      "output_flap_close_speed# output_flap_open_speed# rotation_ok sig_fast "
      "sig_frequency_changer_malfunction sig_fuse_malfunction sig_fuse_ok "
      "sig_fuse_or_thermal_protection_malfunction sig_is_empty sig_is_not_running "
      "sig_is_running sig_off_track sig_output_flap sig_output_flap2 sig_output_flap2_is_open "
      "sig_output_flap_is_open sig_rotation_not_ok sig_rotation_ok sig_safety_rope_not_ok "
      "sig_safety_rope_ok sig_slow sig_speed sig_speed_in sig_start sig_stop speed speed_min#";
  // Also reaches LiftedMixer, through class_key_parts, so a key added here is accepted for both
  // classes.
  static const std::string_view kLift =
      "_contents _fuse_malfunction _is_door_open _is_down _is_rope_loose _is_total _is_up "
      "_is_up_semi _is_waiting amount down_speed freefall_speed pos_down pos_up pos_up_semi "
      "pos_waiting position pouring_speed self_weight sig_fuse_malfunction sig_go_down "
      "sig_go_up sig_go_wait sig_is_door_open sig_is_down sig_is_in_empty_semi "
      "sig_is_not_door_open sig_is_rope_loose sig_is_total sig_is_up sig_is_waiting sig_unbrake "
      "up_speed wait_with_top";
  // Shared with LiftedMixer in the same way as the lift's keys. The '#' on "cont_max_raw" and
  // "cont_min_raw" is stripped before the key is stored.
  static const std::string_view kMixer =
      "_cont_direction _contents _lubrication_pulse_counter _open_speed accel amount "
      "closing_cont_speed closing_speed concrete_density consistency consistency_offset "
      "cont_max_raw# cont_min_raw# decel is_cover_open is_lubricant_level_low is_lubricating "
      "is_lubrication_malfunction is_motor_switch_off is_running is_safety_on level "
      "liquid_density mixing_ratio mixing_speed moisture moisture_offset open open_cont "
      "opening_cont_speed opening_speed pouring_cont_speed pouring_speed rotation_ok "
      "sig_ai_cont sig_close sig_close_cont sig_consistency sig_dedusting_fan_enable "
      "sig_dedusting_fan_is_running sig_hydraulics_enable sig_hydraulics_is_running "
      "sig_is_closed sig_is_closed_cont sig_is_closed_cont_state sig_is_closed_state "
      "sig_is_cover_closed sig_is_cover_open sig_is_lubricant_level_low sig_is_lubricating "
      "sig_is_lubricating_pulse sig_is_motor_switch_off sig_is_running sig_level sig_lubricate "
      "sig_lubrication_malfunction sig_moisture sig_open sig_open_cont sig_rotation_not_ok "
      "sig_rotation_ok sig_safety_on sig_start sig_stop sigs_is_open sigs_is_open_state "
      "solid_density start_duration start_time stop_duration stop_time volume";
  // An entry may be empty but should not be dropped: class_key_parts gives up on a type it does
  // not find here, so without its empty entry LiftedMixer would lose the lift and mixer keys, and
  // Thermometer the analog ones.
  static const std::map<std::string_view, std::string_view> table = {
      {"Bin",
       "_stuck_amount amount capacity# close_speed contents flush_speed open open_speed "
       "overflows_to pouring_speed pump_close_speed pump_is_flooded pump_open pump_open_speed "
       "sig_close sig_close_state sig_flush sig_is_closed sig_is_open sig_open sig_open_state "
       "sig_pump_close sig_pump_is_flooded sig_pump_is_running sig_pump_open"},
      {"Cart",
       "_contents _dir _open_and_close_and_return_cycle amount automat close_speed down_speed "
       "go_to_position go_to_position_once is_empty open open_speed pos_home position "
       "pouring_speed sig_close sig_filling_hint sig_go_down sig_go_up sig_is_automat "
       "sig_is_closed sig_is_empty sig_is_going_down sig_is_going_home sig_is_going_up "
       "sig_is_nonempty sig_is_open sig_open sigs_go_to_position sigs_position up_speed"},
      {"Chute",
       "extend extend_speed flush_speed sig_extend sig_flush sig_is_extended "
       "sig_is_extended_state sig_is_unextended sig_is_unextended_state sig_unextend "
       "unextend_speed"},
      {"Compressor",
       "is_malfunction is_powered is_pressure_ok is_pressurizing is_temperature_ok pressure "
       "pressurization_speed sig_is_malfunction sig_is_powered sig_is_pressure_ok "
       "sig_is_pressurizing sig_is_temperature_ok sig_start sig_stop"},
      {"Conveyer", kConveyer},
      {"Conveyer3", "amount running"},
      {"Final", ""},
      {"Flowmeter",
       "amount_since_reset coefficient flow offset out_accum_raw out_raw pulse_coefficient# sig "
       "sig_accum sig_pulse sig_reset"},
      {"FlowSilo",
       "amount close_speed curve flow level level_max_raw# level_min_raw# moisture_probe open "
       "open_speed sig_close sig_flow_out sig_flow_out_enable sig_is_closed sig_is_open "
       "sig_level sig_open tolerance# tolerance_percent#"},
      {"Funnel", "flush_speed sig_close sig_flush sig_is_closed sigs_is_closed"},
      {"General", "_sigs_freeze_flat pc sig_no_pc sig_pc sigs_freeze stop_signals"},
      {"Horn", "_on sig_out"},
      {"Lift", kLift},
      {"LiftedMixer", ""},
      {"Mixer", kMixer},
      {"MoistureProbe",
       "_material_is_touching _max_no_material _min_no_material value_no_material"},
      {"Other",
       "agg_on cem_on cnv_fuse_ok freepath other_malfunction powering_off sig_agg_on "
       "sig_agg_req sig_cem_on sig_cem_req sig_cnv_fuse_not_ok sig_cnv_fuse_ok sig_freepath "
       "sig_freepath_inv sig_other_malfunction sig_powering_off"},
      {"Reservoir", "capacity# sig_is_closed"},
      {"SBMBin",
       "_stuck_amount amount contents curve level_max# pid_maxflow# pouring_speed "
       "rotary_accel_limit rotary_enable rotary_speed sig_is_closed_full sig_is_opened_full "
       "sig_rotary_enable sig_rotary_speed speedup_at_max#"},
      {"Scale", "_amount_offset amount noise_sigma# out_raw sig sig_tare tare"},
      {"Screw", kConveyer},
      {"Semaphore", "_green _red sig_green sig_red"},
      {"Silo",
       "amount close_speed level material moisture_probe moisture_probe_is_under open open_b "
       "open_speed sig_fast sig_is_closed sig_is_closed_b sig_is_closed_b_state "
       "sig_is_closed_state sig_is_open sig_is_open_b sig_is_open_b_state sig_is_open_state "
       "sig_level sig_open sig_open_b speed"},
      {"Thermometer", ""},
  };
  return table;
}

// Classes whose keys include another's: the parts they are built from.
std::vector<std::string_view> class_key_parts(std::string_view type) {
  // Keys that Funnel and Reservoir have in common, kept once and added to each one's own list.
  static const std::string_view kHopper = "amount contents open pouring_speed sig_open";
  static const std::string_view kAnalog =
      "_max _min _random_range _randomize coefficient# offset# range# sig value";
  const auto& own = class_read_keys();
  auto it = own.find(type);
  // This test comes before the type comparisons below, so borrowed parts are added just for types
  // that have their own entry.
  if (it == own.end()) return {};
  if (type == "Funnel" || type == "Reservoir") return {it->second, kHopper};
  // at() throws when an entry is missing, so renaming "Lift" or "Mixer" in the table must be
  // matched here.
  if (type == "LiftedMixer") return {own.at("Lift"), own.at("Mixer")};
  if (type == "MoistureProbe" || type == "Thermometer") return {it->second, kAnalog};
  // Raw readings through the calibration of analog.h.
  if (type == "Scale" || type == "Flowmeter") return {it->second, "coefficient# offset# range#"};
  return {it->second};
}

// Keys naming another node; the rest take their kind from their name or their default.
bool key_names_a_node(std::string_view key) {
  return key == "sink" || key == "scale" || key == "moisture_probe" || key == "overflows_to";
}

// The tests run from the most specific to the loosest. "sigs" has to come before "sig", because
// "sigs_position" starts with both and would otherwise be taken for a single signal. The default
// is looked at last: "extend_speed" with default 0.3 becomes a number, while a key with no default
// or a null one accepts anything.
KeyKind declared_kind_of(std::string_view key, const Value* fallback) {
  if (key_names_a_node(key)) return KeyKind::kNode;
  if (key.starts_with("sigs") || key == "stop_signals") return KeyKind::kSignals;
  if (key.starts_with("sig")) return KeyKind::kSignal;
  if (fallback && fallback->is_number()) return KeyKind::kNumber;
  return KeyKind::kAny;
}

}  // namespace

// Holds factories, not nodes, so reading the table constructs no equipment. A type added here also
// needs an entry in class_read_keys for its optional keys to be known, and one in page_group
// unless it belongs under "plant".
const ClassTable& class_table() {
  static const ClassTable table = {
      // plant-wide nodes
      {"Final", &make<Final>},
      {"General", &make<General>},
      {"Horn", &make<Horn>},
      {"Other", &make<Other>},
      {"Semaphore", &make<Semaphore>},

      // silos, flow silos, SBM bins
      {"FlowSilo", &make<FlowSilo>},
      {"SBMBin", &make<SBMBin>},
      {"Silo", &make<Silo>},

      // bins, scales, flowmeters, funnels, reservoirs, probes
      {"Bin", &make<Bin>},
      {"Flowmeter", &make<Flowmeter>},
      {"Funnel", &make<Funnel>},
      {"MoistureProbe", &make<MoistureProbe>},
      {"Reservoir", &make<Reservoir>},
      {"Scale", &make<Scale>},
      {"Thermometer", &make<Thermometer>},

      // conveyers, screw, cart, compressor, chute
      {"Cart", &make<Cart>},
      {"Chute", &make<Chute>},
      {"Compressor", &make<Compressor>},
      {"Conveyer", &make<Conveyer>},
      {"Conveyer3", &make<Conveyer3>},
      {"Screw", &make<Screw>},

      // lift and mixers
      {"Lift", &make<Lift>},
      {"LiftedMixer", &make<LiftedMixer>},
      {"Mixer", &make<Mixer>},

  };
  return table;
}

// Collects keys in order of authority: constructor defaults, overrides, the word lists, then the
// keys common to all nodes. emplace leaves an existing entry alone, so the first source to name a
// key settles its kind. For a Conveyer, "speed_min" is a number from its default 0.1, and
// "length_sec", which the constructor does not set, becomes one through its '#'.
std::map<std::string, KeyKind, std::less<>> declared_keys(std::string_view type,
                                                          const ClassTable& table) {
  std::map<std::string, KeyKind, std::less<>> keys;
  auto make_node = table.find(type);
  if (make_node == table.end()) return keys;
  // Some classes take their material from the key ("CementSilo1"), so try such a key too.
  // The trial node's constructor lines are no part of the plant's log.
  std::unique_ptr<Node> fresh;
  // The level applies to the program's logging as a whole, so it is remembered here and put back
  // after the loop. Standard exceptions from the constructors are caught inside the loop and do
  // not skip the restoring line.
  const spdlog::level::level_enum level = spdlog::get_level();
  spdlog::set_level(spdlog::level::off);
  // For "Silo" the names tried are "Silo1" and then "AggregateSilo1"; the first that constructs
  // ends the loop. When both throw, `fresh` stays null and the result is built from the word lists
  // and the common keys.
  for (const std::string& name : {std::string(type) + "1", "Aggregate" + std::string(type) + "1"}) {
    try {
      fresh = make_node->second(name);
      break;
    } catch (const std::exception&) {
      // try the next key
    }
  }
  spdlog::set_level(level);
  if (fresh) {
    for (const auto& [key, value] : fresh->d) keys.emplace(key, declared_kind_of(key, &value));
    // An override key may have no default in `d`. The lookup then gives null, and a name such as
    // "_capacity" falls through to kAny instead of being held to a number.
    for (const auto& [key, value] : fresh->_overrides) {
      const Value* default_value = fresh->d.find(key);
      keys.emplace(key, declared_kind_of(key, default_value));
    }
  }
  for (std::string_view part : class_key_parts(type)) {
    std::istringstream words{std::string(part)};
    // Extraction never yields an empty word, so back() has a character to look at.
    // "horn_duration#" is stored as "horn_duration" with kind kNumber, while "amount" has neither
    // mark nor default here and gets kAny.
    for (std::string key; words >> key;) {
      const bool number = key.back() == '#';
      if (number) key.pop_back();
      keys.emplace(key, number ? KeyKind::kNumber : declared_kind_of(key, nullptr));
    }
  }
  // By name, "sink" and "scale" come out as kNode and "_type" as kAny. They are added last, so a
  // class that declares one of them itself keeps its own entry.
  for (const char* key : {"_type", "sink", "scale"}) keys.emplace(key, declared_kind_of(key, nullptr));
  keys.emplace("_sources", KeyKind::kAny);
  return keys;
}

// The ids are what page_group returns, so the two must be changed together; a class sent to an id
// missing here would have no group to stand in.
const std::vector<PageGroup>& page_groups() {
  static const std::vector<PageGroup> groups = {
      {"silos", "Silos"},       {"dosing", "Bins, scales and meters"},
      {"transport", "Transport"}, {"mixer", "Mixers"},
      {"discharge", "Discharge"}, {"sensors", "Sensors"},
      {"plant", "Plant-wide"},
  };
  return groups;
}

// General, Horn, Other, Semaphore and Compressor are not listed and fall to "plant", as does an
// unknown type. The result points into string literals, so callers may keep it.
std::string_view page_group(std::string_view type) {
  static const std::map<std::string_view, std::string_view> group_of = {
      {"Silo", "silos"},          {"FlowSilo", "silos"},        {"Screw", "silos"},
      {"SBMBin", "dosing"},       {"Bin", "dosing"},            {"Scale", "dosing"},
      {"Flowmeter", "dosing"},    {"Funnel", "dosing"},         {"Reservoir", "dosing"},
      {"Conveyer", "transport"},  {"Conveyer3", "transport"},   {"Cart", "transport"},
      {"Lift", "transport"},      {"Mixer", "mixer"},           {"LiftedMixer", "mixer"},
      {"Chute", "discharge"},     {"Final", "discharge"},       {"MoistureProbe", "sensors"},
      {"Thermometer", "sensors"},
  };
  auto it = group_of.find(type);
  return it == group_of.end() ? std::string_view("plant") : it->second;
}

// Matches the whole key and knows nothing of the class: a name listed here is live for every class
// that uses it, and an entry such as "contents.cement" does not match although "contents" does.
bool is_live_key(std::string_view key) {
  static const std::set<std::string_view> live = {
      "open", "open_b", "open_cont", "position", "go_to_position", "is_running", "running",
      "is_empty", "amount", "value", "level", "is_powered", "flow", "tare", "pump_open",
      "pump_is_flooded", "moisture", "is_lubricating", "extend", "consistency", "out_raw",
      "out_accum_raw", "amount_since_reset", "pressure", "is_safety_on", "is_pressurizing",
      "is_pressure_ok", "is_motor_switch_off", "is_cover_open", "output_flap", "output_flap2",
      "pc", "automat", "material", "contents", "_contents"};
  return live.contains(key);
}

// Each row gives the unit, then names, state prefixes, maps and suffixes in that order. Rows are
// tried from the top, so a key that fits two of them takes the upper unit; a new row has to be
// placed with that in mind.
const std::vector<UnitRule>& unit_rules() {
  static const std::vector<UnitRule> rules = {
      {"on/off", {"running", "pc", "automat"}, {"is_"}, {}, {}},
      {"kg", {"amount", "amount_since_reset", "tare", "self_weight", "capacity", "_amount"}, {},
       {"contents"}, {}},
      {"%",
       {"open", "open_b", "open_cont", "pump_open", "position", "go_to_position", "extend",
        "output_flap", "output_flap2", "level"},
       {}, {}, {}},
      {"s", {}, {}, {}, {"duration", "_sec"}},
      {"/s", {}, {}, {}, {"speed"}},
      {"raw", {}, {}, {}, {"_raw"}},
  };
  return rules;
}

// Within a rule, names are tried first, then prefixes, maps and suffixes. "contents.cement" has
// the last part "cement", which no name matches, but the "kg" row finds its map "contents"
// followed by a dot. "horn_duration" passes the upper rows and gets "s" from its suffix.
std::string_view key_unit(std::string_view key) {
  const size_t dot = key.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  for (const UnitRule& rule : unit_rules()) {
    for (std::string_view name : rule.names)
      if (last == name) return rule.unit;
    // Something must follow the prefix, and it may hold lowercase letters and underscores alone:
    // "is_running" is a switch, but a bare "is_" or a name with a digit such as "is_open2" is not.
    for (std::string_view prefix : rule.state_prefixes)
      if (last.size() > prefix.size() && last.starts_with(prefix) &&
          last.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", prefix.size()) == last.npos)
        return rule.unit;
    // The dot is checked so that a key which merely begins with the same letters, such as
    // "contents_max", is not taken for an entry of the map.
    for (std::string_view map : rule.maps)
      if (key.size() > map.size() && key.starts_with(map) && key[map.size()] == '.')
        return rule.unit;
    for (std::string_view suffix : rule.suffixes)
      if (key.ends_with(suffix)) return rule.unit;
  }
  return "";
}

}  // namespace zeb
