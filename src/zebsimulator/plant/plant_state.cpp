#include "zebsimulator/plant/plant_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/signals.h"
#include "zeblib/record/record_state.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"

namespace zeb {

namespace {

// Node values that hold a time of the cycle's clock: a mixer's motor start and stop.
constexpr std::string_view kClockTimeKeys[] = {"start_time", "stop_time"};

bool is_clock_time_key(std::string_view key) {
  for (std::string_view k : kClockTimeKeys)
    if (k == key) return true;
  return false;
}

// A mismatch of the file `file`: the message names the file first.
[[noreturn]] void state_mismatch(const std::string& file, const std::string& what) {
  throw PlantStateError("plant state " + file + ": " + what);
}

// The member `key` of the document, of the kind `check` accepts; a mismatch naming it otherwise.
template <class Check>
const Value& state_member(const Map& m, std::string_view key, const std::string& where,
                          const std::string& file, Check check, const char* kind) {
  const Value* v = m.find(key);
  if (!v || !check(*v))
    state_mismatch(file, where + "\"" + std::string(key) + "\" must be " + kind +
                             (v ? ", got " + v->repr() : ", it is missing"));
  return *v;
}

const Map& state_map_member(const Map& m, std::string_view key, const std::string& where,
                            const std::string& file) {
  return state_member(
             m, key, where, file, [](const Value& v) { return v.is_map(); }, "a map")
      .as_map();
}

// The materials a map of contents may name, as the message that refuses another lists them.
constexpr std::string_view kStateMaterials[] = {"Aggregate", "Admixture", "Cement", "Water",
                                                "Concrete"};
constexpr const char* kStateMaterialList = "(Aggregate, Admixture, Cement, Water, Concrete)";

// Checks the amounts of material in `value` (a map of materials, or maps and lists holding
// them, as a node's "held" entry or a contents key of its d): every amount a number under a
// material's name, of 0 or more unless `negative_ok`. Positions and flags in lists are left.
void check_state_amounts(const Value& value, const std::string& where, const std::string& file,
                         bool negative_ok) {
  if (value.is_list()) {
    for (const Value& item : value.as_list())
      if (item.is_map() || item.is_list()) check_state_amounts(item, where, file, negative_ok);
    return;
  }
  if (!value.is_map()) return;
  for (const auto& [k, v] : value.as_map()) {
    if (v.is_map() || v.is_list()) {
      check_state_amounts(v, where, file, negative_ok);
      continue;
    }
    const std::string amount = where + " \"" + k + "\"";
    if (std::find(std::begin(kStateMaterials), std::end(kStateMaterials), k) ==
        std::end(kStateMaterials))
      state_mismatch(file, amount + " is no material " + kStateMaterialList);
    if (!v.is_number() || v.is_bool() || !std::isfinite(v.as_real()) ||
        (!negative_ok && v.as_real() < 0))
      state_mismatch(file, amount + " must be an amount" + (negative_ok ? "" : " of 0 or more") +
                               ", got " + v.repr());
  }
}

// Why `v` cannot stand under the signal `name`, or "": a digital signal is 0, 1, true or
// false, an analog one a number (as a scenario forces them).
std::string state_signal_fault(const std::string& name, const Value& v) {
  const std::optional<SignalKind> kind = signal_kind(name);
  if (!kind) return "";
  if (is_digital(*kind))
    return v.is_number() && (v.as_real() == 0 || v.as_real() == 1)
               ? ""
               : "must be 0, 1, true or false, got " + v.repr();
  return v.is_number() && !v.is_bool() && std::isfinite(v.as_real())
             ? ""
             : "must be a number, got " + v.repr();
}

// Checks the values of a document whose names check_plant_state() found in the plant: a key
// the node computes with holds a number (or null), materials are materials and what a node
// holds is no negative amount, signals and forces hold what their kind can. The first
// mismatch raises, naming the node and key or the signal.
void check_state_values(const NodeMap& objs, const Map& doc, const std::string& file) {
  for (const auto& [key, entry] : doc.at("nodes").as_map()) {
    const Node& node = *objs.find(key);
    const std::map<std::string, KeyKind, std::less<>> declared = declared_keys(node.type_name());
    auto wants_number = [&](const std::string& k) {
      const Value* now = node.d.find(k);
      if (now && !now->is_null()) return now->is_number();
      const auto kind = declared.find(k);
      return kind != declared.end() && kind->second == KeyKind::kNumber;
    };
    const std::string where = "node '" + key + "': ";
    const Map& e = entry.as_map();
    for (const char* part : {"d", "overrides"}) {
      const Value* values = e.find(part);
      if (!values) continue;
      const std::string kind = part == std::string_view("d") ? "" : "override ";
      for (const auto& [k, v] : values->as_map()) {
        if (wants_number(k) && !v.is_number() && !v.is_null())
          state_mismatch(file, where + kind + "\"" + k + "\" must be a number, got " + v.repr());
        if (v.is_map() && k.find("contents") != std::string::npos)
          check_state_amounts(v, where + kind + "\"" + k + "\"", file, true);
      }
    }
    if (const Value* held = e.find("held")) check_state_amounts(*held, where + "held", file, false);
  }
  if (const Value* signals = doc.find("signals"))
    for (const auto& [name, v] : signals->as_map())
      if (const std::string fault = state_signal_fault(name, v); !fault.empty())
        state_mismatch(file, "signal '" + name + "' " + fault);
  if (const Value* forces = doc.find("forces"))
    for (const Value& f : forces->as_list()) {
      const std::string& name = f.as_list()[0].as_str();
      if (const std::string fault = state_signal_fault(name, f.as_list()[1]); !fault.empty())
        state_mismatch(file, "forced signal '" + name + "' " + fault);
    }
}

// The document's kind and version, and that it has a clock.
void check_state_format(const Map& doc, const std::string& file) {
  const Value* format = doc.find("format");
  if (!format || !format->is_str() || format->as_str() != kPlantStateFormat)
    state_mismatch(file, std::string("not a plant state document (no \"format\": \"") +
                             kPlantStateFormat + "\")");
  const Value* version = doc.find("version");
  if (!version || !version->is_int() || version->as_int() != kPlantStateVersion)
    state_mismatch(file, "version " + (version ? version->repr() : std::string("missing")) +
                             " is not one this program reads (" +
                             std::to_string(kPlantStateVersion) + ")");
  state_member(
      doc, "clock", "", file, [](const Value& v) { return v.is_number(); }, "a number");
}

// The plant the state was saved from has the nodes of this one, each of the same type.
void check_state_identity(const NodeMap& objs, const Map& doc, const std::string& file) {
  const Map& identity =
      state_map_member(state_map_member(doc, "plant", "", file), "nodes", "plant ", file);
  for (const auto& [key, type] : identity) {
    const Node* node = objs.find(key);
    if (!node)
      state_mismatch(file, "it was saved from another plant: node '" + key + "' (" + type.str() +
                               ") is not in this plant");
    if (!type.is_str() || type.as_str() != node->type_name())
      state_mismatch(file, "it was saved from another plant: node '" + key + "' is a " +
                               type.str() + " there and a " + std::string(node->type_name()) +
                               " here");
  }
  for (const auto& node : objs)
    if (!identity.contains(node->name))
      state_mismatch(file, "it was saved from another plant: this plant's node '" + node->name +
                               "' is not in it");
}

// Each node entry names keys, overrides and held state the plant's node has.
void check_state_nodes(const NodeMap& objs, const Map& doc, const std::string& file) {
  const Map& nodes = state_map_member(doc, "nodes", "", file);
  std::map<std::string, std::map<std::string, KeyKind, std::less<>>, std::less<>> known_by_class;
  for (const auto& [key, entry] : nodes) {
    const Node* node = objs.find(key);
    if (!node) state_mismatch(file, "node '" + key + "' is not in this plant");
    if (!entry.is_map()) state_mismatch(file, "node '" + key + "' must be a map");
    const std::string where = "node '" + key + "': ";
    // Keys a class adds in its ticks are not in a plant just read, yet are its keys.
    auto known = known_by_class.find(node->type_name());
    if (known == known_by_class.end())
      known = known_by_class.emplace(node->type_name(), declared_keys(node->type_name())).first;
    auto has_key = [&](const std::string& k) {
      return node->d.contains(k) || known->second.contains(k);
    };
    if (const Value* d = entry.as_map().find("d")) {
      if (!d->is_map()) state_mismatch(file, where + "\"d\" must be a map");
      for (const auto& [k, v] : d->as_map())
        if (!has_key(k))
          state_mismatch(file, "node '" + key + "' has no key '" + k + "' in this plant");
    }
    if (const Value* overrides = entry.as_map().find("overrides")) {
      if (!overrides->is_map()) state_mismatch(file, where + "\"overrides\" must be a map");
      for (const auto& [k, v] : overrides->as_map())
        if (!node->declares_override(k) && !has_key(k))
          state_mismatch(file, "node '" + key + "' has no override '" + k + "' in this plant");
    }
    if (entry.as_map().contains("held") && node->held_state().is_null())
      state_mismatch(file, where + "a " + std::string(node->type_name()) +
                               " holds nothing outside its keys, yet the file gives \"held\"");
    for (const auto& [k, v] : entry.as_map())
      if (k != "d" && k != "overrides" && k != "held")
        state_mismatch(file, where + "unknown entry \"" + k + "\"");
  }
}

// The signals, forces and pulse counters name what the I/O unit has.
void check_state_signals(const SignalMemory& mem, const Map& doc, const std::string& file) {
  if (const Value* signals = doc.find("signals")) {
    if (!signals->is_map()) state_mismatch(file, "\"signals\" must be a map");
    for (const auto& [name, v] : signals->as_map())
      if (SignalMemory::fixed_index(name) < 0 || !mem.contains(name))
        state_mismatch(file, "signal '" + name + "' is not one of the I/O unit's signals");
  }
  if (const Value* forces = doc.find("forces")) {
    if (!forces->is_list()) state_mismatch(file, "\"forces\" must be a list");
    for (const Value& f : forces->as_list()) {
      if (!f.is_list() || f.as_list().size() != 2 || !f.as_list()[0].is_str())
        state_mismatch(file, "a force must be [signal, value], got " + f.repr());
      const std::string& name = f.as_list()[0].as_str();
      if (!mem.contains(name))
        state_mismatch(file, "forced signal '" + name + "' is not in this plant");
    }
  }
  if (const Value* counters = doc.find("counters")) {
    bool ok = counters->is_list() && counters->as_list().size() == 8;
    if (ok)
      for (const Value& c : counters->as_list()) ok = ok && c.is_int() && c.as_int() >= 0;
    if (!ok)
      state_mismatch(file,
                     "\"counters\" must be 8 whole numbers of 0 or more, got " + counters->repr());
  }
}

// Checks the whole document against the plant without changing anything; the first mismatch
// raises. The identity comes first: a file for another plant is named as such.
void check_plant_state(const NodeMap& objs, const SignalMemory& mem, const Value& state,
                       const std::string& file) {
  if (!state.is_map()) state_mismatch(file, "not a plant state document (not a JSON object)");
  const Map& doc = state.as_map();
  check_state_format(doc, file);
  check_state_identity(objs, doc, file);
  check_state_nodes(objs, doc, file);
  check_state_signals(mem, doc, file);
  check_state_values(objs, doc, file);
}

// Signals by name in the order of their names, as a state lists them.
Map by_name(std::vector<std::pair<std::string, Value>> signals) {
  std::sort(signals.begin(), signals.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Map out;
  for (auto& [name, v] : signals) out.set(name, std::move(v));
  return out;
}

// The fixed signals whose written value (`written`, by place) stands in a state, by name, so
// that a state brought forward by a recording's changes reads the same.
Map state_signals(const std::vector<Value>& written) {
  std::vector<std::pair<std::string, Value>> kept;
  for (size_t place = 0; place < written.size(); ++place)
    if (state_keeps_signal(written[place]))
      kept.emplace_back(SignalMemory::fixed_name(static_cast<int>(place)), written[place]);
  return by_name(std::move(kept));
}

Value forces_value(const SignalMemory& mem) {
  List forces;
  for (auto& [name, v] : mem.forces()) forces.push_back(Value(List{Value(name), v}));
  return Value(std::move(forces));
}

Value counters_value(const std::array<int64_t, 8>& counters) {
  List c;
  for (int64_t n : counters) c.push_back(Value(static_cast<long long>(n)));
  return Value(std::move(c));
}

// Adds to `node` what changed in its map `part` from `seen` to `now` (as plant_state_changes()
// gives it), and brings `seen` up to `now`. A map whose keys stand as they stood is compared
// and brought up in place, value by value; any other is taken whole.
void follow_map(const char* part, Map& seen, const Map& now, Map& node) {
  if (seen == now) return;
  bool same_keys = seen.size() == now.size();
  auto s = seen.begin();
  for (auto n = now.begin(); same_keys && n != now.end(); ++n, ++s)
    same_keys = same_text(n->first, s->first);
  if (!same_keys) {
    add_state_map_changes(part, seen, now, node);
    seen = now;
    return;
  }
  Map changed;
  size_t pos = 0;
  for (auto n = now.begin(); n != now.end(); ++n, ++pos) {
    Value& old = seen.value_at(pos);
    if (n->second == old) continue;
    changed.set(n->first, n->second);
    old = n->second;
  }
  node.set(part, Value(std::move(changed)));
}

// capture_plant_state() with the values written under the fixed names already read.
Value capture_with(const NodeMap& objs, const SignalMemory& mem, const std::vector<Value>& written,
                   double clock, const std::optional<std::array<int64_t, 8>>& counters) {
  Map identity;
  Map nodes;
  for (const auto& node : objs) {
    identity.set(node->name, Value(node->type_name()));
    Map entry{{"d", Value(node->d)}, {"overrides", Value(node->_overrides)}};
    Value held = node->held_state();
    if (!held.is_null()) entry.set("held", std::move(held));
    nodes.set(node->name, Value(std::move(entry)));
  }
  Map doc{{"format", kPlantStateFormat},
          {"version", kPlantStateVersion},
          {"plant", Value(Map{{"nodes", Value(std::move(identity))}})},
          {"clock", clock},
          {"nodes", Value(std::move(nodes))},
          {"signals", Value(state_signals(written))},
          {"forces", forces_value(mem)}};
  if (counters) doc.set("counters", counters_value(*counters));
  return Value(std::move(doc));
}

}  // namespace

Value capture_plant_state(const NodeMap& objs, const SignalMemory& mem, double clock,
                          const std::optional<std::array<int64_t, 8>>& counters) {
  std::vector<Value> written;
  mem.read_written_fixed(written);
  return capture_with(objs, mem, written, clock, counters);
}

Value PlantStateTracker::start(const NodeMap& objs, const SignalMemory& mem, double clock,
                               const std::optional<std::array<int64_t, 8>>& counters) {
  nodes_.clear();
  nodes_.reserve(objs.size());
  for (const auto& node : objs) nodes_.push_back({node->d, node->_overrides, node->held_state()});
  written_.clear();
  places_.clear();
  mem.follow_written_fixed(written_, places_);
  kept_.assign(written_.size(), false);
  for (size_t place = 0; place < written_.size(); ++place)
    kept_[place] = state_keeps_signal(written_[place]);
  forces_ = forces_value(mem);
  counters_ = counters ? counters_value(*counters) : Value();
  return capture_with(objs, mem, written_, clock, counters);
}

Map PlantStateTracker::changes(const NodeMap& objs, const SignalMemory& mem,
                               const std::optional<std::array<int64_t, 8>>& counters) {
  Map out;
  Map nodes;
  if (nodes_.size() < objs.size()) nodes_.resize(objs.size());
  size_t i = 0;
  for (const auto& node : objs) {
    NodeSeen& seen = nodes_[i++];
    Map changed;
    follow_map("d", seen.d, node->d, changed);
    follow_map("overrides", seen.overrides, node->_overrides, changed);
    Value held = node->held_state();
    if (!(held == seen.held)) {
      add_state_held_changes(seen.held, held, changed);
      seen.held = std::move(held);
    }
    if (!changed.empty()) nodes.set(node->name, Value(std::move(changed)));
  }
  if (!nodes.empty()) out.set("nodes", Value(std::move(nodes)));

  // Signals by name, as the state lists them; one back at 0 is given as 0.
  places_.clear();
  mem.follow_written_fixed(written_, places_);
  if (kept_.size() != written_.size()) kept_.resize(written_.size(), false);
  std::vector<std::pair<std::string, Value>> moved;
  for (int place : places_) {
    const Value& now = written_[static_cast<size_t>(place)];
    const bool kept = state_keeps_signal(now);
    if (kept)
      moved.emplace_back(SignalMemory::fixed_name(place), now);
    else if (kept_[static_cast<size_t>(place)])
      moved.emplace_back(SignalMemory::fixed_name(place), Value(0));
    kept_[static_cast<size_t>(place)] = kept;
  }
  if (!moved.empty()) out.set("signals", Value(by_name(std::move(moved))));

  Value forces = forces_value(mem);
  if (!(forces == forces_)) {
    out.set("forces", forces);
    forces_ = std::move(forces);
  }
  Value now_counters = counters ? counters_value(*counters) : Value();
  if (!(now_counters == counters_)) {
    out.set("counters", now_counters);
    counters_ = std::move(now_counters);
  }
  return out;
}

std::string plant_state_text(const Value& state) { return plant_state_json(state); }

Value parse_plant_state(const std::string& text, const std::string& file) {
  nlohmann::ordered_json j;
  // A key given twice in one object (a node, a key of a node) would leave only its last value
  // standing, unseen: refused, naming the objects it stands in.
  struct Level {
    bool object = false;
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Level> levels;
  auto refuse_twice = [&](int, nlohmann::ordered_json::parse_event_t event,
                          nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      levels.push_back({event == Event::object_start, "", {}});
    } else if (event == Event::object_end || event == Event::array_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == Event::key && !levels.empty()) {
      Level& level = levels.back();
      level.last_key = parsed.get<std::string>();
      if (!level.keys.insert(level.last_key).second) {
        std::string within;
        for (size_t i = 0; i + 1 < levels.size(); ++i)
          if (levels[i].object)
            within += (within.empty() ? "\"" : " / \"") + levels[i].last_key + "\"";
        state_mismatch(file, (within.empty() ? std::string("the document") : within) +
                                 " gives '" + level.last_key + "' twice");
      }
    }
    return true;
  };
  try {
    j = nlohmann::ordered_json::parse(text, refuse_twice);
  } catch (const nlohmann::json::exception& e) {
    state_mismatch(file, std::string("damaged, not JSON (") + e.what() + ")");
  }
  Value v;
  try {
    v = value_from_json(j);
  } catch (const ValueError& e) {
    state_mismatch(file, e.what());
  }
  if (!v.is_map() || !v.as_map().contains("format"))
    state_mismatch(file, std::string("not a plant state document (no \"format\": \"") +
                             kPlantStateFormat + "\")");
  return v;
}

Value read_plant_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) state_mismatch(path, "cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) state_mismatch(path, "cannot be read");
  return parse_plant_state(text.str(), path);
}

void apply_plant_state(NodeMap& objs, SignalMemory& mem, AntiRouter* router, const Value& state,
                       const std::string& file, double clock) {
  check_plant_state(objs, mem, state, file);
  const Map& doc = state.as_map();
  const double moved = clock - doc.at("clock").as_real();
  for (const auto& [key, entry] : doc.at("nodes").as_map()) {
    Node& node = objs.at(key);
    const Map& e = entry.as_map();
    if (const Value* d = e.find("d")) {
      // In the file's order, which is the saved node's; keys the file leaves out stay.
      Map merged;
      merged.reserve(node.d.size());
      for (const auto& [k, v] : d->as_map()) {
        if (is_clock_time_key(k) && v.is_number() && !v.is_bool())
          merged.set(k, v.as_real() + moved);
        else
          merged.set(k, v);
      }
      for (const auto& [k, v] : node.d)
        if (!merged.contains(k)) merged.set(k, v);
      node.d = std::move(merged);
    }
    if (const Value* overrides = e.find("overrides"))
      for (const auto& [k, v] : overrides->as_map()) node.set_override(k, v);
    try {
      node.restore_held_state(e.get("held", Value()));
    } catch (const Error& err) {
      state_mismatch(file, "node '" + key + "': " + err.what());
    }
  }
  if (const Value* signals = doc.find("signals"))
    for (const auto& [name, v] : signals->as_map()) mem.set(name, v);
  if (const Value* forces = doc.find("forces"))
    for (const Value& f : forces->as_list()) mem.force(f.as_list()[0].as_str(), f.as_list()[1]);
  if (const Value* counters = doc.find("counters"); counters && router) {
    std::array<int64_t, 8> c{};
    for (size_t i = 0; i < c.size(); ++i) c[i] = counters->as_list()[i].as_int();
    router->set_counters(c);
  }
}

void move_clock_times(NodeMap& objs, double seconds) {
  for (const auto& node : objs)
    for (std::string_view k : kClockTimeKeys)
      if (Value* v = node->d.find(k); v && v->is_number() && !v->is_bool())
        *v = Value(v->as_real() + seconds);
}

void apply_plant_state_file(NodeMap& objs, SignalMemory& mem, AntiRouter* router,
                            const std::string& path) {
  apply_plant_state(objs, mem, router, read_plant_state(path), path, SteadyClock().now());
}

}  // namespace zeb
