// A funnel: a collecting hopper whose outlet is a latch, opened by a pulse on "sig_open" and
// shut by a pulse on "sig_close"; it can be flushed with water ("sig_flush"). Drives the closed
// switch on "sig_is_closed" and on every input of "sigs_is_closed". Simulation thread.
#pragma once

#include "zebsimulator/equipment/hopper.h"

namespace zeb {

class Funnel : public Hopper {
 public:
  explicit Funnel(std::string name);
  std::string_view type_name() const override { return "Funnel"; }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
};

}  // namespace zeb
