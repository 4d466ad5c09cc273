// The concrete mixer: takes every dosed material, runs its mixing motor, opens its discharge
// bay (one or more position sensors) and an optional continuous gate with analog feedback, and
// pours what leaves through them into its `sink`. While the motor runs, solids and liquids turn
// into concrete; consistency, moisture and level are reported as raw analog inputs. Reads
// "sig_start"/"sig_stop", "sig_open"/"sig_close", "sig_open_cont"/"sig_close_cont",
// "sig_lubricate" and the hydraulics and dedusting-fan enables; drives the gate sensors, motor
// and rotation feedback, measurements and status contacts. Simulation thread; the monitor
// reads `d` and sets overrides under the plant mutex.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb {

class Mixer : public Node {
 public:
  explicit Mixer(std::string name);
  std::string_view type_name() const override { return "Mixer"; }

  // Lubrication, bay, continuous gate, discharge, motor, mixing and measurements, then the
  // inputs driven.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // Takes the whole offer, whatever the level, gates or motor; returns it unchanged.
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override;
  // The total of `_contents`.
  double get_amount() override;
  // {"d": d, "amount": get_amount()}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;
};

// The mixer's steps on any node that carries the mixer's state keys (Mixer and LiftedMixer).
namespace mixer {

// Puts the mixer's defaults and state into `d` (in place where a key is already there) and
// declares its override keys after any already declared.
void init(Node& node);
// Every step of the mixer's cycle, in order; returns the inputs driven (later entries win).
SignalList tick(Node& node, NodeMap& objs, double t, double dt, SignalMemory& io);
// Adds the offer to `_contents`; returns it unchanged.
Contents add_contents(Node& node, const Contents& offer);
// The total of `_contents`.
double get_amount(const Node& node);

}  // namespace mixer

}  // namespace zeb
