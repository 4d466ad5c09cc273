// Plant status inputs that belong to no single machine (powering off, free path, collective
// malfunction, the conveyers' fuse) and the aggregate and cement supply handshake: the
// supply-on input follows the request in the same pass. Every reported value can be
// overridden; the supply state follows the requests whatever the overrides. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Other : public Node {
 public:
  explicit Other(std::string name);
  std::string_view type_name() const override { return "Other"; }

  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d}
  Map get_info() const override;

 private:
  // Copies a supply request into its state key, logging the change.
  void follow_request(const SignalMemory& io, const Key& sig_key, const Key& state_key);
};

}  // namespace zeb
