/*
 * Counts material on its way to the sink and turns the counts into signals. Feeding nodes call
 * add_contents, which adds what the sink took to two tallies; tick then reads both. The first
 * gives the flow and is emptied every tick, while the second lasts until a reset and gives the
 * accumulated count and the pulse. Both tallies make up the saved state.
 */
#include "zebsimulator/equipment/flowmeter.h"

#include <cmath>

#include "zeblib/link/packet.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/material_path.h"
#include "zebsimulator/equipment/analog.h"

namespace zeb {

Flowmeter::Flowmeter(std::string name) : Node(std::move(name)) {
  set_state("pulse_coefficient"_key, 1);
  set_state("offset"_key, 0);
  set_state("coefficient"_key, 1);
  set_state("flow"_key, 0);
  for (const char* key : {"flow", "out_raw", "out_accum_raw"}) _overrides.set(key, Value());
}

void Flowmeter::from_dict(const Map& description) {
  Node::from_dict(description);
  // Works on the merged d, so the base merge has to come first.
  coefficient_from_range(*this, true);
}

Contents Flowmeter::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  PassOnGuard guard(passing_, *this);
  // Only what the sink took is counted: if it takes 6 of an offered 10, both tallies grow by 6 and
  // the feeder gets 6 back.
  Contents taken = hand_over(objs, *this, offer, t, dt);
  contents = dict_add_dict(contents, taken);
  contents_since_reset = dict_add_dict(contents_since_reset, taken);
  return taken;
}

SignalList Flowmeter::tick(NodeMap&, double, double dt, SignalMemory& io) {
  SignalList out = signal_list();
  // Resetting before the total is read makes the accumulated amount 0 in this same tick. The flow
  // is unaffected, as it comes from the other tally.
  if (configured("sig_reset"_key) && read(io, "sig_reset"_key) == Value(1)) contents_since_reset = {};
  double accumulated = contents_since_reset.total();
  set_state("amount_since_reset"_key, accumulated);

  // The flow is what passed between the previous tick of this meter and this one.
  set_state("flow"_key, contents.total() / dt);
  // Emptied only after the division, so each amount counts in one flow value: 5 passed with a dt
  // of 0.1 gives 50.
  contents = {};

  if (configured("sig"_key)) set_state("out_raw"_key, clamp_truncate(raw_count(*this, _get("flow"_key))));
  if (configured("sig_accum"_key))
    set_state("out_accum_raw"_key, clamp_truncate(raw_count(*this, Value(accumulated))));
  if (configured("sig"_key)) out.emplace_back(signal_name("sig"_key), _get("out_raw"_key));
  if (configured("sig_accum"_key)) out.emplace_back(signal_name("sig_accum"_key), _get("out_accum_raw"_key));

  // One pulse per pulse_coefficient passed: low while the phase within the pulse amount is at
  // most a half, high above it.
  if (configured("sig_pulse"_key)) {
    const Value& per_pulse = state_at("pulse_coefficient"_key);
    if (!per_pulse.is_number() || !per_pulse.truthy())
      throw ValueError(name + ": key 'pulse_coefficient' must be a non-zero number, got " +
                       per_pulse.repr());
    // With 10 per pulse, 23 accumulated gives phase 0.3 and reads low, and 27 gives 0.7 and reads
    // high.
    Value phase = (Value(accumulated) % per_pulse) / per_pulse;
    // Saturating: a phase of an amount beyond any real (inf, NaN) reads low.
    out.emplace_back(signal_name("sig_pulse"_key),
                     saturate_to_int(std::nearbyint(phase.as_real()), 0, 1));
  }
  return out;
}

Value Flowmeter::held_state() const {
  return Value(
      Map{{"passed", contents.to_value()}, {"since_reset", contents_since_reset.to_value()}});
}

void Flowmeter::restore_held_state(const Value& held) {
  if (held.is_null()) {
    contents = contents_since_reset = {};
    return;
  }
  const Value* passed = held.is_map() ? held.as_map().find("passed") : nullptr;
  const Value* since_reset = held.is_map() ? held.as_map().find("since_reset") : nullptr;
  // The pointers stay null when the value is not a map or lacks a key, so this one test covers
  // every misfit, before either tally is changed.
  if (!passed || !since_reset || !passed->is_map() || !since_reset->is_map())
    throw ValueError(name +
                     ": what passed must be {\"passed\": {...}, \"since_reset\": {...}}, got " +
                     held.repr());
  contents = Contents::from_value(*passed);
  contents_since_reset = Contents::from_value(*since_reset);
}

}  // namespace zeb
