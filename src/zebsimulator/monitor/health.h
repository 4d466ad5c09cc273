// Health and metrics of the running simulator, for scripts that wait for it and for monitoring
// systems that scrape it: "/healthz" (a short JSON) and "/metrics" (Prometheus text format).
// The cycle's figures come from a pass observer; the link's from the emulator's counters;
// everything else is read when asked.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zebsimulator/core/cycle.h"
#include "zebsimulator/monitor/node_command.h"

namespace zeb {

class AntiRouter;
class Web;

// Counts passes and how long each took. Register it first among the cycle's observers, so a
// pass's time is that of its ticks and merge (the cycle logs passes over the period). Any
// thread may read; the cycle writes.
class CycleStats : public PassObserver {
 public:
  // Upper bounds of the pass duration histogram, seconds.
  static constexpr std::array<double, 9> kBounds = {0.0005, 0.001, 0.002, 0.005, 0.01,
                                                    0.02,   0.05,  0.1,   0.5};
  // Upper bounds of the cycle period histogram (time from one pass's start to the next's),
  // seconds: fine around the 10 ms beat, so that a late wake-up shows.
  static constexpr std::array<double, 12> kPeriodBounds = {
      0.0099, 0.0101, 0.0102, 0.0105, 0.011, 0.0115, 0.012, 0.015, 0.02, 0.05, 0.1, 1.0};

  // `now` reads the clock the cycle's `t` comes from (the steady clock when empty).
  explicit CycleStats(std::function<double()> now = {});

  void after_pass(NodeMap& objs, SignalMemory& mem, double t, double dt) override;

  struct Figures {
    uint64_t passes = 0;
    uint64_t overruns = 0;                      // passes longer than the cycle period
    std::array<uint64_t, kBounds.size()> le{};  // passes no longer than each bound, cumulative
    double seconds = 0;                         // all passes together
    // Periods no longer than each bound, cumulative; the first pass has none.
    std::array<uint64_t, kPeriodBounds.size()> period_le{};
    uint64_t periods = 0;
    double period_seconds = 0;  // all periods together
  };
  Figures figures() const;

 private:
  std::function<double()> now_;
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> overruns_{0};
  std::array<std::atomic<uint64_t>, kBounds.size()> buckets_{};  // not cumulative
  std::atomic<uint64_t> nanoseconds_{0};
  std::array<std::atomic<uint64_t>, kPeriodBounds.size()> period_buckets_{};  // not cumulative
  std::atomic<uint64_t> periods_{0};
  std::atomic<uint64_t> period_nanoseconds_{0};
  bool had_pass_ = false;  // the cycle's thread only
};

// The program's long-running threads (the emulator, the monitor, the recorder's writer) and
// how each stands. A thread that ends or fails on an error reports it here; /healthz then
// answers 503 naming it and /metrics shows it, so that a service manager or a monitoring system
// notices a simulator that runs on without it. Any thread.
class ThreadStates {
 public:
  struct Entry {
    std::string name;
    bool failed = false;    // ended or stopped on an error, not running again yet
    std::string error;      // the last error, kept after a restart
    uint64_t failures = 0;  // errors reported since start-up
  };

  // The thread `name` runs (registers it, or marks it running again after a restart).
  void running(const std::string& name);
  // The thread `name` stopped on `error`.
  void failed(const std::string& name, const std::string& error);
  // Every thread reported so far, in the order they were first named.
  std::vector<Entry> entries() const;

 private:
  Entry& entry(const std::string& name);  // mutex_ held

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
};

// What the answers say of a recording: whether its writer is writing, the records written and
// the records dropped or lost on the way.
struct RecordingFigures {
  bool writing = false;
  int64_t written = 0, dropped = 0;
};

// Where the answers come from; every pointer may be null (that part is then left out or 0).
struct HealthSources {
  const CycleStats* cycle = nullptr;
  const AntiRouter* link = nullptr;
  const Web* web = nullptr;
  const ThreadStates* threads = nullptr;
  // The recording's figures, when the run is recorded (the session asks its recorder).
  std::function<RecordingFigures()> recording;
  const NodeMap* objs = nullptr;  // with the mutex that guards it
  std::mutex* plant_mutex = nullptr;
  std::function<uint64_t()> forces;  // signals forced right now, when anything forces them
  std::function<double()> uptime;    // seconds since start-up
};

// 200 with {"status": "ok", "uptime_s", "passes", "link": {...}, "recording": {...}} once the
// cycle has made its
// first pass; 503 with "status": "starting" before. 503 with "status": "failed" and
// "failed_threads": [{"thread", "error"}] while a thread has stopped on an error.
WebAnswer healthz(const HealthSources& sources);
// The metrics in the Prometheus text exposition format (version 0.0.4).
WebAnswer metrics(const HealthSources& sources);

}  // namespace zeb
