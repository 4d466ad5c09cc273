/*
 * Works out the plant-wide signal rules once, in the constructor, and applies the connected pairs
 * on each tick. Both rule lists go into `d`; the shared names are also kept as a set for quick
 * lookup. The tick reads the pairs back from `d` and remembers the signal memory, from which
 * get_info lists the forces.
 */
#include "zebsimulator/core/simulator_node.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

namespace zeb {

// The result refers into `values`, so the list must outlive its use.
const Value& my_all(const List& values) {
  for (const auto& v : values)
    if (!v.truthy()) return v;
  return values.back();
}

List get_connected_signals(const NodeMap& objs) {
  List pairs;
  Node* mixer = objs.find("Mixer1");
  if (!mixer || !mixer->configured("sig_open")) return pairs;
  const Value& master = *mixer->d.find("sig_open");
  for (const auto& node : objs) {
    if (node->type_name() != "Flowmeter") continue;
    const Value* reset = node->d.find("sig_reset");
    if (!reset || reset->is_null()) continue;
    spdlog::info("connecting signal {} to signal {}", master.str(), reset->str());
    Value pair(List{master, *reset});
    // Two flowmeters with the same reset signal give one pair, so the slave is emitted once a
    // pass.
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(pair);
  }
  return pairs;
}

List get_shared_signals(const NodeMap& objs) {
  List order;
  std::map<std::string, int> counts;
  for (const auto& node : objs) {
    for (const char* key : {"sig_is_open", "sig_is_closed"}) {
      const Value* sig = node->d.find(key);
      if (!sig || !sig->truthy()) continue;
      std::string name = sig->str();
      // A name enters `order` at its first sighting only, which keeps the order the sorted map
      // would lose: A, B, A gives order [A, B] and counts A=2, B=1, so only A is shared.
      if (counts[name]++ == 0) order.push_back(Value(name));
    }
  }
  List shared;
  for (const auto& name : order)
    if (counts[name.as_str()] > 1) shared.push_back(name);
  return shared;
}

Simulator::Simulator(const NodeMap& objs) : Node("simulator") {
  d.set("connected_signals", Value(get_connected_signals(objs)));
  List shared = get_shared_signals(objs);
  for (const auto& s : shared) shared_.insert(s.as_str());
  d.set("shared_signals", Value(std::move(shared)));
  _overrides.set("do_not_send", Value());
}

Map Simulator::get_info() const {
  Map info;
  // Before the first tick there is no memory to ask, so no forces are shown.
  if (memory_) {
    Map forces;
    for (auto& [name, v] : memory_->forces()) forces.set(name, std::move(v));
    if (!forces.empty()) info.set("forces", Value(std::move(forces)));
  }
  if (!faults_.empty()) info.set("faults", Value(faults_));
  return info;
}

SignalList Simulator::tick(NodeMap&, double, double, SignalMemory& io) {
  memory_ = &io;
  SignalList out = signal_list();
  for (const auto& pair : state_at("connected_signals"_key).as_list()) {
    const List& p = pair.as_list();
    out.emplace_back(p[1].str(), io.get(p[0].str()));
  }
  return out;
}

}  // namespace zeb
