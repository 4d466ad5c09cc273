// An inert node of the conveyer family: keeps whatever material it receives, never passes it
// on, reads and drives no signal. Its `running` state and override are shown, not used.
// Simulation thread only.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Conveyer3 : public Node {
 public:
  explicit Conveyer3(std::string name);
  std::string_view type_name() const override { return "Conveyer3"; }

  // Drives nothing and changes nothing.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Keeps the whole offer and returns it unchanged.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // Total of everything received.
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // The load (for the saved plant state), and taking it back; ValueError when it is not a
  // map of materials.
  Value held_state() const override;
  void restore_held_state(const Value& held) override;

 private:
  Contents contents_;  // everything received so far; only grows
};

}  // namespace zeb
