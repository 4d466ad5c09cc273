// The plant's horn (the truck-change horn in a derived plant): records what the control system
// commands on "sig_out" so the monitor can show it; drives nothing. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Horn : public Node {
 public:
  explicit Horn(std::string name);
  std::string_view type_name() const override { return "Horn"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"_on": ...}
  Map get_info() const override;
};

}  // namespace zeb
