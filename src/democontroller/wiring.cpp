/*
 * Reduces the plant's structure document to the signals, calibrations and links between nodes that
 * the controller needs. read_wiring() walks the nodes once; each silo leads to its sink, and the
 * helpers add the bin, scale or meter found there the first time it is needed. Those entries refer
 * to each other by index into the wiring's vectors, which stays valid while the vectors grow.
 * Signal names become channel numbers in signal_index(), which also checks their range. Problems
 * are reported as a WiringError naming the node, so a returned wiring can be used without further
 * lookups in the document.
 */
#include "democontroller/wiring.h"

#include <charconv>

#include "zeblib/link/signals.h"

namespace zeb::demo {

namespace {

using Json = nlohmann::ordered_json;

// An empty result matches none of the types asked for, so an untyped node is ignored in the walk
// and refused as a sink or scale.
std::string type_of(const Json& node) {
  auto it = node.find("_type");
  return it != node.end() && it->is_string() ? it->get<std::string>() : "";
}

// A signal key is configured when it holds a non-empty name.
std::optional<Index> optional_signal(const std::string& key, const Json& node, const char* name,
                                     const char* kind) {
  auto it = node.find(name);
  // Absent, null and empty all mean not configured. A name that is present but malformed still
  // throws below, so a typing error is not taken for a missing switch.
  if (it == node.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()))
    return std::nullopt;
  if (!it->is_string()) throw WiringError(key + ": " + name + " must be a signal name");
  return signal_index(it->get<std::string>(), kind, key + ": " + name);
}

// For signals the controller cannot work without: an unconfigured one becomes an error here
// instead of a nullopt.
Index signal(const std::string& key, const Json& node, const char* name, const char* kind) {
  auto s = optional_signal(key, node, name, kind);
  if (!s) throw WiringError(key + ": " + name + " is missing; the demo controller needs it");
  return *s;
}

// The fallback covers an absent or null key; a value of another type, such as a number in quotes,
// is an error.
double number(const std::string& key, const Json& node, const char* name, double fallback) {
  auto it = node.find(name);
  if (it == node.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw WiringError(key + ": " + name + " must be a number");
  return it->get<double>();
}

// The transmitter's calibration as the plant writes it: `coefficient` and `offset`, or `range`
// (the value at raw 8191) when no coefficient is given.
Calibration calibration(const std::string& key, const Json& node, double default_coefficient) {
  Calibration c;
  c.offset = number(key, node, "offset", 0);
  auto coef = node.find("coefficient");
  double range = number(key, node, "range", 0);
  // A range of 2000 gives 2000 / 8191, about 0.244 per count, so the full raw value reads 2000.
  // The range applies only without a coefficient, and any configured offset is then dropped.
  if ((coef == node.end() || coef->is_null()) && range != 0) {
    c.coefficient = range / zeb::kAnalogFullScale;
    c.offset = 0;
  } else {
    c.coefficient = number(key, node, "coefficient", default_coefficient);
  }
  // Scales pass a default of 0 and so fail here unless they have a coefficient or a range. Sensors
  // pass 1 and fall back to the raw value.
  if (c.coefficient == 0) throw WiringError(key + ": coefficient must not be 0");
  return c;
}

std::string sink_of(const std::string& key, const Json& node) {
  auto it = node.find("sink");
  if (it == node.end() || !it->is_string())
    throw WiringError(key + ": sink is missing; name the node that takes the material");
  return it->get<std::string>();
}

// `by` names the node holding the reference, so the message points at the entry to correct. The
// returned reference points into the structure document.
const Json& node_named(const Json& structure, const std::string& key, const std::string& by) {
  auto it = structure.find(key);
  if (it == structure.end() || !it->is_object())
    throw WiringError(by + ": '" + key + "' is not a node of the structure");
  return *it;
}

std::string material_of(const std::string& key) {
  // Matches the start of the key with exact case: "Cement2" is Cement, while "cement2" is refused.
  for (const char* m : {"Aggregate", "Admixture", "Cement", "Water"})
    if (key.rfind(m, 0) == 0) return m;
  throw WiringError(key + ": unable to determine silo material from the key");
}

// Returns the index of the scale and adds it on first use. Bins that name the same scale get the
// same index, and dosing relies on that to weigh their materials one after another.
int scale_for(DemoWiring& w, const Json& structure, const std::string& key, const std::string& by) {
  for (std::size_t i = 0; i < w.scales.size(); ++i)
    if (w.scales[i].key == key) return static_cast<int>(i);
  const Json& node = node_named(structure, key, by);
  if (type_of(node) != "Scale") throw WiringError(by + ": '" + key + "' is not a Scale");
  Scale s{key, signal(key, node, "sig", "AI"), calibration(key, node, 0)};
  w.scales.push_back(s);
  return static_cast<int>(w.scales.size() - 1);
}

// Several silos may feed one bin, so it is looked up first and added only once. Only bins that
// some silo feeds get into the wiring, so the controller never opens others.
int bin_for(DemoWiring& w, const Json& structure, const std::string& key, const Json& node) {
  for (std::size_t i = 0; i < w.bins.size(); ++i)
    if (w.bins[i].key == key) return static_cast<int>(i);
  auto scale = node.find("scale");
  if (scale == node.end() || !scale->is_string())
    throw WiringError(key + ": scale is missing; the demo controller weighs in bins on a scale");
  Bin b;
  b.key = key;
  b.open = signal(key, node, "sig_open", "DO");
  b.is_closed = optional_signal(key, node, "sig_is_closed", "DI");
  b.scale = scale_for(w, structure, scale->get<std::string>(), key);
  w.bins.push_back(b);
  return static_cast<int>(w.bins.size() - 1);
}

int meter_for(DemoWiring& w, const std::string& key, const Json& node) {
  for (std::size_t i = 0; i < w.meters.size(); ++i)
    if (w.meters[i].key == key) return static_cast<int>(i);
  PulseMeter m{key, signal(key, node, "sig_pulse", "DI"),
               number(key, node, "pulse_coefficient", 1)};
  // A zero or negative weight per pulse would break the wrap arithmetic in dosing, which divides
  // by a span built from it.
  if (m.pulse_coefficient <= 0) throw WiringError(key + ": pulse_coefficient must be above 0");
  // Every packet asks for a single counter block, taken from the first meter, so all meters must
  // share it. Inputs 8 and 15 are both in block 1; input 16 is in block 2 and would be refused
  // next to them.
  if (!w.meters.empty() &&
      w.meters.front().pulse / zeb::kCounterBlock != m.pulse / zeb::kCounterBlock)
    throw WiringError(key + ": its pulses are counted in another block of eight inputs than " +
                      w.meters.front().key + "'s; the I/O unit counts one block at a time");
  w.meters.push_back(m);
  return static_cast<int>(w.meters.size() - 1);
}

}  // namespace

// Extracts the channel number from a name such as IORSH_DI_12, which gives 12. The kind's first
// letter selects the digital or analog limit, so `kind` must not be empty.
Index signal_index(const std::string& name, const std::string& kind, const std::string& where) {
  const std::string prefix = "IORSH_" + kind + "_";
  const int limit = (kind[0] == 'D' ? zeb::kExchangedDigital : zeb::kExchangedAnalog) - 1;
  int i = -1;
  if (name.rfind(prefix, 0) == 0) {
    const char* b = name.data() + prefix.size();
    const char* e = name.data() + name.size();
    auto [p, ec] = std::from_chars(b, e, i);
    // The digits must fill the rest of the name: an empty number, an overflow or trailing text as
    // in IORSH_DI_12x resets i to -1, which the range check then refuses together with a negative
    // number.
    if (b == e || ec != std::errc() || p != e) i = -1;
  }
  if (i < 0 || i > limit)
    throw WiringError(where + ": '" + name + "' is not a signal " + prefix + "0 to " +
                      std::to_string(limit) + " exchanged with the controller");
  return i;
}

// Returns a reference into `silos`, so it holds only while that vector is unchanged. An unknown
// key throws, which read_recipe() uses as its check.
const Silo& DemoWiring::silo(const std::string& key) const {
  for (const auto& s : silos)
    if (s.key == key) return s;
  throw WiringError("recipe: '" + key + "' is not a silo of the plant");
}

DemoWiring read_wiring(const Json& structure) {
  if (!structure.is_object()) throw WiringError("structure: the document must be a map of nodes");
  DemoWiring w;
  bool have_mixer = false;
  for (const auto& [key, node] : structure.items()) {
    // Entries that are not maps cannot be nodes and are skipped.
    if (!node.is_object()) continue;
    const std::string type = type_of(node);
    if (type == "Silo") {
      Silo s;
      s.key = key;
      s.material = material_of(key);
      s.open = signal(key, node, "sig_open", "DO");
      s.is_open = optional_signal(key, node, "sig_is_open", "DI");
      s.is_closed = optional_signal(key, node, "sig_is_closed", "DI");
      const std::string sink = sink_of(key, node);
      // The sink is looked up by name in the whole document, so it may stand before or after the
      // silo.
      const Json& target = node_named(structure, sink, key + ": sink");
      if (type_of(target) == "Bin") {
        s.bin = bin_for(w, structure, sink, target);
      } else if (type_of(target) == "Flowmeter" && target.contains("sig_pulse")) {
        s.meter = meter_for(w, sink, target);
      } else {
        throw WiringError(key + ": sink '" + sink +
                          "' is neither a bin on a scale nor a pulse meter, so its dosing "
                          "cannot be measured");
      }
      w.silos.push_back(s);
    } else if (type == "Conveyer" && !w.conveyer) {
      // Only the first conveyer is used, and likewise the first mixer and chute; later ones are
      // ignored. The belt is optional, but its start signal is required once it exists.
      Conveyer c;
      c.key = key;
      c.start = signal(key, node, "sig_start", "DO");
      c.is_running = optional_signal(key, node, "sig_is_running", "DI");
      c.is_empty = optional_signal(key, node, "sig_is_empty", "DI");
      c.length_sec = number(key, node, "length_sec", 0);
      w.conveyer = c;
    } else if (type == "Mixer" && !have_mixer) {
      have_mixer = true;
      Mixer& m = w.mixer;
      m.key = key;
      m.start = signal(key, node, "sig_start", "DO");
      m.stop = optional_signal(key, node, "sig_stop", "DO");
      m.open = signal(key, node, "sig_open", "DO");
      m.close = optional_signal(key, node, "sig_close", "DO");
      m.is_running = optional_signal(key, node, "sig_is_running", "DI");
      m.is_closed = optional_signal(key, node, "sig_is_closed", "DI");
      if (auto it = node.find("sigs_is_open"); it != node.end() && it->is_array())
        for (const auto& s : *it) {
          if (!s.is_string()) throw WiringError(key + ": sigs_is_open must list signal names");
          // Document order is kept, because the controller waits for the last switch in this list.
          m.is_open.push_back(signal_index(s.get<std::string>(), "DI", key + ": sigs_is_open"));
        }
      m.level = signal(key, node, "sig_level", "AI");
      m.consistency = optional_signal(key, node, "sig_consistency", "AI");
      m.moisture = optional_signal(key, node, "sig_moisture", "AI");
      m.start_duration = number(key, node, "start_duration", 3);
      m.stop_duration = number(key, node, "stop_duration", 1);
    } else if (type == "Chute" && !w.chute) {
      Chute c;
      c.key = key;
      c.extend = optional_signal(key, node, "sig_extend", "DO");
      c.retract = optional_signal(key, node, "sig_unextend", "DO");
      c.is_extended = optional_signal(key, node, "sig_is_extended", "DI");
      c.is_retracted = optional_signal(key, node, "sig_is_unextended", "DI");
      w.chute = c;
    } else if ((type == "MoistureProbe" || type == "Thermometer") && node.contains("sig")) {
      w.sensors.push_back(
          Sensor{key, type, signal(key, node, "sig", "AI"), calibration(key, node, 1)});
    }
  }
  // Tested after the walk, since the nodes may come in any order.
  if (!have_mixer) throw WiringError("structure: no Mixer node; the demo plant needs one");
  if (w.silos.empty()) throw WiringError("structure: no Silo node to dose from");
  return w;
}

}  // namespace zeb::demo
