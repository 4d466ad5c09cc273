// The pass of a plant split by equipment class: every node ticked by itself and timed.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/node_map.h"

namespace zeb::bench {

// Each iteration ticks every node of `objs` once, alone, at `t` advanced by 10 ms, and times
// each tick; reports the mean nanoseconds per tick of each class as the counter "<Class>_ns".
inline void tick_by_class(benchmark::State& state, NodeMap& objs, SignalMemory& mem, double& t) {
  std::map<std::string, std::pair<double, long>> by_class;
  for (auto _ : state) {
    t += 0.01;
    for (const auto& node : objs) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(node->tick(objs, t, 0.01, mem));
      const std::chrono::duration<double, std::nano> ns = std::chrono::steady_clock::now() - start;
      auto& [sum, count] = by_class[std::string(node->type_name())];
      sum += ns.count();
      ++count;
    }
  }
  for (const auto& [cls, v] : by_class) state.counters[cls + "_ns"] = v.first / v.second;
}

}  // namespace zeb::bench
