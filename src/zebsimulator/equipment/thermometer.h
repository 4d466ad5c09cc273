// A temperature sensor: a value that may wander at random within its bounds, written as a raw
// count on "sig", clamped to -8192..8191. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Thermometer : public Node {
 public:
  explicit Thermometer(std::string name);
  std::string_view type_name() const override { return "Thermometer"; }

  // Merges the description; derives `coefficient` (and offset 0) from `range` when the
  // description gives the coefficient as null.
  void from_dict(const Map& description) override;
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d}
  Map get_info() const override { return {{"d", Value(d)}}; }
};

}  // namespace zeb
