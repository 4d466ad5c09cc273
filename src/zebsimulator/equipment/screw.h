// A screw conveyer: carries material to its `sink` exactly as a belt conveyer does (same
// commands, inputs, overrides and transport delay), except that a standing screw takes nothing
// in, so the material stays in the silo, bin or hopper that offers it. Simulation thread only.
#pragma once

#include "zebsimulator/equipment/conveyer.h"

namespace zeb {

class Screw : public Conveyer {
 public:
  using Conveyer::Conveyer;
  std::string_view type_name() const override { return "Screw"; }

  // Takes nothing while the override-first `is_running` is false; otherwise loads the offer as
  // the belt conveyer does. The running state is the one of the screw's last tick.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
};

}  // namespace zeb
