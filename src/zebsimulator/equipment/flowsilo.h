// A silo whose outlet is a metering device with a speed command: the control system opens the
// gate ("sig_open" / "sig_close") and sets the discharge speed on the analog output
// "sig_flow_out" (4096 = 1.0), optionally gated by "sig_flow_out_enable"; the flow follows the
// node's flow curve. Pours one material (from its key) into its `sink`; drives "sig_is_open",
// "sig_is_closed" and "sig_level"; tells an optional moisture probe. Receives no material.
// Simulation thread only.
#pragma once

#include <string>

#include "zebsimulator/core/node.h"

namespace zeb {

class FlowSilo : public Node {
 public:
  // Material from the key's prefix; StructureError "<key>: unable to determine silo material"
  // when the key starts with none of them.
  explicit FlowSilo(std::string name);
  std::string_view type_name() const override { return "FlowSilo"; }
  // Rejects a description that gives "sig_level" without "level_min_raw" and "level_max_raw",
  // or both "tolerance" and "tolerance_percent"; otherwise merges it into d.
  void from_dict(const Map& description) override;
  // Amount command, level, gate travel, flow from the curve, switches, pour, moisture probe.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // d itself.
  Map get_info() const override;

  std::string material;  // the one material this silo pours, fixed by its key

 private:
  // Gate travel by which of "sig_open" and "sig_close" are configured; speeds from d only.
  void move_gate(double dt, const SignalMemory& io);
  // The flow for this tick's speed command, amount per second, before the -1 floor.
  double flow_from_command(const SignalMemory& io) const;
};

}  // namespace zeb
