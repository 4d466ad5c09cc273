// A mixer riding on a skip hoist: filled and weighed at the bottom, mixing as it goes, emptied
// through its own gates or by being hoisted to the top where it tips its load. One state map,
// one load (`_contents`) and one `sink` serve both halves; `pouring_speed` is the rate of both
// discharges. Reads and drives the signals of the skip lift and of the mixer together; where
// both drive one signal, the mixer's value wins. Simulation thread; the monitor reads `d` and
// sets overrides under the plant mutex.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class LiftedMixer : public Node {
 public:
  // The lift's defaults and override keys, then the mixer's (the mixer's values win).
  explicit LiftedMixer(std::string name);
  std::string_view type_name() const override { return "LiftedMixer"; }

  // The lift's cycle (travel, top discharge, switches), then the mixer's.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // The lift's top discharge.
  void tick_pour(NodeMap& objs, double t, double dt, SignalMemory& io);
  // The lift's: takes the whole offer, warning when away from the bottom.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The lift's weighing rule: the load at the bottom, else minus `self_weight`.
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;
};

}  // namespace zeb
