#include "zebsimulator/mixing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zeblib/errors.h"
#include "zebsimulator/node_values.h"

namespace zeb::mixer {

namespace {

// Full scale of an analog input and the signed range the I/O unit carries.
constexpr double kFullScale = 8191;
constexpr int64_t kRawLow = -8192;
constexpr int64_t kRawHigh = 8191;

// Volumes of what the mixer holds, in the unit of `volume` (m³ with the default densities).
struct Volumes {
  double solids;    // S: aggregate and cement
  double liquids;   // L: water and admixture
  double concrete;  // K: mixed concrete
};

Volumes volumes(const Node& node, const Contents& c) {
  return {(c.get("Aggregate") + c.get("Cement")) / nonzero_state_number(node, "solid_density"),
          (c.get("Admixture") + c.get("Water")) / nonzero_state_number(node, "liquid_density"),
          c.get("Concrete") / nonzero_state_number(node, "concrete_density")};
}

// Raw analog value of a measurement: truncated toward zero (offset included), then clamped.
int64_t raw(double value, double offset) {
  double r = std::trunc(value * kFullScale + offset);
  return static_cast<int64_t>(std::clamp(r, double(kRawLow), double(kRawHigh)));
}

}  // namespace

void mix(Node& node, double dt) {
  if (!node._get("is_running").truthy()) return;
  Contents c = Contents::from_value(node.d.at("_contents"));
  double aggregate = c.get("Aggregate"), cement = c.get("Cement");
  double admixture = c.get("Admixture"), water = c.get("Water");
  if ((aggregate == 0 && cement == 0) || (admixture == 0 && water == 0)) return;
  double solids = aggregate + cement;
  double liquids = admixture + water;
  double ratio = state_number(node, "mixing_ratio");
  // Liquid turned into concrete this step; each unit binds `mixing_ratio` units of solids.
  double q = std::min(state_number(node, "mixing_speed") * dt, liquids);
  double bound = q * ratio;
  if (bound > solids) return;  // whole steps only: too few solids left for this one
  // The concrete takes the volume of what it was made of, at the concrete's density, so its
  // mass differs from the mass consumed (0.84 in, 0.828 out per 0.04 of water by default).
  double made = bound / nonzero_state_number(node, "solid_density") +
                q / nonzero_state_number(node, "liquid_density");
  double aggregate_share = aggregate / solids;
  double admixture_share = admixture / liquids;
  c = add_(c, "Concrete", made * state_number(node, "concrete_density"));
  c = add_(c, "Aggregate", -bound * aggregate_share);
  c = add_(c, "Cement", -bound * (1 - aggregate_share));
  c = add_(c, "Admixture", -q * admixture_share);
  c = add_(c, "Water", -q * (1 - admixture_share));
  node.d.set("_contents", c.to_value());
}

void measure(Node& node) {
  Contents c = Contents::from_value(node.d.at("_contents"));
  Volumes v = volumes(node, c);
  double volume = nonzero_state_number(node, "volume");
  double total = v.solids + v.liquids + v.concrete;

  // Measured on the turning motor: solids resist with their full volume, liquids and concrete
  // with 0.15 of theirs.
  double consistency = 0.0;
  if (node._get("is_running").truthy()) consistency = (0.15 * total + 0.85 * v.solids) / volume;

  // Concrete counts as the solids and liquid it was mixed from, in the mixing ratio.
  double ratio = state_number(node, "mixing_ratio");
  if (ratio + 1 == 0) throw ValueError(node.name + ": key 'mixing_ratio' must not be -1");
  double concrete = c.get("Concrete");
  double solids = v.solids + concrete * (ratio / (ratio + 1)) / state_number(node, "solid_density");
  double liquids = v.liquids + concrete * (1 / (ratio + 1)) / state_number(node, "liquid_density");
  double moisture = solids + liquids == 0 ? 0.0 : liquids / (solids + liquids);

  node.d.set("consistency", consistency);
  node.d.set("moisture", moisture);
  node.d.set("level", total / volume);  // 1.0 is a full vessel
}

void drive_measurements(const Node& node, SignalList& out) {
  if (node.configured("sig_consistency"))
    out.emplace_back(node.signal_name("sig_consistency"),
                     raw(node.number("consistency"), state_number(node, "consistency_offset")));
  if (node.configured("sig_moisture"))
    out.emplace_back(node.signal_name("sig_moisture"),
                     raw(node.number("moisture"), state_number(node, "moisture_offset")));
  if (node.configured("sig_level"))
    out.emplace_back(node.signal_name("sig_level"), raw(node.number("level"), 0));
}

}  // namespace zeb::mixer
