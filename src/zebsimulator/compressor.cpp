/*
 * Simulates a compressor whose pressure climbs at a steady rate while it is powered and falls at
 * the same rate while it is not. Each tick settles the power state from the start and stop signals
 * first, then steps the pressure and reports the states, so a start signal takes effect in the
 * same pass.
 */
#include "zebsimulator/compressor.h"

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
  for (const auto& [key, value] : d) _overrides.set(key, Value());
}

// Without a start signal configured the compressor is always on. With a stop signal configured, a
// start latches until stop comes, and stop wins over a start still held; without one, power lasts
// only as long as the start signal.
void Compressor::switch_power(const SignalMemory& io) {
  if (!configured("sig_start")) {
    d.set("is_powered", 1);
    return;
  }
  const bool start = read(io, "sig_start").truthy();
  const Value powered = d.at("is_powered");
  if (start && powered == Value(0)) {
    d.set("is_powered", 1);
    spdlog::info("{}: got start signal", name);
  } else if (configured("sig_stop") && read(io, "sig_stop").truthy() && powered == Value(1)) {
    d.set("is_powered", 0);
    spdlog::info("{}: got stop signal", name);
  } else if (!configured("sig_stop") && !start && powered == Value(1)) {
    d.set("is_powered", 0);
    spdlog::info("{}: start signal ended", name);
  }
}

SignalList Compressor::tick(NodeMap&, double, double dt, SignalMemory& io) {
  switch_power(io);
  // Pressure as a fraction of full; at the default 0.2 per second it is full after 5 s.
  const bool powered = _get("is_powered").truthy();
  const double step = number("pressurization_speed") * dt;
  const double pressure = d.at("pressure").as_real() + (powered ? step : -step);
  d.set("pressure", std::clamp(pressure, 0.0, 1.0));
  const Value p = _get("pressure");
  // Good pressure begins at 0.9 of full, so from empty at 0.2 per second it is reached after about
  // 4.5 s, while pressurizing goes on until 1.
  d.set("is_pressure_ok", p >= Value(0.9) ? 1 : 0);
  d.set("is_pressurizing", powered && p < Value(1) ? 1 : 0);

  SignalList out;
  // The temperature and malfunction states are only passed on here; the tick doesn't compute them.
  for (const auto& [sig_key, state_key] : {std::pair{"sig_is_powered", "is_powered"},
                                           {"sig_is_pressurizing", "is_pressurizing"},
                                           {"sig_is_temperature_ok", "is_temperature_ok"},
                                           {"sig_is_pressure_ok", "is_pressure_ok"},
                                           {"sig_is_malfunction", "is_malfunction"}})
    if (configured(sig_key))
      out.emplace_back(signal_name(sig_key), _get(state_key).truthy() ? 1 : 0);
  return out;
}

Map Compressor::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
