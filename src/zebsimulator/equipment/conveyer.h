// A belt conveyer. Material poured onto it rides along the belt and falls off its end into the
// `sink` after `length_sec` seconds of travel at full speed (longer at lower speeds; nothing
// moves while the belt stands). Reads the start/stop commands ("sig_start" required,
// "sig_stop"), the speed setpoint or slow/fast commands and two output flap commands; drives
// running, rotation, speed, flap, empty-belt and fault inputs. A weighed belt names its
// `scale`, which weighs everything lying on it. Simulation thread only.
#pragma once

#include <deque>

#include "zebsimulator/core/node.h"

namespace zeb {

class Conveyer : public Node {
 public:
  explicit Conveyer(std::string name);
  std::string_view type_name() const override { return "Conveyer"; }

  // Rejects a description without a `length_sec` above 0, or with a true `horn` and no
  // `horn_duration` (StructureError naming the node and the rule), then merges it into d.
  void from_dict(const Map& description) override;
  // Start/stop, speed, flaps, inputs, then the belt moves and due material falls off.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Puts the offer on the belt at the loading point; returns what the belt accepted (all of it
  // unless `_capacity` limits the load per second of belt travel).
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // Everything lying on the belt (override-first `_amount`).
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // The loads on the belt, oldest first: [[falloff, contents, carries], ...].
  Value held_state() const override;
  // Puts such a list back on the belt; ValueError naming the node when it is not one.
  void restore_held_state(const Value& held) override;

  // Number of entries in the fall-off queue (for tests and benchmarks).
  size_t queued() const { return _fifo.size(); }

 private:
  // Material loaded at one belt time: it falls off once the belt time reaches `falloff`.
  struct Load {
    double falloff;
    Contents contents;
    bool carries;  // holds material (not only the empty shares sources offer every cycle)
  };

  // What a sink's partial take may leave of an offer, relative to it, and still count as taken
  // whole: the rounding of the subtraction, not material.
  static constexpr double kRoundingRest = 1e-9;

  double amount() const;
  void start_stop(const SignalMemory& io);
  void select_speed(const SignalMemory& io);
  void move_flap(const SignalMemory& io, const Key& sig_key, const Key& state_key, double dt);
  void drive_inputs(SignalList& out) const;
  void drive_faults(SignalList& out) const;
  void transport(NodeMap& objs, double t, double dt);
  // A fault flag that exists only as an override: its value, or `idle` while null.
  Value fault_flag(const Key& key, int idle) const;

  // Material on the belt, oldest (next to fall off) at the front. Its amounts add up to
  // d["_amount"].
  std::deque<Load> _fifo;
  // How many entries of _fifo carry material; none means the belt is empty and d["_amount"] 0.
  size_t carrying_ = 0;
};

}  // namespace zeb
