#include "zebsimulator/bin.h"

#include <spdlog/spdlog.h>

#include "zeblib/errors.h"
#include "zebsimulator/material_path.h"
#include "zebsimulator/node_map.h"
#include "zebsimulator/silo.h"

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
  d.set("open", 0);
  d.set("pouring_speed", speed);
  // A gate needs 2 s from closed to fully open and 1 s back; the pump ramps alike.
  d.set("open_speed", 0.5);
  d.set("close_speed", 1);
  d.set("flush_speed", 1);
  d.set("pump_open", 0);
  d.set("pump_open_speed", 0.5);
  d.set("pump_close_speed", 1);
  d.set("pump_is_flooded", 0);
  for (const char* key :
       {"open", "open_speed", "close_speed", "flush_speed", "pouring_speed", "sig_is_open",
        "sig_is_closed", "pump_open", "pump_is_flooded", "overflows_to", "_stuck_amount"})
    _overrides.set(key, Value());
}

Value Bin::get_pump_open() const {
  if (!configured("sig_pump_open")) return Value();
  return _get("pump_open");
}

double Bin::amount() const {
  double held = contents.total();
  const Value* stuck = _overrides.find("_stuck_amount");
  if (stuck && !stuck->is_null() && *stuck > Value(held)) return stuck->as_real();
  return held;
}

double Bin::get_amount() { return amount(); }

Map Bin::get_info() const {
  return {{"d", Value(d)}, {"amount", amount()}, {"contents", contents.to_value()}};
}

Contents Bin::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  if (!gated()) {
    PassOnGuard guard(passing_, *this);
    return hand_over(objs, *this, offer, t, dt);
  }
  // Checked before adding, so a bin can end up one offer above its capacity.
  Value overflows_to = _get("overflows_to");
  Value capacity = _get("capacity");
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

Value Bin::command(const SignalMemory& io, const char* key) const {
  return configured(key) ? read(io, key) : Value();
}

Value Bin::travel(const Value& pos, const Value& open_cmd, const Value& close_cmd,
                  const char* open_speed_key, const char* close_speed_key, double dt) const {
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
  SignalList out;

  // Gate commands, kept for the monitor, then gate travel.
  Value open_cmd = command(io, "sig_open");
  Value close_cmd = command(io, "sig_close");
  if (!open_cmd.is_null()) d.set("sig_open_state", open_cmd);
  if (!close_cmd.is_null()) d.set("sig_close_state", close_cmd);
  d.set("open", travel(d.at("open"), open_cmd, close_cmd, "open_speed", "close_speed", dt));

  // Flushing water enters like any offer: into the bin, its overflow, or on to the sink.
  if (configured("sig_flush") && read(io, "sig_flush") == Value(1))
    add_contents(objs, Contents{{"Water", number("flush_speed") * dt}}, t, dt);

  // Gate switches; an override holds a forced switch value.
  Value open = get_open();
  if (configured("sig_is_open")) {
    const Value& forced = *_overrides.find("sig_is_open");
    out.emplace_back(signal_name("sig_is_open"),
                     forced.is_null() ? Value(open == Value(1) ? 1 : 0) : forced);
  }
  if (configured("sig_is_closed")) {
    const Value& forced = *_overrides.find("sig_is_closed");
    out.emplace_back(signal_name("sig_is_closed"),
                     forced.is_null() ? Value(open == Value(0) ? 1 : 0) : forced);
  }

  // Pump travel and feedback.
  d.set("pump_open",
        travel(d.at("pump_open"), command(io, "sig_pump_open"), command(io, "sig_pump_close"),
               "pump_open_speed", "pump_close_speed", dt));
  Value pump = get_pump_open();
  if (configured("sig_pump_is_running"))
    out.emplace_back(signal_name("sig_pump_is_running"), pump.truthy() ? 1 : 0);
  d.set("pump_is_flooded", open.truthy() && amount() > 0 ? 1 : 0);
  if (configured("sig_pump_is_flooded"))
    out.emplace_back(signal_name("sig_pump_is_flooded"), _get("pump_is_flooded").truthy() ? 1 : 0);

  // Discharge. Without its pump running a pumped bin only trickles, at a hundredth of the rate.
  Value rate = _get("pouring_speed") * open;
  if (!pump.is_null()) rate = rate * Value(pump.truthy() ? 1.0 : 0.01);
  Contents offer = contents_to_go(contents, (rate * Value(dt)).as_real());
  contents = dict_sub_dict(contents, hand_over(objs, *this, offer, t, dt));
  return out;
}

}  // namespace zeb
