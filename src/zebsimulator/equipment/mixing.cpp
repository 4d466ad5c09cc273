#include "zebsimulator/equipment/mixing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zeblib/link/packet.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/equipment/node_values.h"

namespace zeb::mixer {

namespace {

// Full scale of an analog input and the signed range the I/O unit carries.
constexpr double kFullScale = kAnalogFullScale;
constexpr int64_t kRawLow = kAnalogRawMin;
constexpr int64_t kRawHigh = kAnalogFullScale;

// Volumes of what the mixer holds, in the unit of `volume` (m³ with the default densities).
struct Volumes {
  double solids;    // S: aggregate and cement
  double liquids;   // L: water and admixture
  double concrete;  // K: mixed concrete
};

Volumes volumes(const Node& node, const Contents& c) {
  return {(c.get("Aggregate") + c.get("Cement")) / nonzero_state_number(node, "solid_density"_key),
          (c.get("Admixture") + c.get("Water")) / nonzero_state_number(node, "liquid_density"_key),
          c.get("Concrete") / nonzero_state_number(node, "concrete_density"_key)};
}

// Raw analog value of a measurement: truncated toward zero (offset included), then clamped.
int64_t raw(double value, double offset) {
  return saturate_to_int(value * kFullScale + offset, kRawLow, kRawHigh);
}

}  // namespace

void mix(Node& node, double dt) {
  if (!node._get("is_running"_key).truthy()) return;
  Contents c = Contents::from_value(node.state_at("_contents"_key));
  double aggregate = c.get("Aggregate"), cement = c.get("Cement");
  double admixture = c.get("Admixture"), water = c.get("Water");
  if ((aggregate == 0 && cement == 0) || (admixture == 0 && water == 0)) return;
  double solids = aggregate + cement;
  double liquids = admixture + water;
  double ratio = state_number(node, "mixing_ratio"_key);
  // Liquid turned into concrete this step; each unit binds `mixing_ratio` units of solids.
  double q = std::min(state_number(node, "mixing_speed"_key) * dt, liquids);
  double bound = q * ratio;
  if (bound > solids) return;  // whole steps only: too few solids left for this one
  // The concrete takes the volume of what it was made of, at the concrete's density, so its
  // mass differs from the mass consumed (0.84 in, 0.828 out per 0.04 of water by default).
  double made = bound / nonzero_state_number(node, "solid_density"_key) +
                q / nonzero_state_number(node, "liquid_density"_key);
  double aggregate_share = aggregate / solids;
  double admixture_share = admixture / liquids;
  // In place, as add_ would: each material holds its old amount (or 0) plus the change.
  c.set("Concrete", c.get("Concrete") + made * state_number(node, "concrete_density"_key));
  c.set("Aggregate", c.get("Aggregate") - bound * aggregate_share);
  c.set("Cement", c.get("Cement") - bound * (1 - aggregate_share));
  c.set("Admixture", c.get("Admixture") - q * admixture_share);
  c.set("Water", c.get("Water") - q * (1 - admixture_share));
  node.set_contents("_contents"_key, c);
}

void measure(Node& node) {
  Contents c = Contents::from_value(node.state_at("_contents"_key));
  Volumes v = volumes(node, c);
  double volume = nonzero_state_number(node, "volume"_key);
  double total = v.solids + v.liquids + v.concrete;

  // Measured on the turning motor: solids resist with their full volume, liquids and concrete
  // with 0.15 of theirs.
  double consistency = 0.0;
  if (node._get("is_running"_key).truthy()) consistency = (0.15 * total + 0.85 * v.solids) / volume;

  // Concrete counts as the solids and liquid it was mixed from, in the mixing ratio.
  double ratio = state_number(node, "mixing_ratio"_key);
  if (ratio + 1 == 0) throw ValueError(node.name + ": key 'mixing_ratio' must not be -1");
  double concrete = c.get("Concrete");
  double solids =
      v.solids + concrete * (ratio / (ratio + 1)) / state_number(node, "solid_density"_key);
  double liquids =
      v.liquids + concrete * (1 / (ratio + 1)) / state_number(node, "liquid_density"_key);
  double moisture = solids + liquids == 0 ? 0.0 : liquids / (solids + liquids);

  node.set_state("consistency"_key, consistency);
  node.set_state("moisture"_key, moisture);
  node.set_state("level"_key, total / volume);  // 1.0 is a full vessel
}

void drive_measurements(const Node& node, SignalList& out) {
  if (node.configured("sig_consistency"_key))
    out.emplace_back(
        node.signal_name("sig_consistency"_key),
        raw(node.number("consistency"_key), state_number(node, "consistency_offset"_key)));
  if (node.configured("sig_moisture"_key))
    out.emplace_back(node.signal_name("sig_moisture"_key),
                     raw(node.number("moisture"_key), state_number(node, "moisture_offset"_key)));
  if (node.configured("sig_level"_key))
    out.emplace_back(node.signal_name("sig_level"_key), raw(node.number("level"_key), 0));
}

}  // namespace zeb::mixer
