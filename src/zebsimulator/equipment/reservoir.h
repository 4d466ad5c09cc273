// A reservoir: a holding hopper whose outlet is open exactly while "sig_open" is held. Drives
// the closed switch on "sig_is_closed". Its `capacity` is shown, not enforced. Simulation thread.
#pragma once

#include "zebsimulator/equipment/hopper.h"

namespace zeb {

class Reservoir : public Hopper {
 public:
  explicit Reservoir(std::string name);
  std::string_view type_name() const override { return "Reservoir"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
};

}  // namespace zeb
