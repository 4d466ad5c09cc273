// Keeps a run as a record stream. After every pass (on the simulation thread, under the plant
// mutex) the recorder notes which exchanged signals changed, samples the numeric and boolean
// values the monitor shows at a fixed interval, and spots overrides being set and cleared; each
// becomes a record in a bounded queue that a writer thread empties into the file. The pass
// never waits on the disk: when the queue is full the record is dropped and counted, and the
// loss is written as an event. The writer pushes a complete, readable part to the file at
// least every few seconds, so a killed process leaves a recording that reads to near its end.
//
// The records and their fields are those of zeblib/record_format.h, which the readers share.
// A node value is named "<node>.<key>" after the node's monitor snapshot, its "d" level left
// out and nested maps joined with "." ("AggregateBin1.contents.Aggregate").
//
// Files: a run writes "<file>.part" and renames it to <file> when it ends, so an existing
// recording of that name is replaced only by a complete new one: a start that fails (a bad
// structure, a port in use) leaves it as it was. The part file is locked (flock) while the run
// writes it, so a second run given the same file stops at once instead of truncating it. A
// killed run leaves its data in "<file>.part", which plant-record reads as it is; the next run
// given that file moves such a part aside to "<stem>.killed-N<ending>" (run.killed-1.jsonl.xz)
// before it starts, so no data is lost. A run that lost records to failed writes (a full disk)
// is not complete: it is kept as "<stem>.incomplete<ending>" (run.incomplete.jsonl) and <file>
// is left as it was. A run that never wrote its start record removes its
// part; a run whose writing failed keeps it and leaves <file> alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_writer.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/plant/plant_state.h"

namespace zeb {

struct RecorderOptions {
  double record_every = 0.1;     // seconds of run time between samples of node values
  size_t queue_capacity = 8192;  // records waiting for the writer; more are dropped
  double flush_every = 4.0;      // seconds between complete flushes at most
  double retry_every = 5.0;      // seconds between tries to write again after a failed write
  // Seconds of run time between whole plant states, so that rebuilding the state at a time
  // never needs a longer chain of changes; one also follows dropped or lost records at once.
  double whole_state_every = 60.0;
  // Polled once per pass when set: sequence errors and link_down (after kLinkSilence without a
  // packet; never before the first) become events, the pulse counters "counter_<i>" signals.
  std::function<LinkFigures()> link_stats;
  // Called on the writer's thread with the error when the writer stops on one.
  std::function<void(const std::string& error)> writer_failed;
};

// Seconds without a packet after which the link counts as down.
inline constexpr double kLinkSilence = 1.0;

// Node values a snapshot of `node` offers for recording: numbers and booleans only, named
// "<node>.<key>" (see above), as the monitor shows them: an overridden key holds its override,
// and "<node>.<key>.real" the node's own value beside it while the two differ. Appends to `out`.
void recordable_values(const Node& node, std::vector<std::pair<std::string, Value>>& out);

// Where a recording with a gap is kept instead of `path`: "run.incomplete.jsonl" for
// "run.jsonl".
std::string incomplete_path(const std::string& path);

class Recorder : public PassObserver {
 public:
  // Creates and locks the part file at once (FileError when it cannot be written or another
  // run is writing it, ValueError for a name whose ending names no format) and starts the
  // writer thread.
  explicit Recorder(const std::string& path, RecorderOptions options = {});
  ~Recorder() override;  // finish("end") when not done yet
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void after_pass(NodeMap& objs, SignalMemory& mem, double t, double dt) override;

  // Sets where link statistics come from (see RecorderOptions::link_stats); call it before the
  // cycle starts, since the simulation thread polls it after every pass.
  void set_link_stats(std::function<LinkFigures()> link_stats) {
    options_.link_stats = std::move(link_stats);
  }

  // Records an event now (any thread), built by record::event_record: plant-test's scenario
  // lines come here as "scenario" events with their "line".
  void add_event(std::string_view name, record::EventFields fields = {});

  // Writes the end record, stops the writer, closes the part file and renames it to path()
  // (or removes it when the run never started); later calls do nothing. FileError when the
  // writer failed on the way (the part file is then kept and path() left as it was).
  void finish(const std::string& reason = "end");

  const std::string& path() const { return path_; }
  // Where finish() put the recording: path(), or incomplete_path(path()) after a gap.
  const std::string& kept_path() const { return kept_; }
  // Where the run's records go until finish(): path() + ".part".
  const std::string& part_path() const { return part_; }
  // Records dropped because the queue was full, and records written so far.
  int64_t dropped() const { return dropped_.load(); }
  int64_t written() const { return written_.load(); }
  // Records lost to failed writes (a full disk), and whether writing works now (any thread).
  int64_t lost() const { return lost_.load(); }
  bool writing() const { return writing_.load(); }

 private:
  void start_record(NodeMap& objs, SignalMemory& mem, double t);
  Map start_signals(SignalMemory& mem);
  Map start_values(NodeMap& objs);
  void queue_start(Value start, double t);
  void pass_signals(SignalMemory& mem, double t);
  void sample_values(NodeMap& objs, double t);
  // Records what changed in the plant state since the last sample, or the whole state when it
  // is due or records were lost since the last whole one (once the writer writes again).
  void sample_state(NodeMap& objs, SignalMemory& mem, double t);
  void whole_state(NodeMap& objs, SignalMemory& mem, double t, int64_t losses);
  // Notes that records from POSIX time `t` on may be missing from the file (any thread).
  void note_loss_since(double t);
  void check_overrides(NodeMap& objs, double t);
  // Notes forces set, changed and ended since the last pass (forced through the monitor or a
  // scenario).
  void check_forces(SignalMemory& mem, double t);
  void push(Value record);
  double posix(double t) const { return t + offset_; }
  class Writer;  // the writer thread's states and steps (recorder_writer.cpp)
  static double posix_now();  // seconds since the epoch, by the system clock
  void writer_loop();

  std::string path_;
  std::string part_;
  std::string kept_;  // set by finish()
  RecorderOptions options_;
  // The part file, locked until finish() has renamed or removed it.
  struct LockFd {
    int fd = -1;
    ~LockFd();
    void close();
  } lock_;
  RecordWriter writer_;

  // Simulation-thread state.
  bool started_ = false;
  double offset_ = 0.0;  // POSIX time minus run time
  double next_sample_ = 0.0;
  std::vector<std::string> do_names_, ao_names_;
  std::vector<Value> outputs_;  // DO 0..127 then AO 0..63 as last recorded
  std::vector<int> moved_outputs_;  // places in outputs_ that this pass changed
  InputImage inputs_{};
  InputImage inputs_now_{};  // the inputs as this pass reads them (kept to reuse its room)
  std::vector<int64_t> counters_;
  struct Sampled {
    Value value;
    uint64_t sample = 0;  // the last sample that had the name
  };
  std::unordered_map<std::string, Sampled> values_;
  uint64_t sample_ = 0;
  std::vector<std::pair<std::string, Value>> scratch_;
  std::vector<Map> overrides_;  // per node in registry order, as last seen
  SignalList forces_;           // forced signals as last seen
  PlantStateTracker state_;     // the plant state as last recorded
  double next_whole_state_ = 0.0;
  int64_t losses_at_whole_ = 0;  // dropped and lost records when the last whole state was made
  bool link_down_ = false;
  int64_t sequence_errors_ = 0;

  // Between the threads.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Value> queue_;  // guarded by mutex_
  // Events added before the start record, queued right behind it. Guarded by mutex_.
  std::vector<Value> early_;
  bool start_queued_ = false;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  std::string end_reason_;   // guarded by mutex_
  std::atomic<bool> started_at_{false};
  std::atomic<double> last_pass_{0.0};  // POSIX time of the latest pass
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> written_{0};
  std::atomic<int64_t> lost_{0};      // records lost to failed writes
  // POSIX time of the first record dropped or lost since the last whole state; 0: none.
  std::atomic<double> first_loss_{0.0};
  // POSIX time of the first record dropped since the writer last noted drops; 0: none.
  std::atomic<double> first_drop_{0.0};
  std::atomic<bool> writing_{true};   // false from a failed write until writing works again
  std::string error_;  // the writer's failure, read after join
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace zeb
