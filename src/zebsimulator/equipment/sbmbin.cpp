/*
 * Discharges a bin through a speed-controlled feeder. A tick settles the enable state, moves the
 * speed toward its command, turns speed into flow through a curve, and offers the resulting amount
 * to the sink. The enable step has to come first because the speed target is multiplied by it.
 * Feeder state lives in d, where overrides can mask it, while the material itself is kept in
 * contents.
 */
#include "zebsimulator/equipment/sbmbin.h"

#include <spdlog/spdlog.h>

#include "zeblib/value/curve.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/silo.h"

namespace zeb {

SBMBin::SBMBin(std::string name_) : Node(std::move(name_)) {
  set_state("pouring_speed"_key, 100);  // shown only; the feeder's curve sets the discharge
  set_state("rotary_enable"_key, 0);
  set_state("rotary_speed"_key, 0);
  set_state("rotary_accel_limit"_key, 1);  // standstill to full speed in 1 s
  set_state("speedup_at_max"_key, 0.1);
  set_state("pid_maxflow"_key, 24);
  _overrides =
      Map{{"rotary_enable", Value()}, {"rotary_speed", Value()}, {"rotary_accel_limit", Value()},
          {"_stuck_amount", Value()}, {"curve", Value()},        {"speedup_at_max", Value()}};
}

void SBMBin::from_dict(const Map& description) {
  // The check reads the description before it is merged, so a rejected one leaves d untouched.
  const Value* opened = description.find("sig_is_opened_full");
  const Value* closed = description.find("sig_is_closed_full");
  if (opened && opened->truthy() && closed && closed->truthy())
    throw StructureError(name + ": 'sig_is_opened_full' and 'sig_is_closed_full' may not both " +
                         "be given");
  Node::from_dict(description);
}

Contents SBMBin::add_contents(NodeMap&, const Contents& offer, double, double) {
  contents = dict_add_dict(contents, offer);
  return offer;
}

double SBMBin::amount() const {
  double held = contents.total();
  const Value* stuck = override_of("_stuck_amount"_key);
  // The override can raise the reported amount but not lower it: holding 50, a stuck amount of 80
  // reports 80 and one of 30 reports 50. The contents are unaffected.
  if (stuck && !stuck->is_null() && stuck->as_real() > held) return stuck->as_real();
  return held;
}

double SBMBin::get_amount() { return amount(); }

Map SBMBin::get_info() const {
  return {{"d", Value(d)}, {"amount", Value(amount())}, {"contents", contents.to_value()}};
}

bool SBMBin::info_value(std::string_view key, Value& out) const {
  if (key == "amount")
    out = Value(amount());
  else if (key == "contents")
    out = contents.to_value();
  else
    return false;
  return true;
}

Value SBMBin::enable_state() const {
  const Value* forced = override_of("rotary_enable"_key);
  return forced && !forced->is_null() ? *forced : state_at("rotary_enable"_key);
}

void SBMBin::follow_enable(const SignalMemory& io) {
  // This is a reference into d, so the assignments below update the stored state directly.
  Value& state = state_at("rotary_enable"_key);
  if (!configured("sig_rotary_enable"_key)) {
    // A feeder with no enable signal counts as permanently enabled.
    state = 1;
    return;
  }
  bool on = read_bool(io, "sig_rotary_enable"_key);
  if (on && state == Value(0)) {
    state = 1;
    spdlog::info("{}: enabling rotary", name);
  } else if (!on && state == Value(1)) {
    state = 0;
    spdlog::info("{}: disabling rotary", name);
  }
}

void SBMBin::move_feeder(double dt, const SignalMemory& io) {
  Value& speed = state_at("rotary_speed"_key);
  if (!configured("sig_rotary_speed"_key)) {
    // Without a speed signal the feeder runs at full speed at once, with no ramp.
    speed = 1;
    return;
  }
  // 4096 on the analog output is full speed; a disabled feeder is commanded to stand still.
  Value target = read(io, "sig_rotary_speed"_key) / Value(4096) * enable_state();
  // The largest change allowed in this tick; with a limit of 1 and dt of 0.1 it is 0.1.
  Value step = _get("rotary_accel_limit"_key) * Value(dt);
  // Clamping the difference in both directions limits running down as well as running up. From 0
  // toward a target of 0.5 in steps of 0.1, the speed arrives after five ticks without
  // overshooting.
  speed = speed + limit(target - speed, -step, step);
}

SignalList SBMBin::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  follow_enable(io);
  move_feeder(dt, io);

  // A fuller bin presses more material through the feeder: +speedup_at_max at level_max.
  Value factor = 1;
  // With the default 0.1, a bin holding half of level_max gives a factor of 1.05. amount() is used
  // here, so a stuck amount raises the flow too.
  if (configured("level_max"_key))
    factor = Value(1) + _get("speedup_at_max"_key) * Value(amount()) / state_at("level_max"_key);

  Value curve_value = _get("curve"_key);
  // With no curve given, two points stand in for it: no flow at standstill and pid_maxflow at full
  // speed.
  if (curve_value.is_null()) curve_value = List{List{0, 0}, List{1, _get("pid_maxflow"_key)}};
  curve::Curve c;
  try {
    c = curve::from_value(curve_value);
  } catch (const ValueError& e) {
    // Rethrown so that the message names the node and key, which the curve parser does not know.
    throw ValueError(name + ": key 'curve': " + e.what());
  }
  // An overridden speed sets the flow, while the ramp in move_feeder carries on from the stored
  // one.
  Value speed = _get("rotary_speed"_key);
  double flow = curve::compute(c, speed.as_real());
  // A feeder that is off and has run down discharges nothing, whatever the curve gives at 0.
  if (speed == Value(0) && enable_state() == Value(0)) flow = 0;

  Contents offer = contents_to_go(contents, (Value(flow) * factor * Value(dt)).as_real());
  Contents taken = sink_node(*this, objs).add_contents(objs, offer, t, dt);
  // Subtracts what the sink took, not what was offered, so refused material stays in the bin.
  contents = dict_sub_dict(contents, taken);
  return {};
}

Value SBMBin::held_state() const { return contents.to_value(); }

void SBMBin::restore_held_state(const Value& held) {
  // Null passes this check and goes on to from_value like a map.
  if (!held.is_null() && !held.is_map())
    throw ValueError(name + ": what it holds must be a map of materials, got " + held.repr());
  contents = Contents::from_value(held);
}

}  // namespace zeb
