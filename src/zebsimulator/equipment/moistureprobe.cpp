/*
 * Keeps two readings, one for material and one for air, and sends the one that matches the last
 * touch report. A tick first lets both wander if that is switched on, then picks one and passes it
 * through raw_count, which is why from_dict settles the coefficient after merging the description.
 */
#include "zebsimulator/equipment/moistureprobe.h"

#include "zebsimulator/equipment/analog.h"

namespace zeb {

MoistureProbe::MoistureProbe(std::string name) : Node(std::move(name)) {
  d.set("offset", 0);
  d.set("coefficient", 1);
  d.set("_min", 5);
  d.set("_max", 7);
  d.set("_min_no_material", 0);
  d.set("_max_no_material", 2);
  d.set("_randomize", 0);
  d.set("_random_range", 2);
  d.set("_material_is_touching", Value());
  // Both values start in the middle of the default bounds, whatever bounds the description sets.
  d.set("value", (d.at("_min") + d.at("_max")) / Value(2));
  d.set("value_no_material", (d.at("_min_no_material") + d.at("_max_no_material")) / Value(2));
  // A null override means none is set. "value_no_material" gets no entry here.
  for (const char* key : {"value", "_material_is_touching", "_randomize"})
    _overrides.set(key, Value());
}

void MoistureProbe::from_dict(const Map& description) {
  Node::from_dict(description);
  coefficient_from_range(*this, false);
}

SignalList MoistureProbe::tick(NodeMap&, double, double dt, SignalMemory&) {
  if (_get("_randomize"_key).truthy()) {
    const Value& range = state_at("_random_range"_key);
    // The walk steps from the stored value, so an override changes what is reported without
    // disturbing the walk underneath.
    set_state("value"_key, random_walk(state_at("value"_key), state_at("_min"_key),
                                       state_at("_max"_key), range, dt));
    set_state("value_no_material"_key,
              random_walk(state_at("value_no_material"_key), state_at("_min_no_material"_key),
                          state_at("_max_no_material"_key), range, dt));
  }
  // This test follows the walk, so the readings go on wandering even when no signal is configured.
  if (!configured("sig"_key)) return {};
  // Until the first report the touch state is null, which selects the air value.
  Value value = _get("_material_is_touching"_key).truthy() ? _get("value"_key)
                                                           : _get("value_no_material"_key);
  return {{signal_name("sig"_key), wire_count(raw_count(*this, value))}};
}

}  // namespace zeb
