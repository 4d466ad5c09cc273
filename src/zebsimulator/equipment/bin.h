// A dosing bin: a weighing hopper that silos pour into and that rests on a scale. When the
// control system opens its discharge gate it empties into its `sink`; optionally it has a
// flushing water valve, a discharge pump and an overflow into another bin. A bin without gate
// commands is a plain chute that passes every offer straight on.
// Reads "sig_open", "sig_close", "sig_flush", "sig_pump_open", "sig_pump_close"; drives
// "sig_is_open", "sig_is_closed", "sig_pump_is_running", "sig_pump_is_flooded".
// Simulation thread (add_contents runs inside the feeding nodes' ticks and the bin's own).
#pragma once

#include <string>

#include "zebsimulator/core/node.h"

namespace zeb {

class Bin : public Node {
 public:
  // Takes the material from the key's prefix; StructureError when the key has none.
  explicit Bin(std::string name);
  std::string_view type_name() const override { return "Bin"; }

  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // A gated bin takes every offer whole (into itself, or into its overflow bin once it holds
  // its capacity, keeping what the overflow refuses); an ungated one passes it to its sink and
  // returns what the sink took.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The amount held, or the `_stuck_amount` override when that is set and larger.
  double get_amount() override;
  // {"d": d, "amount": get_amount(), "contents": contents}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // What it holds (for the saved plant state), and taking it back; ValueError when it is not
  // a map of materials.
  Value held_state() const override;
  void restore_held_state(const Value& held) override;
  // The gate position, override first.
  Value get_open() const { return _get("open"); }
  // The pump state, override first; null for a bin without a pump.
  Value get_pump_open() const;

  // One of "Aggregate", "Admixture", "Cement", "Water"; sets only the discharge speed.
  const std::string material;
  // What the bin holds.
  Contents contents;

 private:
  // The position `pos` after one step of the gate rule for the command keys and speed keys
  // given, clamped to 0..1. `open_cmd` / `close_cmd` hold the commands' values (null when the
  // command is not configured).
  Value travel(const Value& pos, const Value& open_cmd, const Value& close_cmd,
               const Key& open_speed_key, const Key& close_speed_key, double dt) const;
  // The value of the command under `key`, or null when it is not configured.
  Value command(const SignalMemory& io, const Key& key) const;
  bool gated() const { return configured("sig_open") || configured("sig_close"); }
  double amount() const;

  bool passing_ = false;  // while an offer is being passed on (see PassOnGuard)
};

}  // namespace zeb
