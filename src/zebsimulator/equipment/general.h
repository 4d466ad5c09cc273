// The plant-wide PC flag and the frozen inputs: contacts such as stop buttons that a real
// plant holds at their idle level while nothing happens. Drives "sig_pc" / "sig_no_pc" and
// every input of "sigs_freeze" ("!" marks an input whose idle level is 1); the operator flips
// any of them through the overrides "pc" and "_sig_freeze_<signal>". Simulation thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zebsimulator/core/node.h"

namespace zeb {

class General : public Node {
 public:
  explicit General(std::string name);
  std::string_view type_name() const override { return "General"; }

  // Merges the description, defaults the PC input, converts the obsolete "stop_signals" and
  // declares one override per frozen input.
  void from_dict(const Map& description) override;
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d}
  Map get_info() const override;

 private:
  // Per frozen input, in the order of "_sigs_freeze_flat": its signal and the key of its
  // override "_sig_freeze_<signal>", made once when the description is read.
  std::vector<std::pair<std::string, const Key*>> freeze_;
};

}  // namespace zeb
