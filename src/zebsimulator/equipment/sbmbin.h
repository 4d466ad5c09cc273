// A bin discharged continuously by a rotary feeder. The control system enables the feeder on
// "sig_rotary_enable" and commands its speed on the analog output "sig_rotary_speed" (4096 =
// full speed); the speed follows the command with a limited acceleration and the flow at that
// speed comes from the bin's flow curve, a little more when the bin is full. Takes every offer
// and reports its amount, so it can rest on a scale; drives no signals. Simulation thread only.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class SBMBin : public Node {
 public:
  explicit SBMBin(std::string name);
  std::string_view type_name() const override { return "SBMBin"; }
  // Rejects a description that gives both "sig_is_opened_full" and "sig_is_closed_full";
  // otherwise merges it into d.
  void from_dict(const Map& description) override;
  // Enable, feeder speed, fullness factor, flow from the curve, discharge into the sink.
  // Always returns no signals.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Takes the offer whole.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // Sum of contents, or the override "_stuck_amount" when that is set and larger.
  double get_amount() override;
  // {"d": d, "amount": get_amount(), "contents": contents}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // What it holds (for the saved plant state), and taking it back; ValueError when it is not
  // a map of materials.
  Value held_state() const override;
  void restore_held_state(const Value& held) override;
  Contents contents;  // material held

 private:
  double amount() const;
  // The enable state the feeder acts on: the override "rotary_enable" when set, else d's.
  Value enable_state() const;
  // Follows the enable signal in d, logging each change.
  void follow_enable(const SignalMemory& io);
  // Moves d["rotary_speed"] toward the command at no more than "rotary_accel_limit" per second.
  void move_feeder(double dt, const SignalMemory& io);
};

}  // namespace zeb
