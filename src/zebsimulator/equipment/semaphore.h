// The plant's traffic light: records the green command ("sig_green") and the red one
// ("sig_red", or red exactly while green is off when the plant has no red output) for the
// monitor; drives nothing. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Semaphore : public Node {
 public:
  explicit Semaphore(std::string name);
  std::string_view type_name() const override { return "Semaphore"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"_green": ..., "_red": ...}
  Map get_info() const override;
};

}  // namespace zeb
