// A weighing scale: the load cells under the nodes that rest on it (its `_sources`, as a rule
// dosing bins) and their transmitter. Its gross weight is the sum of what its sources hold; it
// writes that weight, less the tare, as a raw count on "sig", optionally with noise. The
// control system tares it through "sig_tare". Holds no material and is never a sink.
// Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Scale : public Node {
 public:
  explicit Scale(std::string name);
  std::string_view type_name() const override { return "Scale"; }

  // Merges the description; derives `coefficient` (and offset 0) from `range` when the
  // coefficient is absent or null.
  void from_dict(const Map& description) override;
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // The gross weight: the `amount` override when set; else 0 without sources; else the sum of
  // every source's amount (a source listed twice counts twice) plus `_amount_offset`.
  Value get_amount(NodeMap& objs) const;
  // A scale cannot itself be weighed.
  using Node::get_amount;
  // {"d": d, "amount": the gross weight of the last tick}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  // The gross weight computed in the last tick; null before the first.
  Value _amount;
};

}  // namespace zeb
