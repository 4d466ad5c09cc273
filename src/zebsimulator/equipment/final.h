// The end of the material path: whatever reaches it leaves the plant, as concrete poured into
// a truck does. Takes every offer whole and keeps no record; drives nothing; has no amount,
// so nothing may stand on it as a scale. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Final : public Node {
 public:
  explicit Final(std::string name) : Node(std::move(name)) {}
  std::string_view type_name() const override { return "Final"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double, double) override {
    return offer;
  }
};

}  // namespace zeb
