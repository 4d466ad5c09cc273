#include "zebsimulator/node_command.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#include "zeblib/text.h"
#include "zeblib/value_json.h"
#include "zebsimulator/literal.h"
#include "zebsimulator/node_map.h"
#include "zebsimulator/simulator_node.h"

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

Json node_json(const NodeCopy& copy) {
  Json j = Json::object();
  j["info"] = value_to_json(Value(copy.info));
  j["overrides"] = value_to_json(Value(copy.overrides));
  return j;
}

// Text that never fails on bytes that are not UTF-8 (they become U+FFFD).
// A value's kind as the operator reads it: whole and real numbers are both "number".
std::string kind_word(const Value& v) {
  return v.is_int() || v.is_real() ? "number" : std::string(v.kind_name());
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

WebAnswer error(int status, const std::string& message) {
  return {status, dump(Json{{"error", message}})};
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

// "/simulator/force/SIGNAL/value" forces a signal of the memory (the value read like an override
// value), "/simulator/force/SIGNAL" ends the force. False with the error answer in `answer`.
bool force_command(Node& node, const std::vector<std::string>& parts, WebAnswer& answer) {
  auto* simulator = dynamic_cast<Simulator*>(&node);
  SignalMemory* memory = simulator ? simulator->memory() : nullptr;
  if (!memory) {
    answer = error(503, "simulator: the plant has not run yet");
    return false;
  }
  if (parts.size() < 3 || parts[2].empty()) {
    answer = error(400, "simulator: force needs a signal: /simulator/force/<signal>[/<value>]");
    return false;
  }
  const std::string& signal = parts[2];
  if (!memory->contains(signal)) {
    answer = error(404, "simulator: unknown signal '" + signal + "'");
    return false;
  }
  if (parts.size() == 3) {
    spdlog::debug("unforcing {}", signal);
    memory->unforce(signal);
    return true;
  }
  std::optional<Value> value = parse_override_value(parts[3]);
  if (!value) {
    spdlog::debug("unable to eval \"{}\", ignoring", escape_control(parts[3]));
    return true;
  }
  spdlog::debug("forcing {} to {}", signal, escape_control(value->str()));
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

// Logs the first refusal of each kind only: a client that keeps trying fills nothing.
void warn_once(std::atomic<bool>& logged, const std::string& message) {
  if (!logged.exchange(true)) spdlog::warn("{} (further ones are not logged)", message);
}

std::atomic<bool> g_logged_key_size{false};
std::atomic<bool> g_logged_value_size{false};
std::atomic<bool> g_logged_key_count{false};

// Refuses what would let one client grow a node without bound; nothing when the override may
// be stored. The caller holds the plant mutex.
std::optional<std::string> over_limit(const Node& node, const std::string& property,
                                      std::string_view raw_value) {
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
  return std::nullopt;
}

}  // namespace

WebAnswer node_command(NodeMap& objs, std::mutex& plant_mutex, std::string_view path) {
  std::vector<std::string> parts = split_path(path);
  const std::string& key = parts[0];
  std::unique_lock lock(plant_mutex);
  Node* node = objs.find(key);
  if (!node) return {200, ""};
  if (parts.size() >= 2 && parts[1] == "override") {
    if (parts.size() < 3) {
      return error(400, key + ": override needs a property: /" + key +
                            "/override/<property>[/<value>]");
    }
    const std::string& property = parts[2];
    std::optional<Value> value = Value();
    std::string reason;
    if (parts.size() == 4) {
      if (auto refused = over_limit(*node, property, parts[3])) return error(400, *refused);
      value = parse_override_value(parts[3], &reason);
      if (value && !fits(node->_get(property), *value)) {
        reason = "a " + kind_word(*value) + " cannot stand where " + property + " holds a " +
                 kind_word(node->_get(property));
        value.reset();
      }
      if (!value) spdlog::debug("unable to eval \"{}\", ignoring", escape_control(parts[3]));
    }
    if (value) {
      spdlog::debug("setting {} {} to {}", escape_control(key), escape_control(property),
                    escape_control(value->str()));
      node->set_override(property, std::move(*value));
    } else {
      NodeCopy copy = copy_node(*node);
      lock.unlock();
      // The reason may quote the request: no control character may reach the header.
      WebAnswer rejected{200, dump(node_json(copy))};
      rejected.headers.emplace_back(kOverrideErrorHeader, escape_control(reason));
      return rejected;
    }
  } else if (parts.size() >= 2 && parts[1] == "force" && key == "simulator") {
    if (WebAnswer answer; !force_command(*node, parts, answer)) return answer;
  } else if (parts.size() >= 2 && parts[1] == "action") {
    std::string action = parts.size() >= 3 ? parts[2] : "";
    return error(404, key + ": no action '" + action + "'");
  }
  NodeCopy copy = copy_node(*node);
  lock.unlock();
  return {200, dump(node_json(copy))};
}

std::string snapshot_event(const NodeMap& objs, std::mutex& plant_mutex) {
  std::vector<NodeCopy> copies;
  {
    std::lock_guard lock(plant_mutex);
    copies.reserve(objs.size());
    for (const auto& node : objs) copies.push_back(copy_node(*node));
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

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond Unicode are not UTF-8.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace zeb
