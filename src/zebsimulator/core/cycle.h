// The simulation cycle: at most one pass every 10 ms, each pass ticking every node in registry
// order and writing the merged signals into the memory in one step. Runs on the main thread;
// it holds the plant mutex for the whole of a pass. Time comes from a Clock so tests can drive
// passes with chosen times and never sleep.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

// Seconds of a monotonic clock, and a way to wait for a later reading.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
  // Returns once now() has reached `t` (at once when it already has).
  virtual void sleep_until(double t) = 0;
};

// The steady system clock.
class SteadyClock : public Clock {
 public:
  double now() override;
  void sleep_until(double t) override;
};

// Shortest time between two passes, in seconds.
inline constexpr double kCyclePeriod = 0.01;

// Ticks every node once with `t` and `dt` and writes the merged outputs into `mem`: the last
// writer in registry order wins, except the pseudo-node's shared signals, which take the first
// false value reported (else the last). An exception from any tick abandons the pass, named
// after the node that raised it.
void tick_all(NodeMap& objs, double t, double dt, SignalMemory& mem);

// Looks at the plant after every pass (the scenario engine, the recorder). Runs on the simulation
// thread with the plant mutex held, so it reads nodes and memory as the pass left them and races
// with nothing; it must stay short, since the next pass waits for it.
class PassObserver {
 public:
  virtual ~PassObserver() = default;
  // Called once per pass, after the merged outputs are written, with the pass's `t` and `dt`.
  virtual void after_pass(NodeMap& objs, SignalMemory& mem, double t, double dt) = 0;
};

struct RunOptions {
  Clock* clock = nullptr;  // the steady clock when null
  // Receives the operator's "do_not_send" override of the pseudo-node (may be empty).
  std::function<void(const Value&)> set_do_not_send;
  // Called after each pass with the pass's t (tests stop the cycle through it).
  std::function<void(double)> after_pass;
  // Called in order after each pass, under the plant mutex; borrowed, must outlive the run.
  std::vector<PassObserver*> observers;
  // Set when the cycle was stopped by an interrupt; the loop then ends without its closing line.
  const std::atomic<bool>* interrupted = nullptr;
};

// The cycle: runs passes over `objs` while `run_flag` is true, sleeping toward each pass's
// deadline on a fixed 10 ms schedule (a pass late by less than a period keeps the schedule; a
// longer stall starts a new one); every pass takes `plant_mutex`, the mutex that guards `objs`
// (the one the plant's monitor takes). A pass (ticks and
// observers) longer than the period is logged as a warning with its time: the first at once,
// later ones at most once every 10 s with their count and the longest time among them.
// Returns when the flag is cleared; exceptions from a pass propagate.
void run(NodeMap& objs, std::mutex& plant_mutex, SignalMemory& mem,
         const std::atomic<bool>& run_flag, const RunOptions& options);

}  // namespace zeb
