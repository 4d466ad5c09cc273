#include "zebsimulator/equipment/mixer.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>

#include "zeblib/link/packet.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/material_path.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/equipment/mixing.h"
#include "zebsimulator/equipment/node_values.h"

namespace zeb::mixer {

namespace {

// A bay position sensor is on within this distance of its position (strictly).
constexpr double kSensorWindow = 0.05;

Value one_if(bool b) { return b ? 1 : 0; }

// Whether a flag that exists only as an override is raised.
bool mixer_fault_flag(const Node& node, const Key& key) {
  const Value* o = node.override_of(key);
  return o && o->truthy();
}

// The bay's position sensors, `sigs_is_open`; nullptr when not configured or empty.
const List* bay_sensors(const Node& node) {
  if (!node.configured("sigs_is_open"_key)) return nullptr;
  const Value& sensors = node.state_at("sigs_is_open"_key);
  if (!sensors.is_list())
    throw ValueError(node.name + ": key 'sigs_is_open' must be a list of signal names, got " +
                     sensors.repr());
  return &sensors.as_list();
}

void lubrication_command(Node& node, const SignalMemory& io, double dt) {
  if (node.configured("sig_lubricate"_key))
    node.set_state("is_lubricating"_key, node.read(io, "sig_lubricate"_key));
  // Seconds of lubrication, never reset: the pulse input goes on where it left off.
  if (node.state_at("is_lubricating"_key).truthy())
    node.set_state("_lubrication_pulse_counter"_key,
                   node.state_at("_lubrication_pulse_counter"_key) + Value(dt));
}

// The bay accelerates towards its top speed while a command is held and coasts to a stop
// otherwise: from closed it reaches 0.4 positions per second after 0.04 s with the defaults.
void move_bay(Node& node, const SignalMemory& io, double dt, SignalList& out) {
  const List* sensors = bay_sensors(node);
  int64_t positions = sensors && !sensors->empty() ? int64_t(sensors->size()) : 1;

  Value speed = node.state_at("_open_speed"_key);
  Value opening = node._get("opening_speed"_key);
  Value closing = node._get("closing_speed"_key);
  if (node.read_bool(io, "sig_open"_key)) {
    speed = limit(speed + Value(node.number("accel"_key) * dt), -closing, opening);
  } else if (command_on(node, io, "sig_close"_key)) {
    speed = limit(speed - Value(node.number("accel"_key) * dt), -closing, opening);
  } else if (speed > Value(0)) {
    speed = limit(speed - Value(node.number("decel"_key) * dt), 0, Value());
  } else if (speed < Value(0)) {
    speed = limit(speed + Value(node.number("decel"_key) * dt), Value(), 0);
  }
  node.set_state("_open_speed"_key, speed);
  node.set_state("open"_key, limit(node.state_at("open"_key) + speed * Value(dt), 0, positions));

  double p = node.number("open"_key);
  if (p == 0 || p == double(positions)) node.set_state("_open_speed"_key, 0);  // at an end stop

  if (sensors) {
    const Value* forced = node.override_of("sigs_is_open_state"_key);
    for (size_t i = 0; i < sensors->size(); ++i) {
      const Value& sensor = (*sensors)[i];
      if (!sensor.is_str())
        throw ValueError(node.name + ": key 'sigs_is_open' must be a list of signal names, got " +
                         node.state_at("sigs_is_open"_key).repr());
      if (forced && forced->is_list() && i < forced->as_list().size() &&
          !forced->as_list()[i].is_null()) {
        out.emplace_back(sensor.as_str(), forced->as_list()[i]);
      } else {
        double at = double(i + 1);
        out.emplace_back(sensor.as_str(), one_if(p - kSensorWindow < at && at < p + kSensorWindow));
      }
    }
  }

  if (node.configured("sig_is_closed"_key)) {
    const Value* forced = node.override_of("sig_is_closed_state"_key);
    Value closed = forced && !forced->is_null() ? *forced : one_if(p == 0);
    if (!(closed == node.read(io, "sig_is_closed"_key)))
      spdlog::debug("{}: _is_closed is now {}", node.name, closed.str());
    out.emplace_back(node.signal_name("sig_is_closed"_key), closed);
  }
}

// The continuous gate moves at constant speed and reports its opening on an analog input
// scaled between `cont_min_raw` (closed) and `cont_max_raw` (fully open).
void move_cont_gate(Node& node, const SignalMemory& io, double dt, SignalList& out) {
  Value opening = node.state_at("open_cont"_key);
  if (node.read_bool(io, "sig_open_cont"_key)) {
    opening = opening + Value(state_number(node, "opening_cont_speed"_key) * dt);
    node.set_state("_cont_direction"_key, "open");
  } else if (command_on(node, io, "sig_close_cont"_key)) {
    opening = opening - Value(state_number(node, "closing_cont_speed"_key) * dt);
    node.set_state("_cont_direction"_key, "close");
  } else {
    node.set_state("_cont_direction"_key, Value());
  }
  node.set_state("open_cont"_key, limit(opening, 0, 1));

  double min_raw = state_number(node, "cont_min_raw"_key);
  double max_raw = state_number(node, "cont_max_raw"_key);
  double raw = std::trunc(node.number("open_cont"_key) * (max_raw - min_raw) + min_raw);
  drive(node, out, "sig_ai_cont"_key, saturate_to_int(raw, kWireAnalogMin, kWireAnalogMax));
  if (node.configured("sig_is_closed_cont"_key)) {
    const Value* forced = node.override_of("sig_is_closed_cont_state"_key);
    drive(node, out, "sig_is_closed_cont"_key,
          forced && !forced->is_null() ? *forced : one_if(raw <= min_raw));
  }
}

// Both gates pour in proportion to their opening: the bay at `pouring_speed` per position, the
// continuous gate at `pouring_cont_speed` when fully open. The sink is offered a share every
// cycle, an empty one when nothing is held.
void discharge(Node& node, NodeMap& objs, double t, double dt) {
  double rate = node.number("pouring_speed"_key) * node.number("open"_key) +
                node.number("pouring_cont_speed"_key) * node.number("open_cont"_key);
  Contents held = Contents::from_value(node.state_at("_contents"_key));
  Contents to_go = contents_to_go(held, rate * dt);
  Contents taken =
      node_named(objs, node, node.signal_name("sink"_key)).add_contents(objs, to_go, t, dt);
  node.set_contents("_contents"_key, dict_sub_dict(held, taken));
}

// Motor phases: Stopped -> Starting (start command) -> Running after `start_duration` ->
// Stopping (stop command, or end of the run command without "sig_stop") -> Stopped after
// `stop_duration`. A started start or stop always completes.
void run_motor(Node& node, const SignalMemory& io, double t, SignalList& out) {
  bool running = node.state_at("is_running"_key).truthy();
  if (node.configured("sig_start"_key)) {
    bool start = node.read_bool(io, "sig_start"_key);
    bool has_stop = node.configured("sig_stop"_key);
    bool stop = has_stop && node.read_bool(io, "sig_stop"_key);
    if (start && node.state_at("start_time"_key).is_null() && !running) {
      spdlog::info("{}: got mixer start signal", node.name);
      node.set_state("start_time"_key, t);
    } else if (stop && node.state_at("stop_time"_key).is_null() && running) {
      spdlog::info("{}: got mixer stop signal", node.name);
      node.set_state("stop_time"_key, t);
    } else if (!has_stop && !start && node.state_at("stop_time"_key).is_null() && running) {
      spdlog::info("{}: mixer run signal ended, stopping mixer", node.name);
      node.set_state("stop_time"_key, t);
    }
  }

  const Value& start_time = node.state_at("start_time"_key);
  const Value& stop_time = node.state_at("stop_time"_key);
  if (!start_time.is_null() &&
      t - start_time.as_real() >= state_number(node, "start_duration"_key)) {
    spdlog::info("{}: mixer started", node.name);
    node.set_state("is_running"_key, 1);
    node.set_state("start_time"_key, Value());
  } else if (!stop_time.is_null() &&
             t - stop_time.as_real() >= state_number(node, "stop_duration"_key) && running) {
    spdlog::info("{}: mixer stopped", node.name);
    node.set_state("is_running"_key, 0);
    node.set_state("stop_time"_key, Value());
  }
  node.set_state("rotation_ok"_key, node.state_at("is_running"_key));

  drive(node, out, "sig_is_running"_key, node._get("is_running"_key));
  bool rotation_ok = node._get("rotation_ok"_key).truthy();
  drive(node, out, "sig_rotation_ok"_key, one_if(rotation_ok));
  drive(node, out, "sig_rotation_not_ok"_key, one_if(!rotation_ok));
}

void drive_status(const Node& node, SignalList& out) {
  Value cover_open = node._get("is_cover_open"_key);
  drive(node, out, "sig_is_cover_open"_key, cover_open);
  drive(node, out, "sig_is_cover_closed"_key, one_if(!cover_open.truthy()));
  drive(node, out, "sig_safety_on"_key, one_if(node._get("is_safety_on"_key).truthy()));
  drive(node, out, "sig_is_motor_switch_off"_key, node._get("is_motor_switch_off"_key));
}

void drive_mirrors_and_lubrication(const Node& node, const SignalMemory& io, SignalList& out) {
  if (node.configured("sig_hydraulics_is_running"_key))
    drive(node, out, "sig_hydraulics_is_running"_key, node.read(io, "sig_hydraulics_enable"_key));
  if (node.configured("sig_dedusting_fan_is_running"_key))
    drive(node, out, "sig_dedusting_fan_is_running"_key,
          node.read(io, "sig_dedusting_fan_enable"_key));
  drive(node, out, "sig_is_lubricating"_key, one_if(node._get("is_lubricating"_key).truthy()));
  // One second on, one second off while the pump runs.
  Value phase = node.state_at("_lubrication_pulse_counter"_key) % Value(2);
  drive(node, out, "sig_is_lubricating_pulse"_key, one_if(phase < Value(1)));
  // The two lubrication faults exist only as overrides, whatever the description holds.
  drive(node, out, "sig_lubrication_malfunction"_key,
        one_if(mixer_fault_flag(node, "is_lubrication_malfunction"_key)));
  drive(node, out, "sig_is_lubricant_level_low"_key,
        one_if(mixer_fault_flag(node, "is_lubricant_level_low"_key)));
}

}  // namespace

void init(Node& node) {
  Map& d = node.d;
  // Densities in kg/m³, so that amounts are kilograms and volumes cubic metres.
  d.set("solid_density", 2500);
  d.set("liquid_density", 1000);
  d.set("concrete_density", 2300);
  d.set("mixing_ratio", 20);  // kg of solids bound by one kg of liquid
  d.set("mixing_speed", 4);   // kg of liquid turned into concrete per second
  d.set("consistency_offset", 0);
  d.set("moisture_offset", 0);
  d.set("start_duration", 3);
  d.set("stop_duration", 1);
  d.set("accel", 10);  // bay positions per second squared
  d.set("decel", 10);
  d.set("opening_speed", 0.4);  // position 1 about 2.5 s after the open command
  d.set("closing_speed", 0.4);
  d.set("pouring_speed", 200);  // per second and bay position
  d.set("opening_cont_speed", 0.2);
  d.set("closing_cont_speed", 0.2);
  d.set("pouring_cont_speed", 100);

  d.set("open", 0);
  d.set("_open_speed", 0);
  d.set("open_cont", 0);
  d.set("_cont_direction", Value());
  d.set("is_running", 0);
  d.set("start_time", Value());
  d.set("stop_time", Value());
  d.set("rotation_ok", 0);
  d.set("is_cover_open", 0);
  d.set("is_safety_on", 1);
  d.set("is_motor_switch_off", 0);
  d.set("is_lubricating", 0);
  d.set("_lubrication_pulse_counter", 0);
  d.set("consistency", 0);
  d.set("moisture", 0);
  d.set("level", 0);
  d.set("_contents", Map{});

  for (const char* key :
       {"moisture", "open", "accel", "decel", "sig_is_closed_state", "sigs_is_open_state",
        "open_cont", "sig_is_closed_cont_state", "is_running", "level", "is_cover_open",
        "is_safety_on", "is_motor_switch_off", "rotation_ok", "consistency", "is_lubricating",
        "is_lubrication_malfunction", "is_lubricant_level_low"})
    node._overrides.set(key, Value());
}

SignalList tick(Node& node, NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = node.signal_list();
  lubrication_command(node, io, dt);
  if (node.configured("sig_open"_key)) move_bay(node, io, dt, out);
  if (node.configured("sig_open_cont"_key)) move_cont_gate(node, io, dt, out);
  discharge(node, objs, t, dt);
  run_motor(node, io, t, out);
  mix(node, dt);
  measure(node);
  drive_status(node, out);
  drive_measurements(node, out);
  drive_mirrors_and_lubrication(node, io, out);
  return out;
}

Contents add_contents(Node& node, const Contents& offer) {
  node.set_contents("_contents"_key,
                    dict_add_dict(Contents::from_value(node.state_at("_contents"_key)), offer));
  return offer;
}

double get_amount(const Node& node) { return Contents::total_of(node.state_at("_contents"_key)); }

}  // namespace zeb::mixer

namespace zeb {

Mixer::Mixer(std::string name) : Node(std::move(name)) { mixer::init(*this); }

SignalList Mixer::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  return mixer::tick(*this, objs, t, dt, io);
}

Contents Mixer::add_contents(NodeMap&, const Contents& offer, double, double) {
  return mixer::add_contents(*this, offer);
}

double Mixer::get_amount() { return mixer::get_amount(*this); }

Map Mixer::get_info() const { return {{"d", Value(d)}, {"amount", mixer::get_amount(*this)}}; }

bool Mixer::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = mixer::get_amount(*this);
  return true;
}

}  // namespace zeb
