/*
 * Simulates a cart that travels between numbered stations and empties its load through a gate into
 * a sink. Each tick settles the target first, then moves the cart and the gate, reports the sensor
 * signals and discharges last. The target, the position, the gate and the phase of the emptying
 * cycle live in `d` and carry over from pass to pass. The load itself is `contents_`, copied into
 * `d` whenever material is added or discharged.
 */
#include "zebsimulator/cart.h"

#include <cmath>

#include "zeblib/errors.h"
#include "zebsimulator/sink.h"

namespace zeb {

namespace {

// Key in `d` that holds the phase of the automatic emptying cycle: absent when idle, 1 while the
// gate opens and the load drains, 2 while the gate closes.
constexpr const char* kCycle = "_open_and_close_and_return_cycle";

}  // namespace

Cart::Cart(std::string name) : Node(std::move(name)) {
  d.set("automat", 1);
  d.set("up_speed", 0.3);
  d.set("down_speed", 0.3);
  d.set("open_speed", 0.3);
  d.set("close_speed", 0.3);
  d.set("pouring_speed", 1000);
  d.set("sigs_position", List{});
  d.set("position", 0);
  d.set("open", 0);
  d.set("is_empty", 1);
  d.set("_contents", Map{});
  // Registers the keys with a null override, which stands for no override in force.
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
  // The cart starts at its home station, or at station 0 when no home is given; this replaces any
  // position `d` held before.
  Value start = description.get("pos_home", Value());
  d.set("position", start.is_null() ? Value(0) : start);
}

Value Cart::home() const { return d.get("pos_home", Value()); }

int64_t Cart::stations() const {
  // At least one station is required because the travel range ends at n - 1, which would be
  // negative for an empty list.
  const Value& sensors = d.at("sigs_position");
  if (!sensors.is_list() || sensors.as_list().empty())
    throw StructureError(name + ": key 'sigs_position' must list at least one station, got " +
                         sensors.repr());
  return static_cast<int64_t>(sensors.as_list().size());
}

// Takes the whole offer without a capacity limit and returns it as the amount accepted, which is
// what a giver such as `discharge` subtracts from its own load.
Contents Cart::add_contents(NodeMap&, const Contents& offer, double, double) {
  contents_ = dict_add_dict(contents_, offer);
  store_load();
  return offer;
}

double Cart::get_amount() { return contents_.total(); }

Map Cart::get_info() const { return {{"d", Value(d)}, {"amount", contents_.total()}}; }

void Cart::store_load() { d.set("_contents", contents_.to_value()); }

SignalList Cart::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  const int64_t n = stations();
  // Commands come before the choice of direction, so a new target already moves the cart in this
  // pass.
  take_commands(io);
  const Value direction = choose_direction(io);
  d.set("_dir", direction);
  // Stations lie at 0 .. n-1; the cart stops wherever it lies within kNear of its target.
  Value change = 0;
  if (direction == Value("up")) change = _get("up_speed") * Value(dt);
  if (direction == Value("down")) change = -(_get("down_speed") * Value(dt));
  // Position is counted in stations: at a speed of 0.3, a pass of 0.01 s moves the cart 0.003, so
  // neighbouring stations lie about 3.3 s apart. The limit keeps it from running past either end.
  d.set("position", limit(d.at("position") + change, 0, n - 1));

  SignalList out;
  auto drive = [&](const char* key, Value v) {
    if (configured(key)) out.emplace_back(signal_name(key), std::move(v));
  };
  drive("sig_is_going_up", direction == Value("up") ? 1 : 0);
  drive("sig_is_going_down", direction == Value("down") ? 1 : 0);
  // The gate moves before the inputs are driven and the load is discharged, so both see its
  // position of this pass. With the cycle active, a hand signal moves the gate in addition to the
  // cycle's own step.
  run_emptying_cycle(dt);
  move_gate_by_hand(io, dt);
  drive_inputs(io, out);
  discharge(objs, t, dt);
  return out;
}

void Cart::take_commands(const SignalMemory& io) {
  if (const Value* commands = d.find("sigs_go_to_position"); commands && !commands->is_null()) {
    if (!commands->is_list())
      throw StructureError(name + ": key 'sigs_go_to_position' must be a list, got " +
                           commands->repr());
    const List& list = commands->as_list();
    // The index in the list is the station number, so a falsy entry still holds the place of a
    // station without a command signal. When several signals are on, the lowest station wins.
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].truthy()) continue;
      if (!list[i].is_str())
        throw StructureError(name + ": key 'sigs_go_to_position' must list signal names, got " +
                             list[i].repr());
      if (io.get_bool(list[i].as_str())) {
        d.set("go_to_position", static_cast<int64_t>(i));
        break;
      }
    }
  }
  // The one-time override comes after the signals and so beats them; it is then set back to null
  // so that it acts in a single pass.
  if (Value* once = _overrides.find("go_to_position_once"); once && !once->is_null()) {
    d.set("go_to_position", *once);
    *once = Value();
  }
}

// A pending target takes precedence over the hand signals, and up wins over down. A null result
// means the cart stands still.
Value Cart::choose_direction(const SignalMemory& io) {
  if (const Value* target_ptr = d.find("go_to_position")) {
    // Copied because the erase below removes the entry the pointer refers to, while the target is
    // still needed for the comparison with home.
    const Value target = *target_ptr;
    const Value position = d.at("position");
    if (std::abs((target - position).as_real()) <= kNear) {
      d.erase("go_to_position");
      // Arrival away from home starts the automatic emptying cycle (again, if it runs).
      if (_get("automat").truthy() && !(target == home())) d.set(kCycle, 1);
      return Value();
    }
    return target < position ? Value("down") : Value("up");
  }
  if (configured("sig_go_up") && read(io, "sig_go_up").truthy()) return "up";
  if (configured("sig_go_down") && read(io, "sig_go_down").truthy()) return "down";
  return Value();
}

void Cart::move_gate(double change) { d.set("open", limit(d.at("open") + Value(change), 0, 1)); }

// Moves the cycle on by at most one step per pass. Phase 1 opens the gate fully, then waits until
// `contents_` is down to zero; phase 2 closes it and sends the cart home. Switching the automatic
// mode off drops the cycle and leaves the gate where it stands.
void Cart::run_emptying_cycle(double dt) {
  if (!_get("automat").truthy()) {
    d.erase(kCycle);
    return;
  }
  const Value* phase_ptr = d.find(kCycle);
  if (!phase_ptr) return;
  const Value phase = *phase_ptr;
  const Value open = d.at("open");
  if (phase == Value(1) && open < Value(1)) {
    move_gate(number("open_speed") * dt);
  } else if (phase == Value(1) && contents_.total() == 0) {
    d.set(kCycle, 2);
  } else if (phase == Value(2) && open > Value(0)) {
    move_gate(-number("close_speed") * dt);
  } else if (phase == Value(2) && open == Value(0)) {
    // Travel starts in the next pass, since the direction for this one is already chosen. Without
    // a home the cart stays at the station.
    if (!home().is_null()) d.set("go_to_position", home());
    d.erase(kCycle);
  }
  d.set("open", limit(d.at("open"), 0, 1));
}

// Opening wins when both signals are on.
void Cart::move_gate_by_hand(const SignalMemory& io, double dt) {
  if (configured("sig_open") && read(io, "sig_open").truthy())
    move_gate(number("open_speed") * dt);
  else if (configured("sig_close") && read(io, "sig_close").truthy())
    move_gate(-number("close_speed") * dt);
}

void Cart::drive_inputs(const SignalMemory& io, SignalList& out) {
  auto drive = [&](const char* key, Value v) {
    if (configured(key)) out.emplace_back(signal_name(key), std::move(v));
  };
  const double position = _get("position").as_real();
  const List& sensors = d.at("sigs_position").as_list();
  for (size_t i = 0; i < sensors.size(); ++i) {
    if (!sensors[i].truthy()) continue;
    const bool here = std::abs(position - static_cast<double>(i)) <= kNear;
    out.emplace_back(sensors[i].as_str(), here ? 1 : 0);
  }
  if (!home().is_null()) {
    const Value* target = d.find("go_to_position");
    drive("sig_is_going_home", target && *target == home() ? 1 : 0);
  }
  const Value gate = _get("open");
  // Between its ends the gate reports neither state: at 0.5 both signals are 0. An override that
  // isn't null replaces the computed value, whatever the gate does.
  for (const auto& [key, at] : {std::pair{"sig_is_open", 1}, {"sig_is_closed", 0}}) {
    if (!configured(key)) continue;
    const Value* forced = _overrides.find(key);
    out.emplace_back(signal_name(key),
                     forced && !forced->is_null() ? *forced : Value(gate == Value(at) ? 1 : 0));
  }
  // The empty flag is a latch: the filling hint clears it, a fully open gate sets it.
  if (configured("sig_filling_hint") && read(io, "sig_filling_hint").truthy())
    d.set("is_empty", 0);
  else if (gate == Value(1))
    d.set("is_empty", 1);
  const bool empty = _get("is_empty").truthy();
  drive("sig_is_empty", empty ? 1 : 0);
  drive("sig_is_nonempty", empty ? 0 : 1);
  drive("sig_is_automat", _get("automat").truthy() ? 1 : 0);
}

void Cart::discharge(NodeMap& objs, double t, double dt) {
  // Discharges only while the gate stands above 0.9 of its travel.
  const double rate = _get("open") > Value(0.9) ? number("pouring_speed") : 0.0;
  // With the gate far enough open, a pouring speed of 1000 and a pass of 0.01 s set the limit at
  // 10 units.
  Contents share = contents_to_go(contents_, rate * dt);
  Contents taken = sink_node(*this, objs).add_contents(objs, share, t, dt);
  // Only what the sink accepted leaves the cart; any refused part stays in the load for the next
  // pass.
  contents_ = dict_sub_dict(contents_, taken);
  store_load();
}

}  // namespace zeb
