#include "zebsimulator/equipment/bin.h"

#include <spdlog/spdlog.h>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/material_path.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/equipment/silo.h"

namespace zeb {

namespace {

// Discharge per second through the fully open gate, by material.
Value pouring_speed_of(const std::string& material) {
  if (material == "Aggregate") return 200;
  if (material == "Admixture") return 1;
  if (material == "Cement") return 60;
  return 20;  // Water
}

}  // namespace

Bin::Bin(std::string name) : Node(std::move(name)), material(silo_material(this->name)) {
  Value speed = pouring_speed_of(material);
  spdlog::debug("{}: overriding pouring speed to {}", this->name, speed.str());
  set_state("open"_key, 0);
  set_state("pouring_speed"_key, speed);
  // A gate needs 2 s from closed to fully open and 1 s back; the pump ramps alike.
  set_state("open_speed"_key, 0.5);
  set_state("close_speed"_key, 1);
  set_state("flush_speed"_key, 1);
  set_state("pump_open"_key, 0);
  set_state("pump_open_speed"_key, 0.5);
  set_state("pump_close_speed"_key, 1);
  set_state("pump_is_flooded"_key, 0);
  for (const char* key :
       {"open", "open_speed", "close_speed", "flush_speed", "pouring_speed", "sig_is_open",
        "sig_is_closed", "pump_open", "pump_is_flooded", "overflows_to", "_stuck_amount"})
    _overrides.set(key, Value());
}

Value Bin::get_pump_open() const {
  if (!configured("sig_pump_open"_key)) return Value();
  return _get("pump_open"_key);
}

double Bin::amount() const {
  double held = contents.total();
  const Value* stuck = override_of("_stuck_amount"_key);
  if (stuck && !stuck->is_null() && *stuck > Value(held)) return stuck->as_real();
  return held;
}

double Bin::get_amount() { return amount(); }

Map Bin::get_info() const {
  return {{"d", Value(d)}, {"amount", amount()}, {"contents", contents.to_value()}};
}

bool Bin::info_value(std::string_view key, Value& out) const {
  if (key == "amount")
    out = amount();
  else if (key == "contents")
    out = contents.to_value();
  else
    return false;
  return true;
}

Contents Bin::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  if (!gated()) {
    PassOnGuard guard(passing_, *this);
    return hand_over(objs, *this, offer, t, dt);
  }
  // Checked before adding, so a bin can end up one offer above its capacity.
  Value overflows_to = _get("overflows_to"_key);
  Value capacity = _get("capacity"_key);
  if (overflows_to.truthy() && !capacity.is_null() && Value(amount()) >= capacity) {
    PassOnGuard guard(passing_, *this);
    Contents taken =
        linked_node(objs, *this, "overflows_to", overflows_to).add_contents(objs, offer, t, dt);
    // What the overflow refuses stays here, above the capacity: the offer counts as taken.
    contents = dict_add_dict(contents, dict_sub_dict(offer, taken));
  } else {
    contents = dict_add_dict(contents, offer);
  }
  return offer;
}

Value Bin::command(const SignalMemory& io, const Key& key) const {
  return configured(key) ? read(io, key) : Value();
}

Value Bin::travel(const Value& pos, const Value& open_cmd, const Value& close_cmd,
                  const Key& open_speed_key, const Key& close_speed_key, double dt) const {
  Value step_open = _get(open_speed_key) * Value(dt);
  Value step_close = _get(close_speed_key) * Value(dt);
  Value next;
  if (!open_cmd.is_null() && open_cmd == Value(1)) {
    next = pos + step_open;
  } else if (!close_cmd.is_null() && close_cmd == Value(1)) {
    next = pos - step_close;
  } else if (open_cmd.is_null()) {  // only a close command: stays open unless told to close
    next = pos + step_open;
  } else if (close_cmd.is_null()) {  // only an open command: closes by itself (spring return)
    next = pos - step_close;
  } else {  // both commands, neither given: stops where it is
    return pos;
  }
  return limit(next, Value(0), Value(1));
}

SignalList Bin::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = signal_list();

  // Gate commands, kept for the monitor, then gate travel.
  Value open_cmd = command(io, "sig_open"_key);
  Value close_cmd = command(io, "sig_close"_key);
  if (!open_cmd.is_null()) set_state("sig_open_state"_key, open_cmd);
  if (!close_cmd.is_null()) set_state("sig_close_state"_key, close_cmd);
  set_state("open"_key, travel(state_at("open"_key), open_cmd, close_cmd, "open_speed"_key,
                               "close_speed"_key, dt));

  // Flushing water enters like any offer: into the bin, its overflow, or on to the sink.
  if (configured("sig_flush"_key) && read(io, "sig_flush"_key) == Value(1))
    add_contents(objs, Contents{{"Water", number("flush_speed"_key) * dt}}, t, dt);

  // Gate switches; an override holds a forced switch value.
  Value open = get_open();
  if (configured("sig_is_open"_key)) {
    const Value& forced = *override_of("sig_is_open"_key);
    out.emplace_back(signal_name("sig_is_open"_key),
                     forced.is_null() ? Value(open == Value(1) ? 1 : 0) : forced);
  }
  if (configured("sig_is_closed"_key)) {
    const Value& forced = *override_of("sig_is_closed"_key);
    out.emplace_back(signal_name("sig_is_closed"_key),
                     forced.is_null() ? Value(open == Value(0) ? 1 : 0) : forced);
  }

  // Pump travel and feedback.
  set_state("pump_open"_key, travel(state_at("pump_open"_key), command(io, "sig_pump_open"_key),
                                    command(io, "sig_pump_close"_key), "pump_open_speed"_key,
                                    "pump_close_speed"_key, dt));
  Value pump = get_pump_open();
  if (configured("sig_pump_is_running"_key))
    out.emplace_back(signal_name("sig_pump_is_running"_key), pump.truthy() ? 1 : 0);
  set_state("pump_is_flooded"_key, open.truthy() && amount() > 0 ? 1 : 0);
  if (configured("sig_pump_is_flooded"_key))
    out.emplace_back(signal_name("sig_pump_is_flooded"_key),
                     _get("pump_is_flooded"_key).truthy() ? 1 : 0);

  // Discharge. Without its pump running a pumped bin only trickles, at a hundredth of the rate.
  Value rate = _get("pouring_speed"_key) * open;
  if (!pump.is_null()) rate = rate * Value(pump.truthy() ? 1.0 : 0.01);
  Contents offer = contents_to_go(contents, (rate * Value(dt)).as_real());
  contents = dict_sub_dict(contents, hand_over(objs, *this, offer, t, dt));
  return out;
}

Value Bin::held_state() const { return contents.to_value(); }

void Bin::restore_held_state(const Value& held) {
  if (!held.is_null() && !held.is_map())
    throw ValueError(name + ": what it holds must be a map of materials, got " + held.repr());
  contents = Contents::from_value(held);
}

}  // namespace zeb
