/*
 * Counts the material that passes through to the next node and reports it as a flow, an amount and
 * pulses. `add_contents` passes an offer on at once and adds what was accepted to two tallies:
 * `contents`, emptied by each tick, and `contents_since_reset`, emptied by the reset signal.
 * `tick` turns the first into the flow and the second into the accumulated amount and the pulse
 * phase.
 */
#include "zebsimulator/flowmeter.h"

#include "zeblib/errors.h"
#include "zebsimulator/analog.h"
#include "zebsimulator/material_path.h"

namespace zeb {

Flowmeter::Flowmeter(std::string name) : Node(std::move(name)) {
  d.set("pulse_coefficient", 1);
  d.set("offset", 0);
  d.set("coefficient", 1);
  d.set("flow", 0);
  for (const char* key : {"flow", "out_raw", "out_accum_raw"}) _overrides.set(key, Value());
}

void Flowmeter::from_dict(const Map& description) {
  Node::from_dict(description);
  coefficient_from_range(*this, true);
}

Contents Flowmeter::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  PassOnGuard guard(passing_, *this);
  Contents taken = hand_over(objs, *this, offer, t, dt);
  // Only the accepted part counts: with 5 offered and 3 taken, both tallies grow by 3.
  contents = dict_add_dict(contents, taken);
  contents_since_reset = dict_add_dict(contents_since_reset, taken);
  return taken;
}

SignalList Flowmeter::tick(NodeMap&, double, double dt, SignalMemory& io) {
  SignalList out;
  // Clearing before the total is read makes a reset show in this tick's amount and pulse.
  if (configured("sig_reset") && read(io, "sig_reset") == Value(1)) contents_since_reset = {};
  double accumulated = contents_since_reset.total();
  d.set("amount_since_reset", accumulated);

  // The flow is what passed between the previous tick of this meter and this one.
  d.set("flow", contents.total() / dt);
  contents = {};

  if (configured("sig")) d.set("out_raw", clamp_truncate(raw_count(*this, _get("flow"))));
  if (configured("sig_accum"))
    d.set("out_accum_raw", clamp_truncate(raw_count(*this, Value(accumulated))));
  if (configured("sig")) out.emplace_back(signal_name("sig"), _get("out_raw"));
  if (configured("sig_accum")) out.emplace_back(signal_name("sig_accum"), _get("out_accum_raw"));

  // One pulse per pulse_coefficient passed: low while the phase within the pulse amount is at
  // most a half, high above it.
  if (configured("sig_pulse")) {
    const Value& per_pulse = d.at("pulse_coefficient");
    if (!per_pulse.is_number() || !per_pulse.truthy())
      throw ValueError(name + ": key 'pulse_coefficient' must be a non-zero number, got " +
                       per_pulse.repr());
    // With 10 per pulse, 24 gives phase 0.4 and sends 0, 26 gives 0.6 and sends 1; exactly 25
    // gives 0.5, which rounds to the even 0.
    Value phase = (Value(accumulated) % per_pulse) / per_pulse;
    out.emplace_back(signal_name("sig_pulse"), round_half_even(phase.as_real()));
  }
  return out;
}

}  // namespace zeb
