/*
 * Simulates a cart that travels between numbered stations, opens its gate at a target and empties
 * into its sink. The parts of a tick communicate through `d`: commands set "go_to_position",
 * choose_direction follows it and erases it on arrival, starting the emptying cycle, and the cycle
 * ends by setting the home station as the next target. The order of steps in tick matters, as each
 * uses what the earlier ones stored. The load itself lives in `contents_`, and `d` holds a copy
 * for display.
 */
#include "zebsimulator/equipment/cart.h"

#include <cmath>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/node_values.h"

namespace zeb {

namespace {

// Phase of the automatic emptying cycle: 1 opens the gate and waits for the load to run out, 2
// closes it. The key is absent while no cycle runs.
const Key& cycle_key() { return "_open_and_close_and_return_cycle"_key; }

}  // namespace

Cart::Cart(std::string name) : Node(std::move(name)) {
  set_state("automat"_key, 1);
  set_state("up_speed"_key, 0.3);
  set_state("down_speed"_key, 0.3);
  set_state("open_speed"_key, 0.3);
  set_state("close_speed"_key, 0.3);
  set_state("pouring_speed"_key, 1000);
  // Left empty, this makes stations() throw on the first tick, so the description has to supply
  // the list.
  set_state("sigs_position"_key, List{});
  set_state("position"_key, 0);
  set_state("open"_key, 0);
  set_state("is_empty"_key, 1);
  set_state("_contents"_key, Map{});
  for (const char* key :
       {"automat", "up_speed", "down_speed", "pouring_speed", "position", "go_to_position_once",
        "open", "open_speed", "sig_is_closed", "sig_is_open", "close_speed", "is_empty"})
    _overrides.set(key, Value());
}

void Cart::from_dict(const Map& description) {
  Node::from_dict(description);
  // A load given in the description is the cart's load from the start.
  if (const Value* load = description.find("_contents")) {
    try {
      contents_ = Contents::from_value(*load);
    } catch (const ValueError& e) {
      throw StructureError(name + ": key '_contents' must map materials to amounts, got " +
                           load->repr() + " (" + e.what() + ")");
    }
  }
  // The cart starts at home, or at 0 without one; this replaces any position the description gave.
  Value start = description.get("pos_home", Value());
  set_state("position"_key, start.is_null() ? Value(0) : start);
}

// Null means that no home is set. Every target then counts as away from home, and the cycle ends
// without a return trip.
Value Cart::home() const {
  const Value* v = state("pos_home"_key);
  return v ? *v : Value();
}

int64_t Cart::stations() const {
  const Value& sensors = state_at("sigs_position"_key);
  if (!sensors.is_list() || sensors.as_list().empty())
    throw StructureError(name + ": key 'sigs_position' must list at least one station, got " +
                         sensors.repr());
  return static_cast<int64_t>(sensors.as_list().size());
}

// Takes every offer whole; there is no capacity limit.
Contents Cart::add_contents(NodeMap&, const Contents& offer, double, double) {
  contents_ = dict_add_dict(contents_, offer);
  store_load();
  return offer;
}

double Cart::get_amount() { return contents_.total(); }

Map Cart::get_info() const { return {{"d", Value(d)}, {"amount", contents_.total()}}; }

bool Cart::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = contents_.total();
  return true;
}

// Has to follow every change of `contents_`, or the copy in `d` goes stale.
void Cart::store_load() { set_contents("_contents"_key, contents_); }

SignalList Cart::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  // Checked before anything moves; drive_inputs later relies on the value being a list.
  const int64_t n = stations();
  // Commands are taken before the direction is chosen, so a new target moves the cart in the same
  // pass.
  take_commands(io);
  const Value direction = choose_direction(io);
  set_state("_dir"_key, direction);
  // Stations lie at 0 .. n-1; the cart stops wherever it lies within kNear of its target.
  Value change = 0;
  // Speeds are in stations per second: 0.3 with dt 0.1 moves the cart by 0.03.
  if (direction == Value("up")) change = _get("up_speed"_key) * Value(dt);
  if (direction == Value("down")) change = -(_get("down_speed"_key) * Value(dt));
  // With four stations the position stays within 0..3.
  set_state("position"_key, limit(state_at("position"_key) + change, 0, n - 1));

  SignalList out = signal_list();
  // These follow the chosen direction, not the actual movement, so a manual command held at the
  // end of the track still reports travel.
  drive(*this, out, "sig_is_going_up"_key, direction == Value("up") ? 1 : 0);
  drive(*this, out, "sig_is_going_down"_key, direction == Value("down") ? 1 : 0);
  // The gate moves before the switches are reported and the load is discharged, so both see this
  // pass's gate position.
  run_emptying_cycle(dt);
  move_gate_by_hand(io, dt);
  drive_inputs(io, out);
  discharge(objs, t, dt);
  return out;
}

void Cart::take_commands(const SignalMemory& io) {
  if (const Value* commands = state("sigs_go_to_position"_key); commands && !commands->is_null()) {
    if (!commands->is_list())
      throw StructureError(name + ": key 'sigs_go_to_position' must be a list, got " +
                           commands->repr());
    const List& list = commands->as_list();
    // The index in the list is the station number, so an empty entry leaves its station without a
    // command but keeps the numbering. Of several active commands the first wins.
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].truthy()) continue;
      if (!list[i].is_str())
        throw StructureError(name + ": key 'sigs_go_to_position' must list signal names, got " +
                             list[i].repr());
      if (io.get_bool(list[i].as_str())) {
        set_state("go_to_position"_key, static_cast<int64_t>(i));
        break;
      }
    }
  }
  // Applied after the signals, so it beats them, and cleared at once so that it acts for a single
  // pass.
  if (Value* once = override_of("go_to_position_once"_key); once && !once->is_null()) {
    set_state("go_to_position"_key, *once);
    *once = Value();
  }
}

Value Cart::choose_direction(const SignalMemory& io) {
  if (const Value* target_ptr = state("go_to_position"_key)) {
    // Copied, because the erase below destroys the value the pointer refers to.
    const Value target = *target_ptr;
    const Value position = state_at("position"_key);
    if (std::abs((target - position).as_real()) <= kNear) {
      d.erase("go_to_position");
      // Arrival away from home starts the automatic emptying cycle (again, if it runs).
      if (_get("automat"_key).truthy() && !(target == home())) set_state(cycle_key(), 1);
      return Value();
    }
    return target < position ? Value("down") : Value("up");
  }
  // Manual travel applies only while there is no target; up wins over down.
  if (configured("sig_go_up"_key) && read_bool(io, "sig_go_up"_key)) return "up";
  if (configured("sig_go_down"_key) && read_bool(io, "sig_go_down"_key)) return "down";
  return Value();
}

// The clamp lets the gate land on exactly 0 or 1, which the equality tests of the cycle and the
// switches depend on.
void Cart::move_gate(double change) {
  set_state("open"_key, limit(state_at("open"_key) + Value(change), 0, 1));
}

// Takes at most one step of the cycle per pass. With open_speed 0.3 and dt 1 the gate goes 0, 0.3,
// 0.6, 0.9, 1; phase 1 then holds it open until the load is zero, and phase 2 closes it.
void Cart::run_emptying_cycle(double dt) {
  // Switching the automatic mode off drops a running cycle and leaves the gate where it stands.
  if (!_get("automat"_key).truthy()) {
    if (state(cycle_key())) d.erase(cycle_key().name());
    return;
  }
  const Value* phase_ptr = state(cycle_key());
  if (!phase_ptr) return;
  const Value phase = *phase_ptr;
  const Value open = state_at("open"_key);
  if (phase == Value(1) && open < Value(1)) {
    move_gate(number("open_speed"_key) * dt);
  } else if (phase == Value(1) && contents_.total() == 0) {
    set_state(cycle_key(), 2);
  } else if (phase == Value(2) && open > Value(0)) {
    move_gate(-number("close_speed"_key) * dt);
  } else if (phase == Value(2) && open == Value(0)) {
    // The direction for this pass is already chosen, so the trip home begins on the next one.
    // Arriving there starts no new cycle.
    if (!home().is_null()) set_state("go_to_position"_key, home());
    if (state(cycle_key())) d.erase(cycle_key().name());
  }
  set_state("open"_key, limit(state_at("open"_key), 0, 1));
}

// Acts besides the automatic cycle, so in one pass both can move the gate. Open wins over close.
void Cart::move_gate_by_hand(const SignalMemory& io, double dt) {
  if (configured("sig_open"_key) && read_bool(io, "sig_open"_key))
    move_gate(number("open_speed"_key) * dt);
  else if (configured("sig_close"_key) && read_bool(io, "sig_close"_key))
    move_gate(-number("close_speed"_key) * dt);
}

void Cart::drive_inputs(const SignalMemory& io, SignalList& out) {
  // An override changes the position the sensors report here, while choose_direction steers by the
  // stored one.
  const double position = _get("position"_key).as_real();
  const List& sensors = state_at("sigs_position"_key).as_list();
  for (size_t i = 0; i < sensors.size(); ++i) {
    if (!sensors[i].truthy()) continue;
    const bool here = std::abs(position - static_cast<double>(i)) <= kNear;
    out.emplace_back(sensors[i].as_str(), here ? 1 : 0);
  }
  if (!home().is_null()) {
    const Value* target = state("go_to_position"_key);
    // Arrival erases the target, so this falls back to 0 once the cart is home.
    drive(*this, out, "sig_is_going_home"_key, target && *target == home() ? 1 : 0);
  }
  const Value gate = _get("open"_key);
  // Between the end positions both switches read 0; a forced value replaces the computed one.
  auto gate_switch = [&](const Key& key, int at) {
    if (!configured(key)) return;
    const Value* forced = override_of(key);
    out.emplace_back(signal_name(key),
                     forced && !forced->is_null() ? *forced : Value(gate == Value(at) ? 1 : 0));
  };
  gate_switch("sig_is_open"_key, 1);
  gate_switch("sig_is_closed"_key, 0);
  // The empty flag is a latch: the filling hint clears it, a fully open gate sets it.
  if (configured("sig_filling_hint"_key) && read_bool(io, "sig_filling_hint"_key))
    set_state("is_empty"_key, 0);
  else if (gate == Value(1))
    set_state("is_empty"_key, 1);
  // Taken from the latch and not from `contents_`, so it can differ from the actual load.
  const bool empty = _get("is_empty"_key).truthy();
  drive(*this, out, "sig_is_empty"_key, empty ? 1 : 0);
  drive(*this, out, "sig_is_nonempty"_key, empty ? 0 : 1);
  drive(*this, out, "sig_is_automat"_key, _get("automat"_key).truthy() ? 1 : 0);
}

void Cart::discharge(NodeMap& objs, double t, double dt) {
  // Discharges only while the gate stands above 0.9 of its travel.
  const double rate = _get("open"_key) > Value(0.9) ? number("pouring_speed"_key) : 0.0;
  // At pouring_speed 1000 and dt 0.1 up to 100 is offered per pass.
  Contents share = contents_to_go(contents_, rate * dt);
  // The sink is looked up on every pass, even with the gate closed, so a bad `sink` key shows on
  // the first tick.
  Contents taken = sink_node(*this, objs).add_contents(objs, share, t, dt);
  // Only what the sink took leaves the cart; the rest is offered again later.
  contents_ = dict_sub_dict(contents_, taken);
  store_load();
}

Value Cart::held_state() const { return contents_.to_value(); }

void Cart::restore_held_state(const Value& held) {
  if (!held.is_null() && !held.is_map())
    throw ValueError(name + ": the load must be a map of materials, got " + held.repr());
  // If the conversion throws, the old load is still in place.
  contents_ = Contents::from_value(held);
  store_load();
}

}  // namespace zeb
