// The one registry of the running program and the mutex that guards it and every node in it.
// Start-up builds the registry on the main thread and publishes it once; from then on the
// cycle ticks the nodes while holding plant_mutex, and the monitor takes the same mutex to
// read snapshots or set overrides, so snapshots fall between passes.
#pragma once

#include <atomic>
#include <mutex>

#include "zebsimulator/core/node_map.h"

namespace zeb::glo {

// The published registry; null until start-up has built it. Points at a registry that lives
// until the program ends.
inline std::atomic<NodeMap*> objs{nullptr};

// Guards the registry and every node's d and _overrides.
inline std::mutex plant_mutex;

}  // namespace zeb::glo
