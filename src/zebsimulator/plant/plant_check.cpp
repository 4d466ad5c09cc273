#include "zebsimulator/plant/plant_check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>

#include "zeblib/link/signals.h"
#include "zeblib/value/text.h"

namespace zeb {

namespace plant_check_detail {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The memory's own spelling of kind `kind` ("DI", "AO", ...) and index `n`, or "".
std::string address_name(const std::string& kind, int n) {
  for (SignalKind k : {SignalKind::kDigitalInput, SignalKind::kDigitalOutput,
                       SignalKind::kAnalogInput, SignalKind::kAnalogOutput})
    if (signal_prefix(k).substr(6, 2) == kind) return signal_name(k, n);
  return "";
}


// A value that leaves a signal or node key unset: null, "", 0 or false.
bool unset(const Value& v) { return !v.truthy(); }

// The signal names a signal key holds (lists flattened), each without its leading '!'.
void signal_names(const Value& v, std::vector<std::string>& out) {
  if (v.is_str()) {
    const std::string& s = v.as_str();
    if (!s.empty()) out.push_back(s[0] == '!' ? s.substr(1) : s);
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) signal_names(item, out);
  }
}

// Whether `name` is an input of the controller (a digital or analog input of the memory),
// which exactly one node should drive.
bool is_input(const std::string& name) {
  static const std::regex input(R"(IORSH_(DI_\d{3}|AI_(\d{2}|[1-9]\d{2})))");
  return std::regex_match(name, input);
}

// The gate switches of the pseudo-node's rules: nodes reporting one input through these keys
// are switches in series, read as one.
bool is_switch_key(const std::string& key) { return key == "sig_is_open" || key == "sig_is_closed"; }

class Checker {
 public:
  Checker(const Structure& structure, const ClassTable& table, const PlantCheckOptions& options)
      : structure_(structure), table_(table), options_(options) {}

  std::vector<PlantFinding> run() {
    for (const auto& [name, description] : structure_) {
      if (!description.is_map()) continue;  // reported when the registry is built
      const Value* type = description.as_map().find("_type");
      if (!type || !type->is_str() || !table_.count(type->as_str())) continue;
      check_node(name, type->as_str(), description.as_map());
    }
    check_inputs();
    check_rings();
    return std::move(findings_);
  }

 private:
  void add(bool error, const std::string& node, const std::string& key, const std::string& what) {
    findings_.push_back({error, node, key, node + ": " + what});
  }

  const std::map<std::string, KeyKind, std::less<>>& keys_of(const std::string& type) {
    auto it = keys_.find(type);
    if (it == keys_.end()) it = keys_.emplace(type, declared_keys(type, table_)).first;
    return it->second;
  }

  void check_node(const std::string& name, const std::string& type, const Map& description) {
    const auto& known = keys_of(type);
    for (const auto& [key, value] : description) {
      auto it = known.find(key);
      if (it == known.end()) {
        if (options_.unknown_keys) unknown_key(name, type, key, known);
        // A signal name under an unknown key is still read as one (and drives nothing).
        if (key.starts_with("sig")) check_signals(name, key, value, false);
        continue;
      }
      switch (it->second) {
        case KeyKind::kNumber:
          if (!value.is_number() && !value.is_null()) {
            add(true, name, key, "'" + key + "' must be a number, got " + value.repr());
          }
          break;
        case KeyKind::kSignal:
        case KeyKind::kSignals:
          check_signals(name, key, value, true);
          break;
        case KeyKind::kNode:
          check_node_name(name, key, value);
          break;
        case KeyKind::kAny:
          if (key == "_sources" && value.is_list()) {
            for (const Value& source : value.as_list()) check_node_name(name, key, source);
          }
          break;
      }
    }
  }

  void unknown_key(const std::string& name, const std::string& type, const std::string& key,
                   const std::map<std::string, KeyKind, std::less<>>& known) {
    std::vector<std::string> names;
    for (const auto& entry : known) names.push_back(entry.first);
    const std::string near = closest_key(key, names);
    add(false, name, key,
        "unknown key '" + key + "'" +
            (near.empty() ? " (not a key of " + type + ", see docs/node-types.md)"
                          : " (did you mean '" + near + "'?)"));
  }

  // `known`: the class reads or drives the signals, so an input counts as driven by the node.
  void check_signals(const std::string& name, const std::string& key, const Value& value,
                     bool known) {
    const bool list = key.starts_with("sigs") || key == "stop_signals";
    if (unset(value) && !value.is_list()) return;
    if (list ? !(value.is_list() || value.is_str()) : !value.is_str()) {
      add(true, name, key,
          "'" + key + "' must " + (list ? "list signal names" : "name one signal") + ", got " +
              value.repr());
      return;
    }
    std::vector<std::string> signals;
    signal_names(value, signals);
    for (const std::string& signal : signals) {
      const std::string slip = address_slip(signal);
      if (!slip.empty()) add(true, name, key, key + " '" + signal + "' " + slip);
      if (known && is_input(signal)) drivers_[signal].push_back({name, key});
    }
  }

  void check_node_name(const std::string& name, const std::string& key, const Value& value) {
    if (unset(value)) return;
    if (!value.is_str()) {
      add(true, name, key, "'" + key + "' must name a node, got " + value.repr());
      return;
    }
    if (!structure_.find(value.as_str())) {
      add(true, name, key,
          key + " '" + value.as_str() + "' is not a node of the structure");
    }
  }

  // A digital or analog input that two nodes drive: the later one in the plant wins and the
  // other's reports never reach the controller.
  void check_inputs() {
    for (const auto& [signal, users] : drivers_) {
      std::set<std::string> nodes;
      bool all_switches = true;
      for (const auto& [node, key] : users) {
        nodes.insert(node);
        all_switches = all_switches && is_switch_key(key);
      }
      if (nodes.size() < 2 || all_switches) continue;
      std::string list;
      for (const auto& [node, key] : users) list += (list.empty() ? "" : ", ") + node + " (" + key + ")";
      const auto& [last_node, last_key] = users.back();
      add(false, last_node, last_key,
          signal + " is driven by " + std::to_string(nodes.size()) + " nodes: " + list +
              "; the one latest in the plant wins, the others never reach the controller");
    }
  }

  // Material handed on along `sink` must end somewhere: a ring would pass it round for ever.
  void check_rings() {
    std::set<std::string> reported;
    for (const auto& [start, description] : structure_) {
      std::vector<std::string> path{start};
      std::string at = start;
      for (;;) {
        const std::string next = sink_of(at);
        if (next.empty()) break;
        auto seen = std::find(path.begin(), path.end(), next);
        if (seen != path.end()) {
          if (seen == path.begin() && !reported.count(start)) {
            std::string ring;
            for (const std::string& node : path) {
              ring += node + " -> ";
              reported.insert(node);
            }
            add(true, start, "sink",
                "the material path " + ring + start +
                    " is a ring: material passed on would come back to where it started");
          }
          break;
        }
        path.push_back(next);
        at = next;
      }
    }
  }

  std::string sink_of(const std::string& node) const {
    const Value* description = structure_.find(node);
    if (!description || !description->is_map()) return "";
    const Value* sink = description->as_map().find("sink");
    if (!sink || !sink->is_str() || sink->as_str().empty()) return "";
    return structure_.find(sink->as_str()) ? sink->as_str() : "";
  }

  const Structure& structure_;
  const ClassTable& table_;
  const PlantCheckOptions options_;
  std::vector<PlantFinding> findings_;
  std::map<std::string, std::map<std::string, KeyKind, std::less<>>> keys_;
  // Input signal -> the nodes and keys that name it, in plant order.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> drivers_;
};

}  // namespace plant_check_detail

std::string address_slip(const std::string& name) {
  using namespace plant_check_detail;
  static const std::regex looks(R"((IOR.*)|([A-Z]+_[DA][IO]_?\d+))", std::regex::icase);
  if (!std::regex_match(name, looks)) return "";
  if (const std::optional<SignalAddress> a = parse_signal_name(name)) {
    // Higher indexes than the controller exchanges stay inside the simulator.
    if (a->kind == SignalKind::kDigitalInput && a->index >= kExchangedDigital) {
      return "is beyond the digital inputs the controller exchanges (IORSH_DI_000 to "
             "IORSH_DI_127): the controller never sees it";
    }
    if (a->kind == SignalKind::kAnalogInput && a->index >= kExchangedAnalog) {
      return "is beyond the analog inputs the controller exchanges (IORSH_AI_00 to "
             "IORSH_AI_63): the controller never sees it";
    }
    return "";  // exchanged, or an output kept inside the simulator (IORSH_DO_999)
  }
  std::string hint;
  std::smatch m;
  static const std::regex loose(R"([A-Za-z]+_([A-Za-z]{2})_?0*(\d{1,3}))");
  if (std::regex_match(name, m, loose)) {
    const std::string kind = upper(m[1]);
    if (kind == "DI" || kind == "DO" || kind == "AI" || kind == "AO")
      hint = " (did you mean '" + address_name(kind, std::stoi(m[2])) + "'?)";
  }
  return "is not an I/O address: addresses read IORSH_DI_000 to IORSH_DI_127, IORSH_DO_000 to "
         "IORSH_DO_127 (three digits), IORSH_AI_00 to IORSH_AI_63 and IORSH_AO_00 to "
         "IORSH_AO_63" +
         hint;
}

std::string closest_key(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, key.size() / 3) + 1;
  for (const std::string& candidate : known) {
    const size_t d = edit_distance(key, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

std::vector<PlantFinding> check_plant(const Structure& structure, const ClassTable& table,
                                      const PlantCheckOptions& options) {
  return plant_check_detail::Checker(structure, table, options).run();
}

}  // namespace zeb
