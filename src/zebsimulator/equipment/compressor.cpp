/*
 * Simulates a compressor whose pressure rises while powered and falls at the same rate while not.
 * Each cycle settles the power first, then the pressure, then the two states derived from it, and
 * reports the contacts last, so they describe the cycle just computed.
 */
#include "zebsimulator/equipment/compressor.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace zeb {

Compressor::Compressor(std::string name) : Node(std::move(name)) {
  for (const auto& [key, initial] : {std::pair<const char*, Value>{"is_powered", 0},
                                     {"is_pressurizing", 0},
                                     {"is_temperature_ok", 1},
                                     {"is_pressure_ok", 0},
                                     {"is_malfunction", 0},
                                     {"pressure", 0},
                                     {"pressurization_speed", 0.2}})
    d.set(key, initial);
  // Gives each key now in `d` an empty override. It has to follow the defaults, or those keys
  // would get none.
  for (const auto& [key, value] : d) _overrides.set(key, Value());
}

// Each branch also compares the stored power, so it acts and logs at a change and not in every
// cycle of a held signal.
void Compressor::switch_power(const SignalMemory& io) {
  if (!configured("sig_start"_key)) {
    set_state("is_powered"_key, 1);
    return;
  }
  const bool start = read(io, "sig_start"_key).truthy();
  const Value powered = state_at("is_powered"_key);
  if (start && powered == Value(0)) {
    set_state("is_powered"_key, 1);
    spdlog::info("{}: got start signal", name);
  } else if (configured("sig_stop"_key) && read(io, "sig_stop"_key).truthy() &&
             powered == Value(1)) {
    set_state("is_powered"_key, 0);
    spdlog::info("{}: got stop signal", name);
  } else if (!configured("sig_stop"_key) && !start && powered == Value(1)) {
    set_state("is_powered"_key, 0);
    spdlog::info("{}: start signal ended", name);
  }
}

SignalList Compressor::tick(NodeMap&, double, double dt, SignalMemory& io) {
  switch_power(io);
  // Pressure as a fraction of full; at the default 0.2 per second it is full after 5 s.
  const bool powered = _get("is_powered"_key).truthy();
  const double step = number("pressurization_speed"_key) * dt;
  const double pressure = state_at("pressure"_key).as_real() + (powered ? step : -step);
  set_state("pressure"_key, std::clamp(pressure, 0.0, 1.0));
  const Value p = _get("pressure"_key);
  // Sufficient from 0.9, which the default speed reaches after 4.5 s. Building up goes on to 1, a
  // value the clamp makes exact, so for the last 0.5 s both states are on.
  set_state("is_pressure_ok"_key, p >= Value(0.9) ? 1 : 0);
  set_state("is_pressurizing"_key, powered && p < Value(1) ? 1 : 0);

  SignalList out = signal_list();
  for (const auto& [sig_key, state_key] : {std::pair{&"sig_is_powered"_key, &"is_powered"_key},
                                           {&"sig_is_pressurizing"_key, &"is_pressurizing"_key},
                                           {&"sig_is_temperature_ok"_key, &"is_temperature_ok"_key},
                                           {&"sig_is_pressure_ok"_key, &"is_pressure_ok"_key},
                                           {&"sig_is_malfunction"_key, &"is_malfunction"_key}})
    if (configured(*sig_key))
      out.emplace_back(signal_name(*sig_key), _get(*state_key).truthy() ? 1 : 0);
  return out;
}

Map Compressor::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
