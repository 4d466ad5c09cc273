/*
 * Keeps two moisture values, one for when material touches the probe and one for when none does,
 * and sends the fitting one as a raw count on "sig". `_material_is_touching`, which an override
 * can replace, chooses between them.
 */
#include "zebsimulator/moistureprobe.h"

#include "zebsimulator/analog.h"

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
  // Null counts as not touching, so the probe reads `value_no_material` until it is told
  // otherwise.
  d.set("_material_is_touching", Value());
  // Both values start in the middle of the default bounds, whatever bounds the description sets.
  d.set("value", (d.at("_min") + d.at("_max")) / Value(2));
  d.set("value_no_material", (d.at("_min_no_material") + d.at("_max_no_material")) / Value(2));
  for (const char* key : {"value", "_material_is_touching", "_randomize"})
    _overrides.set(key, Value());
}

void MoistureProbe::from_dict(const Map& description) {
  Node::from_dict(description);
  coefficient_from_range(*this, false);
}

SignalList MoistureProbe::tick(NodeMap&, double, double dt, SignalMemory&) {
  if (_get("_randomize").truthy()) {
    const Value& range = d.at("_random_range");
    // Both values drift within their own bounds, whichever is being sent, so a change of contact
    // switches to a value that has kept moving.
    d.set("value", random_walk(d.at("value"), d.at("_min"), d.at("_max"), range, dt));
    d.set("value_no_material", random_walk(d.at("value_no_material"), d.at("_min_no_material"),
                                           d.at("_max_no_material"), range, dt));
  }
  if (!configured("sig")) return {};
  Value value = _get("_material_is_touching").truthy() ? _get("value") : _get("value_no_material");
  return {{signal_name("sig"), Value(raw_count(*this, value).as_int())}};
}

}  // namespace zeb
