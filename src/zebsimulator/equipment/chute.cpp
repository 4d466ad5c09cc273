/*
 * Moves the chute's end piece between 0 (retracted) and 1 (extended), reports its two ends and
 * pours material and flushing water into the sink. Each cycle moves the piece before the limit
 * switches are read, so a switch shows the position reached in that same cycle.
 */
#include "zebsimulator/equipment/chute.h"

#include "zebsimulator/core/sink.h"

namespace zeb {

Chute::Chute(std::string name) : Node(std::move(name)) {
  set_state("extend"_key, 0);
  set_state("extend_speed"_key, 0.3);
  set_state("unextend_speed"_key, 0.3);
  set_state("flush_speed"_key, 1);
  for (const char* key : {"extend", "extend_speed", "unextend_speed", "sig_is_extended_state",
                          "sig_is_unextended_state", "flush_speed"})
    _overrides.set(key, Value());
}

// With both commands wired and neither given, the piece stays where it is. With one wired, its
// absence drives the other way: a chute that has just "sig_extend" retracts by itself once that
// signal drops.
void Chute::move_end_piece(const SignalMemory& io, double dt) {
  const bool has_extend = configured("sig_extend"_key),
             has_unextend = configured("sig_unextend"_key);
  const Value extend = state_at("extend"_key);
  Value moved = extend;
  // A command that is not wired counts as always given: extending wins, so a chute with no
  // commands extends fully (1/0.3 s, about 3.3 s, at the default speed).
  if (has_extend && read_bool(io, "sig_extend"_key))
    moved = extend + _get("extend_speed"_key) * Value(dt);
  else if (has_unextend && read_bool(io, "sig_unextend"_key))
    moved = extend - _get("unextend_speed"_key) * Value(dt);
  else if (!has_extend)
    moved = extend + _get("extend_speed"_key) * Value(dt);
  else if (!has_unextend)
    moved = extend - _get("unextend_speed"_key) * Value(dt);
  set_state("extend"_key, limit(moved, 0, 1));
}

// The exact comparison can be met because the travel is clamped: from 0.98, a step of 0.03 ends on
// 1, not 1.01.
Value Chute::limit_switch(const Key& state_key, double at) const {
  const Value* forced = override_of(state_key);
  if (forced && !forced->is_null()) return *forced;
  return _get("extend"_key) == Value(at) ? 1 : 0;
}

SignalList Chute::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  Node& sink = sink_node(*this, objs);
  move_end_piece(io, dt);
  SignalList out = signal_list();
  if (configured("sig_is_extended"_key))
    out.emplace_back(signal_name("sig_is_extended"_key),
                     limit_switch("sig_is_extended_state"_key, 1));
  if (configured("sig_is_unextended"_key))
    out.emplace_back(signal_name("sig_is_unextended"_key),
                     limit_switch("sig_is_unextended_state"_key, 0));
  // Flushing water goes straight on; what the sink does with it is not looked at.
  if (configured("sig_flush"_key) && read_bool(io, "sig_flush"_key))
    sink.add_contents(objs, Contents{{"Water", number("flush_speed"_key) * dt}}, t, dt);
  return out;
}

Contents Chute::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  // Held across the sink's call, since a ring shows itself by the offer coming back while
  // `passing_` is still set.
  PassOnGuard guard(passing_, *this);
  return sink_node(*this, objs).add_contents(objs, offer, t, dt);
}

Map Chute::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
