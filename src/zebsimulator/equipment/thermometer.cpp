/*
 * Keeps a temperature that starts mid-range, may drift at random while `_randomize` is set, and
 * goes out on "sig" as a clamped raw count.
 */
#include "zebsimulator/equipment/thermometer.h"

#include "zebsimulator/equipment/analog.h"

namespace zeb {

Thermometer::Thermometer(std::string name) : Node(std::move(name)) {
  d.set("offset", 0);
  d.set("coefficient", 1);
  d.set("_min", 0);
  d.set("_max", 40);
  d.set("_randomize", 0);
  d.set("_random_range", 2);
  d.set("value", (d.at("_min") + d.at("_max")) / Value(2));  // 20.0, the middle of the bounds
  for (const char* key : {"value", "_randomize"}) _overrides.set(key, Value());
}

void Thermometer::from_dict(const Map& description) {
  Node::from_dict(description);
  coefficient_from_range(*this, true);
}

SignalList Thermometer::tick(NodeMap&, double, double dt, SignalMemory&) {
  if (_get("_randomize"_key).truthy())
    d.set("value", random_walk(state_at("value"_key), state_at("_min"_key), state_at("_max"_key),
                               state_at("_random_range"_key), dt));
  if (!configured("sig"_key)) return {};
  // `_get` puts an override on `value` ahead of the stored one, so a forced temperature goes
  // through the same scaling and clamping.
  return {{signal_name("sig"_key), clamp_truncate(raw_count(*this, _get("value"_key)))}};
}

}  // namespace zeb
