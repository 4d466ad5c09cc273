#include "zebsimulator/plant/node_reference.h"

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "zeblib/value/value.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {

namespace node_reference {

constexpr const char* kSink = "Sink1";
constexpr int kPasses = 5;

// What a trial run of one class found out.
struct Findings {
  std::string name;                 // the key the trial gave the node
  Map defaults;                     // d as the constructor leaves it
  Map overrides;                    // override keys the class declares, with their defaults
  std::vector<std::string> needed;  // keys the node cannot run without, in the order asked for
  Map description;                  // the smallest description found to run
  std::set<std::string> reads, drives, one_shot;
  std::string trouble;  // why the trial stopped short, if it did
};

std::string text_of(const Value& v) { return value_to_json(v).dump(); }

// A value for a needed key: a signal of its own for signal keys, the sink node for "sink",
// a number otherwise.
Value stand_in(const std::string& key, SignalMemory& mem) {
  if (key == "curve") return value_from_json(nlohmann::ordered_json::parse("[[0, 0], [1, 10]]"));
  if (key == "sigs_position") {
    mem.set("T_sigs_position", Value(0));
    return value_from_json(nlohmann::ordered_json::parse(R"(["T_sigs_position"])"));
  }
  if (key == "length_sec") return Value(2);
  if (key.rfind("sig", 0) == 0) {
    std::string signal = "T_" + key;
    mem.set(signal, Value(0));
    return Value(signal);
  }
  if (key == "sink") return Value(std::string(kSink));
  return Value(1);
}

// Runs passes of `type` on a plant of it and a sink, adding each key the node asks for.
Findings try_class(const std::string& type, NodeFactory make) {
  Findings f;
  // Some classes take their material from the key ("CementSilo1"), so try such a key too.
  for (const std::string& name : {type + "1", "Aggregate" + type + "1"}) {
    try {
      std::unique_ptr<Node> bare = make(name);
      f.name = name;
      f.defaults = bare->d;
      f.overrides = bare->_overrides;
      break;
    } catch (const std::exception& e) {
      f.trouble = e.what();
    }
  }
  if (f.name.empty()) return f;
  f.trouble.clear();
  SignalMemory mem;
  mem_init(mem);
  f.description.set("_type", Value(type));
  static const std::regex missing(
      R"('([^']+)'(:| is missing| must be a number, got nothing| must be given| must list))");
  for (int attempt = 0; attempt < 40; ++attempt) {
    Structure plant;
    plant.set(f.name, Value(f.description));
    Map sink;
    sink.set("_type", Value(std::string("Final")));
    plant.set(kSink, Value(sink));
    try {
      NodeMap objs = make_objs(plant, class_table());
      Node& node = objs.at(f.name);
      for (int pass = 0; pass < kPasses; ++pass) {
        // Reads: the signals named by the node's keys, as the tick asks the memory for them.
        for (const auto& [key, value] : node.d) {
          if (value.is_str() && value.as_str().rfind("T_", 0) == 0) f.reads.insert(key);
        }
        for (const auto& [signal, value] : node.tick(objs, 0.1 * pass, 0.1, mem)) {
          for (const auto& [key, named] : node.d) {
            if (named.is_str() && named.as_str() == signal) f.drives.insert(key);
          }
        }
      }
      // One-shot commands: set to 1, the node clears them itself within a pass.
      for (const auto& [key, value] : f.overrides) {
        if (!value.is_null()) continue;
        try {
          node.set_override(key, Value(1));
          node.tick(objs, 1, 0.1, mem);
          const Value* now = node._overrides.find(key);
          if (now && now->is_null()) f.one_shot.insert(key);
        } catch (const std::exception&) {
          // A value the key cannot take: not a command.
        }
        node.set_override(key, Value());
      }
      for (const std::string& key : f.drives) f.reads.erase(key);
      return f;
    } catch (const std::exception& e) {
      std::smatch m;
      const std::string what = e.what();
      const Value* given = nullptr;
      if (std::regex_search(what, m, missing)) given = f.description.find(m[1].str());
      if (m.empty() || (given && *given == stand_in(m[1], mem))) {
        f.trouble = what;
        return f;
      }
      if (!given) f.needed.push_back(m[1]);
      f.description.set(m[1].str(), stand_in(m[1], mem));
    }
  }
  f.trouble = "too many keys asked for";
  return f;
}

std::string cell(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return "`" + out + "`";
}

void write_class(std::ostream& out, const std::string& type, const Findings& f) {
  out << "## " << type << "\n\n";
  if (!f.trouble.empty()) out << "A trial run stopped early: " << f.trouble << "\n\n";

  out << "Description and state keys (set by the node when not given; a description entry "
         "overrides the default):\n\n";
  if (f.defaults.size() == 0) {
    out << "(none)\n\n";
  } else {
    out << "| Key | Default |\n|---|---|\n";
    for (const auto& [key, value] : f.defaults)
      out << "| " << cell(key) << " | " << cell(text_of(value)) << " |\n";
    out << "\n";
  }
  if (!f.needed.empty()) {
    out << "Keys it cannot run without:";
    for (const std::string& key : f.needed) out << " " << cell(key);
    out << "\n\n";
  }
  auto signal_list = [&out](const char* what, const std::set<std::string>& keys) {
    out << what;
    if (keys.empty()) out << " none";
    for (const std::string& key : keys) out << " " << cell(key);
    out << "\n\n";
  };
  signal_list("Signals it reads (keys naming them):", f.reads);
  signal_list("Signals it drives (keys naming them):", f.drives);
  std::set<std::string> optional;
  for (const Map* keys : {&f.defaults, &f.overrides}) {
    for (const auto& [key, value] : *keys) {
      if (key.rfind("sig", 0) == 0 && !f.reads.count(key) && !f.drives.count(key))
        optional.insert(key);
    }
  }
  if (!optional.empty()) signal_list("Other signal keys it knows (optional):", optional);

  out << "Override keys (the monitor's `/" << f.name << "/override/<key>/<value>`):";
  if (f.overrides.size() == 0) out << " none";
  for (const auto& [key, value] : f.overrides) {
    out << " " << cell(key);
    if (f.one_shot.count(key)) out << " (one-shot: cleared after it acts)";
  }
  out << "\n\n";

  out << "Minimal example:\n\n```hjson\n" << f.name << ": {\n";
  for (const auto& [key, value] : f.description) {
    std::string v = text_of(value);
    if (key == "sink") v = "\"NextNode1\"";
    if (value.is_str() && value.as_str().rfind("T_", 0) == 0) {
      v = f.drives.count(key) ? "\"IORSH_DI_010\"" : "\"IORSH_DO_010\"";
    }
    out << "  " << key << ": " << v << "\n";
  }
  out << "}\n```\n\n";
}

}  // namespace node_reference

std::string node_types_reference(const ClassTable& table) {
  using namespace node_reference;
  std::ostringstream out;
  out << "# Node types\n\n"
         "Generated by the `node-types` program from the simulator's class table; do not edit "
         "by hand (a test fails when this page no longer matches the code). Each type was built "
         "with its own defaults and run for a few passes on a scratch plant.\n\n"
         "How a structure document uses these keys: [structure-hjson.md](structure-hjson.md). "
         "Signal keys name a signal of the memory (\"IORSH_DI_010\"; a leading `!` inverts it). "
         "\"Reads\" are the controller's outputs the node obeys, \"drives\" the inputs it "
         "reports.\n\n";
  for (const auto& entry : table) {
    std::string anchor;
    for (char c : entry.first) anchor += static_cast<char>(std::tolower(c));
    out << "- [" << entry.first << "](#" << anchor << ")\n";
  }
  out << "\n";
  for (const auto& [type, make] : table) write_class(out, type, try_class(type, make));
  return out.str();
}

}  // namespace zeb
