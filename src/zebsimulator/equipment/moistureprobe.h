// The moisture probe of an aggregate silo: reads one value while material touches it and
// another while it is in air; the silo that owns it reports every tick whether material
// touches it. Both values may wander at random within their bounds. Writes the reading as a
// raw count on "sig" (not clamped). Simulation thread (set_material_is_touching runs inside the
// owning silo's tick).
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class MoistureProbe : public Node {
 public:
  explicit MoistureProbe(std::string name);
  std::string_view type_name() const override { return "MoistureProbe"; }

  // Merges the description; derives `coefficient` from `range` when the description gives the
  // coefficient as null (the offset stays).
  void from_dict(const Map& description) override;
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d}
  Map get_info() const override { return {{"d", Value(d)}}; }

  // The owning silo's report: true, or the amount it offered this tick (touching when non-zero).
  void set_material_is_touching(Value v) { d.set("_material_is_touching", std::move(v)); }
};

}  // namespace zeb
