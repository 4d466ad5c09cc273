// The concrete discharge chute below the mixer. Material passes straight through it to its
// `sink`; its end piece extends and retracts on "sig_extend" / "sig_unextend" (moving on its
// own when a command is not wired) with limit switches "sig_is_extended" /
// "sig_is_unextended", and "sig_flush" washes it with water that flows on to the sink.
// Simulation thread only.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Chute : public Node {
 public:
  explicit Chute(std::string name);
  std::string_view type_name() const override { return "Chute"; }

  // End piece travel, limit switches, flushing.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Passes the offer to the sink and returns what the sink took; the chute holds nothing.
  // StructureError naming the chute when the offer comes back to it (a ring of pass-on nodes).
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // {"d": d}
  Map get_info() const override;

 private:
  void move_end_piece(const SignalMemory& io, double dt);
  // The switch input: the override `state_key` when set, else whether the end piece stands
  // exactly at `at`.
  Value limit_switch(const Key& state_key, double at) const;

  bool passing_ = false;  // while an offer is being passed on (see PassOnGuard)
};

}  // namespace zeb
