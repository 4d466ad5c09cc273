// A travelling cart on a track between numbered stations, each marked by a position sensor
// ("sigs_position"). It takes in whatever its sources pour, travels to a station on a go-to
// command ("sigs_go_to_position") or step by step ("sig_go_up", "sig_go_down"), and empties
// through its gate ("sig_open", "sig_close") into its `sink`. In automatic mode, after reaching
// a station other than home it opens, empties, closes and returns home by itself. Drives the
// position sensors, travel, home, gate, empty and automatic-mode inputs. Simulation thread only.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Cart : public Node {
 public:
  // A station counts as reached within this distance of its position.
  static constexpr double kNear = 0.02;

  explicit Cart(std::string name);
  std::string_view type_name() const override { return "Cart"; }

  // Merges the description into d; the cart starts at its home station (0 when none).
  void from_dict(const Map& description) override;
  // Commands, travel, automatic emptying cycle, gate, inputs, then the discharge.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Keeps the whole offer wherever the cart stands and whatever its gate does.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // Total of the load.
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // The load (for the saved plant state), and taking it back; ValueError when it is not a
  // map of materials.
  Value held_state() const override;
  void restore_held_state(const Value& held) override;

 private:
  // The home station, or null when the description gives none.
  Value home() const;
  // Number of stations; StructureError when "sigs_position" lists none.
  int64_t stations() const;
  void take_commands(const SignalMemory& io);
  // The direction of travel in this cycle: "up", "down" or null.
  Value choose_direction(const SignalMemory& io);
  void run_emptying_cycle(double dt);
  void move_gate_by_hand(const SignalMemory& io, double dt);
  void drive_inputs(const SignalMemory& io, SignalList& out);
  void discharge(NodeMap& objs, double t, double dt);
  // Shifts the gate by `change` and keeps it within 0..1 (state value).
  void move_gate(double change);
  void store_load();

  Contents contents_;  // the load; mirrored into d["_contents"] for the monitor
};

}  // namespace zeb
