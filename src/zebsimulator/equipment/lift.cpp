/*
 * Moves a skip between position 0 (bottom) and 1 (top), tips its load into the sink near the top
 * and turns its position into switch signals. The work sits in free functions on a `Node`, so the
 * `Lift` methods only forward to them and another node with the same state keys can use them too.
 * `travel` writes `position` first; pouring, switches and weighing then read it. The load in
 * `_contents` grows through `add_contents` and shrinks through `tick_pour`.
 */
#include "zebsimulator/equipment/lift.h"

#include <spdlog/spdlog.h>

#include "zebsimulator/core/material_path.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/equipment/node_values.h"

namespace zeb {

namespace {

// The waiting switch closes from 0.7 up to 0.8, or all the way to the top with `wait_with_top`.
const Value kWaitingLow = 0.7;
const Value kWaitingHigh = 0.8;

double position(const Node& node) { return node.number("position"_key); }

Contents load(const Node& node) { return Contents::from_value(node.state_at("_contents"_key)); }

// A switch value: the override when one is set, else 1 or 0.
Value switch_value(const Node& node, const Key& override_key, bool computed) {
  // `init` declares the overrides as null, so null means none is set; a set one is passed on as it
  // is, not reduced to 1 or 0.
  const Value* o = node.override_of(override_key);
  if (o && !o->is_null()) return *o;
  return computed ? 1 : 0;
}

// A fault flag that exists only as an override: its value, or 0 while null.
Value lift_fault_flag(const Node& node, const Key& key) {
  const Value* o = node.override_of(key);
  return o && !o->is_null() ? *o : Value(0);
}

}  // namespace

namespace lift {

void init(Node& node) {
  Map& d = node.d;
  d.set("up_speed", 0.1);        // a full climb takes 10 s
  d.set("down_speed", 0.15);     // from the top to the bottom switch in 6 s
  d.set("freefall_speed", 0.2);  // with the brake released
  d.set("pos_up", List{0.95, 1});
  d.set("pos_up_semi", List{0.9, 1});
  d.set("pos_down", List{0, 0.1});
  d.set("pos_waiting", List{kWaitingLow, 1});
  d.set("pouring_speed", 1000);  // amount per second tipped out at the top
  d.set("self_weight", 260);     // the empty skip, the scale's zero
  d.set("position", 0);
  d.set("_contents", Map{});
  for (const char* key :
       {"up_speed", "down_speed", "freefall_speed", "pouring_speed", "position", "self_weight",
        "_is_down", "_is_waiting", "_is_up_semi", "_is_up", "_is_total", "_is_door_open",
        "_is_rope_loose", "_fuse_malfunction", "wait_with_top"})
    node._overrides.set(key, Value());
}

SignalList tick(Node& node, NodeMap& objs, double t, double dt, SignalMemory& io) {
  // Travel comes first so that pouring and switches see this cycle's position. The waiting range
  // is refreshed before the switches, so a change of `wait_with_top` shows in the same cycle.
  travel(node, io, dt);
  tick_pour(node, objs, t, dt);
  update_waiting_range(node);
  SignalList out = node.signal_list();
  drive_switches(node, out);
  return out;
}

void travel(Node& node, const SignalMemory& io, double dt) {
  bool go_up = node.read_bool(io, "sig_go_up"_key);
  bool go_wait = command_on(node, io, "sig_go_wait"_key);
  bool go_down = command_on(node, io, "sig_go_down"_key);
  bool unbrake = command_on(node, io, "sig_unbrake"_key);
  Value state = node.state_at("position"_key);
  double step = 0.0;
  if (go_up) {
    step = node.number("up_speed"_key) * dt;
  } else if (go_wait && state < node.state_at("pos_waiting"_key).as_list().at(0)) {
    // Hoists only from below the range's lower end, so the skip passes it by at most one step:
    // with 0.04 s cycles, 0.698 goes to 0.702 and this branch then no longer applies.
    step = node.number("up_speed"_key) * dt;
  } else if (!node.configured("sig_go_down"_key) || go_down) {
    // Without a configured `sig_go_down` the skip sinks whenever nothing above hoists it, and the
    // brake branch below is not reached.
    step = -node.number("down_speed"_key) * dt;
  } else if (unbrake) {
    step = -node.number("freefall_speed"_key) * dt;
  }
  node.set_state("position"_key, limit(state + Value(step), 0, 1));
}

void tick_pour(Node& node, NodeMap& objs, double t, double dt) {
  double p = position(node);
  double factor;
  // The default semi-top range contains the top range, so the top has to be tested first or the
  // full rate would not apply.
  if (in_range(node, "pos_up"_key, p)) {
    factor = 1.0;
  } else if (in_range(node, "pos_up_semi"_key, p)) {
    factor = 0.5;  // the skip only half tipped
  } else {
    return;
  }
  Contents held = load(node);
  // At position 0.92 with the defaults and a 0.04 s cycle this asks for 1000 x 0.5 x 0.04 = 20.
  Contents to_go = contents_to_go(held, node.number("pouring_speed"_key) * factor * dt);
  Contents taken =
      node_named(objs, node, node.signal_name("sink"_key)).add_contents(objs, to_go, t, dt);
  node.set_contents("_contents"_key, dict_sub_dict(held, taken));
}

void update_waiting_range(Node& node) {
  // Overwrites `pos_waiting` on every tick, so a range set there from elsewhere does not last.
  node.set_state(
      "pos_waiting"_key,
      List{kWaitingLow, node._get("wait_with_top"_key).truthy() ? Value(1) : kWaitingHigh});
}

void drive_switches(const Node& node, SignalList& out) {
  double p = position(node);
  out.emplace_back(node.signal_name("sig_is_down"_key),
                   switch_value(node, "_is_down"_key, in_range(node, "pos_down"_key, p)));
  drive(node, out, "sig_is_waiting"_key,
        switch_value(node, "_is_waiting"_key, in_range(node, "pos_waiting"_key, p)));
  drive(node, out, "sig_is_in_empty_semi"_key,
        switch_value(node, "_is_up_semi"_key, in_range(node, "pos_up_semi"_key, p)));
  out.emplace_back(node.signal_name("sig_is_up"_key),
                   switch_value(node, "_is_up"_key, in_range(node, "pos_up"_key, p)));
  // Fault flags exist only as overrides; they read 0 until the operator raises one, whatever
  // the description holds under the same keys.
  Value door_open = lift_fault_flag(node, "_is_door_open"_key);
  drive(node, out, "sig_is_total"_key, lift_fault_flag(node, "_is_total"_key));
  drive(node, out, "sig_is_door_open"_key, door_open);
  drive(node, out, "sig_is_rope_loose"_key, lift_fault_flag(node, "_is_rope_loose"_key));
  drive(node, out, "sig_fuse_malfunction"_key, lift_fault_flag(node, "_fuse_malfunction"_key));
  // Takes its value from the same flag as `sig_is_door_open`, so the two contacts stay opposite.
  drive(node, out, "sig_is_not_door_open"_key, door_open.truthy() ? 0 : 1);
}

Contents add_contents(Node& node, const Contents& offer) {
  // An empty offer raises no warning, since a feeder such as the mixer offers its sink a share
  // every cycle even with nothing to pour.
  if (offer.total() != 0.0 && !in_range(node, "pos_down"_key, position(node)))
    spdlog::warn("{}: pouring to lift in non-down position!", node.name);
  node.set_contents("_contents"_key, dict_add_dict(load(node), offer));
  return offer;
}

double get_amount(const Node& node) {
  if (in_range(node, "pos_down"_key, position(node)))
    return Contents::total_of(node.state_at("_contents"_key));
  // The load is left out here: a skip holding 500 at position 0.5 reports -260 by default.
  return -node.number("self_weight"_key);
}

}  // namespace lift

Lift::Lift(std::string name) : Node(std::move(name)) { lift::init(*this); }

SignalList Lift::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  return lift::tick(*this, objs, t, dt, io);
}

void Lift::tick_pour(NodeMap& objs, double t, double dt, SignalMemory&) {
  lift::tick_pour(*this, objs, t, dt);
}

Contents Lift::add_contents(NodeMap&, const Contents& offer, double, double) {
  return lift::add_contents(*this, offer);
}

double Lift::get_amount() { return lift::get_amount(*this); }

// Calls the free function because the member `get_amount` is not const.
Map Lift::get_info() const { return {{"d", Value(d)}, {"amount", lift::get_amount(*this)}}; }

bool Lift::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = lift::get_amount(*this);
  return true;
}

}  // namespace zeb
