// The plant's air compressor. The control system starts and stops it ("sig_start",
// "sig_stop"; a start command alone is held for as long as it is to run, and without one the
// compressor is always on); it reports powered, building up pressure, pressure sufficient and
// two status contacts (temperature, malfunction) that stay healthy unless overridden.
// Simulation thread only.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Compressor : public Node {
 public:
  explicit Compressor(std::string name);
  std::string_view type_name() const override { return "Compressor"; }

  // Power latch, pressure, derived states, then the status inputs.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d}
  Map get_info() const override;

 private:
  void switch_power(const SignalMemory& io);
};

}  // namespace zeb
