// The skip hoist: a skip filled at the bottom (where it stands on its scale), hoisted up its
// track and tipped into its `sink` at the top. Reads "sig_go_up", "sig_go_wait", "sig_go_down"
// and "sig_unbrake"; drives the position switches ("sig_is_down", "sig_is_waiting",
// "sig_is_in_empty_semi", "sig_is_up") and the fault inputs the operator raises through
// overrides. Simulation thread; the monitor reads `d` and sets overrides under the plant mutex.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Lift : public Node {
 public:
  explicit Lift(std::string name);
  std::string_view type_name() const override { return "Lift"; }

  // Travel, top discharge, waiting range, switches and fault inputs.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // The discharge at the top: full rate in the top range, half in the semi-top range.
  void tick_pour(NodeMap& objs, double t, double dt, SignalMemory& io);
  // Takes the whole offer; loading away from the bottom is only warned about.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The load while the skip stands at the bottom, else minus the empty skip's weight.
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;
};

// The skip's steps on any node that carries the lift's state keys (Lift and LiftedMixer).
namespace lift {

// Puts the lift's defaults and state into `d` and declares its override keys.
void init(Node& node);
// Every step of the skip's cycle, in order; returns the switches and fault inputs driven.
SignalList tick(Node& node, NodeMap& objs, double t, double dt, SignalMemory& io);
// Moves the skip by the first travel command that applies (hoisting wins over all others).
void travel(Node& node, const SignalMemory& io, double dt);
// Offers the top-discharge share to the sink and keeps what it refused.
void tick_pour(Node& node, NodeMap& objs, double t, double dt);
// Recomputes `pos_waiting` from `wait_with_top`.
void update_waiting_range(Node& node);
// Appends the position switches and fault inputs, overrides applied, to `out`.
void drive_switches(const Node& node, SignalList& out);
// Adds the offer to `_contents`, warning when the skip is away from the bottom; returns it.
Contents add_contents(Node& node, const Contents& offer);
// The lift's weighing rule (see Lift::get_amount).
double get_amount(const Node& node);

}  // namespace lift

}  // namespace zeb
