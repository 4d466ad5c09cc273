// Inside the mixer: solids ("Aggregate", "Cement") and liquids ("Water", "Admixture") turning
// into "Concrete" while the motor runs, and the three measurements (consistency, moisture,
// level) with their raw analog inputs "sig_consistency", "sig_moisture", "sig_level".
// Works on any node carrying the mixer's state keys. Simulation thread.
#pragma once

#include "zebsimulator/core/node.h"

namespace zeb::mixer {

// One mixing step of `dt` seconds on `_contents`: converts whole liquid steps only, while the
// override-first `is_running` is truthy and both a solid and a liquid are held.
void mix(Node& node, double dt);
// Recomputes the state keys `consistency`, `moisture` and `level` from `_contents`.
// ValueError naming the node and key for a zero or missing `volume` or density.
void measure(Node& node);
// Appends the raw analog measurement inputs (override-first values, full scale 8191, clamped
// to -8192..8191) to `out`, each when its key is configured.
void drive_measurements(const Node& node, SignalList& out);

}  // namespace zeb::mixer
