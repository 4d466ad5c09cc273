// A meter in a feed line: what is offered to it passes straight through to its `sink`, and it
// reports what passed as a pulse train on "sig_pulse" (one pulse per `pulse_coefficient`), a
// flow rate on "sig" and the amount since the last reset on "sig_accum"; "sig_reset" clears
// that amount while it is 1. Holds nothing and cannot be weighed. Simulation thread
// (add_contents runs inside the feeding nodes' ticks).
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Flowmeter : public Node {
 public:
  explicit Flowmeter(std::string name);
  std::string_view type_name() const override { return "Flowmeter"; }

  // Merges the description; derives `coefficient` (and offset 0) from `range` when the
  // description gives the coefficient as null.
  void from_dict(const Map& description) override;
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Passes the offer to the sink and counts, and returns, what the sink took.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The map d itself.
  Map get_info() const override { return d; }

  // What passed since its previous tick and since the last reset (for the saved plant state):
  // {"passed": ..., "since_reset": ...}; and taking it back (ValueError when it does not fit).
  Value held_state() const override;
  void restore_held_state(const Value& held) override;

  // What passed since the meter's previous tick.
  Contents contents;
  // What passed since the last reset.
  Contents contents_since_reset;

 private:
  bool passing_ = false;  // while an offer is being passed on (see PassOnGuard)
};

}  // namespace zeb
