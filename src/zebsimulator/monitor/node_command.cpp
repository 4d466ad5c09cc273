#include "zebsimulator/monitor/node_command.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "zeblib/link/packet.h"
#include "zeblib/link/signals.h"
#include "zeblib/process/log_limit.h"
#include "zeblib/value/text.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/simulator_node.h"
#include "zebsimulator/monitor/literal.h"

namespace zeb {
namespace {

using Json = nlohmann::ordered_json;

// What a snapshot shows of one node, copied under the plant mutex and written as JSON after
// it is released, so that a large snapshot never holds up a simulation pass.
struct NodeCopy {
  std::string name;
  Map info;
  Map overrides;
};

NodeCopy copy_node(const Node& node) { return {node.name, node.get_info(), node._overrides}; }

// copy_node() for the snapshot of every node: the info map read in place (visit_info), so that
// the state map is copied once, not built into a map and copied again, under the plant mutex.
// A class whose info map only get_info() builds gives it built.
NodeCopy copy_for_snapshot(const Node& node) {
  if (!node.info_read_in_place()) return copy_node(node);
  NodeCopy copy{node.name, {}, node._overrides};
  node.visit_info([&](const Map& d) { copy.info.set("d", Value(d)); },
                  [&](std::string_view key, const Value& v) { copy.info.set(key, v); });
  return copy;
}

// The memory's value of every signal a node names in a "sig..." key (without a leading "!").
Map wired_signal_values(const NodeMap& objs, const SignalMemory& mem) {
  Map out;
  auto add = [&](const Value& v) {
    if (!v.is_str() || v.as_str().empty()) return;
    std::string_view name = v.as_str();
    if (name.front() == '!') name.remove_prefix(1);
    if (!out.contains(name) && mem.contains(name)) out.set(name, mem.get(name));
  };
  for (const auto& node : objs) {
    for (const auto& [key, v] : node->d) {
      if (key.rfind("sig", 0) != 0) continue;
      if (v.is_list())
        for (const auto& item : v.as_list()) add(item);
      else
        add(v);
    }
  }
  return out;
}

Json node_json(const NodeCopy& copy) {
  Json j = Json::object();
  j["info"] = value_to_json(Value(copy.info));
  j["overrides"] = value_to_json(Value(copy.overrides));
  return j;
}

// A value's kind as the operator reads it: whole and real numbers are both "number".
std::string kind_word(const Value& v) {
  return v.is_int() || v.is_real() ? "number" : std::string(v.kind_name());
}

std::vector<std::string> split_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash - start));
    if (slash == path.npos) break;
    start = slash + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Why `command` (the second part of a path to node `key`) is taken for no command, with the
// command most likely meant; nothing for a command or one of the pseudo-node's routes.
std::optional<std::string> unknown_command_warning(const std::string& key,
                                                   const std::string& command) {
  std::vector<std::string_view> known = {"override", "action"};
  if (key == "simulator") known.insert(known.end(), std::begin(kSimulatorRoutes),
                                       std::end(kSimulatorRoutes));
  if (command.empty() || std::find(known.begin(), known.end(), command) != known.end()) {
    return std::nullopt;
  }
  std::string_view closest;
  size_t best = 3;  // more edits than this is no slip of the keyboard
  for (std::string_view k : known) {
    const size_t d = edit_distance(command, k, true);
    if (d < best) best = d, closest = k;
  }
  std::string warning = "unknown command '" + command.substr(0, 64) + "'";
  if (!closest.empty()) warning += "; did you mean '" + std::string(closest) + "'?";
  return warning;
}

// "/simulator/force/SIGNAL/value" forces a signal of the memory (the value read like an override
// value), "/simulator/force/SIGNAL" ends the force. False with the error answer in `answer`.
bool force_command(Node& node, const std::vector<std::string>& parts, WebAnswer& answer) {
  auto* simulator = dynamic_cast<Simulator*>(&node);
  SignalMemory* memory = simulator ? simulator->memory() : nullptr;
  if (!memory) {
    answer = error_answer(503, "simulator: the plant has not run yet");
    return false;
  }
  if (parts.size() < 3 || parts[2].empty()) {
    answer =
        error_answer(400, "simulator: force needs a signal: /simulator/force/<signal>[/<value>]");
    return false;
  }
  const std::string& signal = parts[2];
  if (!memory->contains(signal)) {
    answer = error_answer(404, "simulator: unknown signal '" + signal + "'");
    return false;
  }
  if (parts.size() == 3) {
    spdlog::debug("unforcing {}", signal);
    memory->unforce(signal);
    return true;
  }
  std::string reason;
  std::optional<Value> value = parse_override_value(parts[3], &reason);
  if (value) reason = force_refusal(signal, memory->get(signal), *value).value_or("");
  if (!reason.empty()) {
    spdlog::debug("unable to eval \"{}\", ignoring", log_cut(parts[3]));
    answer = error_answer(400, "simulator: " + signal + ": " + escape_control(reason));
    return false;
  }
  spdlog::debug("forcing {} to {}", log_cut(signal), log_cut(value->str()));
  memory->force(signal, std::move(*value));
  return true;
}

}  // namespace

namespace {

// Whether `value` may stand where `current` stands: text, a list or a map cannot replace a
// number or a boolean (the node's next pass would fail on it); anything may replace null or
// text, and null always clears.
bool fits(const Value& current, const Value& value) {
  bool current_is_number = current.is_bool() || current.is_int() || current.is_real();
  bool value_is_number = value.is_null() || value.is_bool() || value.is_int() || value.is_real();
  return !current_is_number || value_is_number;
}

// Whether `value` holds inf or NaN anywhere, however deep in lists and maps.
bool holds_non_finite(const Value& value) {
  if (value.is_real()) return !std::isfinite(value.as_real());
  if (value.is_list()) {
    for (const Value& e : value.as_list())
      if (holds_non_finite(e)) return true;
  } else if (value.is_map()) {
    for (const auto& [k, e] : value.as_map())
      if (holds_non_finite(e)) return true;
  }
  return false;
}

// Why `value` cannot stand where `current` stands, or nothing.
std::optional<std::string> value_refusal(std::string_view property, const Value& current,
                                         const Value& value) {
  if (holds_non_finite(value))
    return std::string(value.is_real() ? value.repr() : "a value holding inf or NaN") +
           " cannot be set: give a finite number";
  if (!fits(current, value))
    return "a " + kind_word(value) + " cannot stand where " + std::string(property) +
           " holds a " + kind_word(current);
  return std::nullopt;
}


// The doubt about setting `property` on `node`: nothing when the class declares it or the
// state holds it, else that it is not a key of the node, with the closest key the node has
// when one is near enough to be a slip of the keyboard.
std::optional<std::string> unknown_key_warning(const Node& node, const std::string& property) {
  if (node.d.contains(property) || node.declares_override(property)) return std::nullopt;
  std::string message = "'" + property + "' is not a key of " + node.name;
  const std::string* best = nullptr;
  size_t best_distance = std::max<size_t>(2, property.size() / 4) + 1;
  auto consider = [&](const std::string& key) {
    size_t d = edit_distance(property, key);
    if (d < best_distance) best = &key, best_distance = d;
  };
  for (const auto& [key, v] : node.d) consider(key);
  for (const auto& [key, v] : node._overrides)
    if (node.declares_override(key)) consider(key);
  if (best) message += "; did you mean '" + *best + "'?";
  return message;
}

// Logs the first refusal of each kind only: a client that keeps trying fills nothing.
void warn_once(std::atomic<bool>& logged, const std::string& message) {
  if (!logged.exchange(true)) spdlog::warn("{} (further ones are not logged)", message);
}

std::atomic<bool> g_logged_key_size{false};
std::atomic<bool> g_logged_value_size{false};
std::atomic<bool> g_logged_key_count{false};
std::atomic<bool> g_logged_node_bytes{false};
std::atomic<bool> g_logged_plant_bytes{false};

// Refuses what would let one client grow a node without bound; nothing when the override may
// be stored. The caller holds the plant mutex.
// The bytes a node's overrides take written out, `except` the one about to be replaced.
size_t override_bytes(const Node& node, std::string_view except = {}) {
  size_t bytes = 0;
  for (const auto& [key, v] : node._overrides) {
    if (v.is_null() || key == except) continue;
    bytes += key.size() + v.repr().size();
  }
  return bytes;
}

std::optional<std::string> over_limit(const NodeMap& objs, const Node& node,
                                      const std::string& property, std::string_view raw_value) {
  if (property.size() > kMaxOverrideKeySize) {
    std::string m = node.name + ": override key of " + std::to_string(property.size()) +
                    " bytes refused (at most " + std::to_string(kMaxOverrideKeySize) + ")";
    warn_once(g_logged_key_size, m);
    return m;
  }
  if (raw_value.size() > kMaxOverrideValueSize) {
    std::string m = node.name + ": " + escape_control(property) + ": override value of " +
                    std::to_string(raw_value.size()) + " bytes refused (at most " +
                    std::to_string(kMaxOverrideValueSize) + ")";
    warn_once(g_logged_value_size, m);
    return m;
  }
  if (!node._overrides.contains(property) &&
      node.undeclared_override_count() >= kMaxUndeclaredOverrides) {
    std::string m = node.name + ": override of undeclared key '" + escape_control(property) +
                    "' refused: the node already has " +
                    std::to_string(kMaxUndeclaredOverrides) + " undeclared overrides";
    warn_once(g_logged_key_count, m);
    return m;
  }
  // The value as sent is never shorter than it is written out, bar a few quotes.
  const size_t adding = property.size() + raw_value.size() + 2;
  const size_t node_bytes = override_bytes(node, property);
  if (node_bytes + adding > kMaxNodeOverrideBytes) {
    std::string m = node.name + ": override of '" + escape_control(property) +
                    "' refused: the node's overrides would hold more than " +
                    std::to_string(kMaxNodeOverrideBytes / 1024) + " KB";
    warn_once(g_logged_node_bytes, m);
    return m;
  }
  size_t plant_bytes = node_bytes + adding;
  for (const auto& other : objs)
    if (other.get() != &node) plant_bytes += override_bytes(*other);
  if (plant_bytes > kMaxPlantOverrideBytes) {
    std::string m = node.name + ": override of '" + escape_control(property) +
                    "' refused: the plant's overrides would hold more than " +
                    std::to_string(kMaxPlantOverrideBytes / 1024 / 1024) + " MB";
    warn_once(g_logged_plant_bytes, m);
    return m;
  }
  return std::nullopt;
}

}  // namespace

bool changes_plant(std::string_view path) {
  const std::vector<std::string> parts = split_path(path);
  if (parts.size() < 2) return false;
  return parts[1] == "override" || (parts[0] == "simulator" && parts[1] == "force");
}

WebAnswer node_command(NodeMap& objs, std::mutex& plant_mutex, std::string_view path) {
  std::vector<std::string> parts = split_path(path);
  const std::string& key = parts[0];
  std::unique_lock lock(plant_mutex);
  Node* node = objs.find(key);
  if (!node) return {404, ""};
  std::optional<std::string> command_warning;
  if (parts.size() >= 2 && parts[1] == "override") {
    if (parts.size() < 3) {
      return error_answer(
          400, key + ": override needs a property: /" + key + "/override/<property>[/<value>]");
    }
    const std::string& property = parts[2];
    if (property.empty()) {
      return error_answer(400, key + ": an override needs a property name: /" + key +
                                   "/override/<property>[/<value>]");
    }
    std::optional<Value> value = Value();
    std::string reason;
    std::optional<std::string> warning;
    if (parts.size() == 4) {
      if (auto refused = over_limit(objs, *node, property, parts[3])) {
        return error_answer(400, *refused);
      }
      value = parse_override_value(parts[3], &reason);
      if (value) {
        if (auto refused = override_refusal(*node, property, *value)) {
          reason = std::move(*refused);
          value.reset();
        }
      }
      if (!value) spdlog::debug("unable to eval \"{}\", ignoring", log_cut(parts[3]));
      if (value && !value->is_null()) warning = unknown_key_warning(*node, property);
    }
    if (value) {
      spdlog::debug("setting {} {} to {}", log_cut(key), log_cut(property), log_cut(value->str()));
      node->set_override(property, std::move(*value));
      if (warning) {
        NodeCopy copy = copy_node(*node);
        lock.unlock();
        WebAnswer set = json_answer(node_json(copy));
        // The key quotes the request: no control character may reach the header.
        set.headers.emplace_back(kOverrideWarningHeader, escape_control(*warning));
        return set;
      }
    } else {
      NodeCopy copy = copy_node(*node);
      lock.unlock();
      // The reason may quote the request: no control character may reach the header.
      WebAnswer rejected = json_answer(node_json(copy));
      rejected.headers.emplace_back(kOverrideErrorHeader, escape_control(reason));
      return rejected;
    }
  } else if (parts.size() >= 2 && parts[1] == "force" && key == "simulator") {
    if (WebAnswer answer; !force_command(*node, parts, answer)) return answer;
  } else if (parts.size() >= 2 && parts[1] == "action") {
    std::string action = parts.size() >= 3 ? parts[2] : "";
    return error_answer(404, key + ": no action '" + action + "'");
  } else if (parts.size() >= 2) {
    command_warning = unknown_command_warning(key, parts[1]);
  }
  NodeCopy copy = copy_node(*node);
  lock.unlock();
  WebAnswer snapshot = json_answer(node_json(copy));
  // The command quotes the request: no control character may reach the header.
  if (command_warning) {
    snapshot.headers.emplace_back(kCommandWarningHeader, escape_control(*command_warning));
  }
  return snapshot;
}

std::optional<std::string> override_refusal(const Node& node, std::string_view property,
                                            const Value& value) {
  const Value* current = node.d.find(property);
  return value_refusal(property, current ? *current : Value(), value);
}

std::optional<std::string> force_refusal(std::string_view signal, const Value& current,
                                         const Value& value) {
  const std::optional<SignalKind> kind = signal_kind(signal);
  const bool digital = kind && is_digital(*kind);
  const bool analog = kind && !is_digital(*kind);
  if (digital) {
    if (value.is_bool() || (value.is_int() && (value.as_int() == 0 || value.as_int() == 1)))
      return std::nullopt;
    return "a digital signal takes 0, 1, True or False, not " + value.repr();
  }
  if (analog) {
    const bool in_range = (value.is_int() || value.is_real()) &&
                          value.as_real() >= static_cast<double>(kWireAnalogMin) &&
                          value.as_real() <= static_cast<double>(kWireAnalogMax);
    if (in_range) return std::nullopt;
    return "an analog signal takes a number from " + std::to_string(kWireAnalogMin) + " to " +
           std::to_string(kWireAnalogMax) + ", not " + value.repr();
  }
  return value_refusal(signal, current, value);
}

std::string snapshot_event(const NodeMap& objs, std::mutex& plant_mutex) {
  std::vector<NodeCopy> copies;
  {
    std::lock_guard lock(plant_mutex);
    copies.reserve(objs.size());
    for (const auto& node : objs) copies.push_back(copy_for_snapshot(*node));
    // The page lights each node's signals from the same snapshot as its values.
    const auto* sim = dynamic_cast<const Simulator*>(objs.find("simulator"));
    if (sim && sim->memory()) {
      for (auto& copy : copies)
        if (copy.name == "simulator")
          copy.info.set("signals", Value(wired_signal_values(objs, *sim->memory())));
    }
  }
  if (copies.empty()) return {};
  // One object keyed by node, written a node at a time: the same text as one JSON tree of the
  // whole plant, without its look-up of every key among those already in it.
  std::string out = "data: {";
  out.reserve(size_t{512} * copies.size());
  for (const NodeCopy& copy : copies) {
    if (out.size() > 7) out += ',';
    append_json(out, Value(copy.name));
    out += ":{\"info\":";
    append_json(out, copy.info);
    out += ",\"overrides\":";
    append_json(out, copy.overrides);
    out += '}';
  }
  out += "}\n\n";
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_utf8(std::string_view s) { return find_invalid_utf8(s) == std::string_view::npos; }

}  // namespace zeb
