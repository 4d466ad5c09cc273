// GET /simulator/state: the whole plant state as the state file holds it (see
// core/plant_state.h), taken under the plant mutex, so between two passes. Saved to a file, it
// starts another simulator (--initial-state) or a scenario (initial_state) where this plant
// stands now.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

class Web;

// Adds the route to `web`; `counters` gives the I/O unit's pulse counters (may be empty).
// Everything given is borrowed and must outlive the monitor.
void add_plant_state_route(Web& web, const NodeMap& objs, std::mutex& plant_mutex,
                           const SignalMemory& mem,
                           std::function<std::array<int64_t, 8>()> counters);

}  // namespace zeb
