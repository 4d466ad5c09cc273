// The pseudo-node "simulator", last in the registry. It carries the plant-wide signal rules:
// connected signals (each pass a slave signal is driven with its master's value; the
// flowmeters' reset follows Mixer1's "sig_open") and shared signals (position switches that
// several gates report, true only while every one of them says true). Its override
// "do_not_send" lets the operator silence the I/O unit emulator; the cycle hands it over.
// Its info map shows what is not real: "forces" (each forced signal and its value, in the order
// forced) and "faults" (the active injected faults), each only while there is one.
#pragma once

#include <string>
#include <unordered_set>

#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

// The first false element, or the last one when none is false. `values` must not be empty.
const Value& my_all(const List& values);

// [master, slave] pairs: Mixer1's true "sig_open" to every Flowmeter's non-null "sig_reset".
List get_connected_signals(const NodeMap& objs);
// Names that more than one node reports as "sig_is_open" or "sig_is_closed", first-seen order.
List get_shared_signals(const NodeMap& objs);

class Simulator : public Node {
 public:
  // Works out the connected and shared signals from the (equipment-only) registry.
  explicit Simulator(const NodeMap& objs);

  std::string_view type_name() const override { return "Simulator"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;

  // Whether the merge treats `signal` as shared.
  bool is_shared(const std::string& signal) const { return shared_.count(signal) > 0; }
  bool has_shared() const { return !shared_.empty(); }

  // {"forces": {...}, "faults": [...]}, each member only while not empty.
  Map get_info() const override;
  // The memory the cycle ticks this node with (null before the first pass); the monitor
  // forces signals in it.
  SignalMemory* memory() const { return memory_; }
  // The active faults as the monitor shows them, each a map with "kind", its parameters and
  // "until" when timed; set by whoever injects them, under the plant mutex.
  void set_faults(List faults) { faults_ = std::move(faults); }

 private:
  std::unordered_set<std::string> shared_;  // the names of d["shared_signals"]
  SignalMemory* memory_ = nullptr;          // set by tick; the memory outlives the registry
  List faults_;
};

}  // namespace zeb
