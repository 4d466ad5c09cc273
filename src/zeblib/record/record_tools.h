// Working with recordings of runs (see the recorder for the record kinds): a summary, the
// changes of chosen signals and values as a table or CSV, a comparison of two recordings, an
// interactive plot page, and an open-loop replay of the recorded outputs to a simulator. All of
// them read with the library's stream readers, so every format works, and lazily, so memory
// does not grow with the length of a recording (the plot excepted, which holds its series).
// Each returns the exit status of the matching plant-record command; messages go to `out` and
// `err`, never to the log.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zeblib/record/record_stream.h"
#include "zeblib/value/value.h"

namespace zeb {

// Records of a recording that may be damaged or cut short: a JSON line that does not decode
// is skipped and counted with its line number; next() ends at the first other damage, and
// stop_reason() then says where and why. Null markers of damaged lines are skipped and counted.
class RecordingReader {
 public:
  // ValueError for a name whose ending names no format. A file that cannot be opened ends
  // the reader at once, with the reason.
  explicit RecordingReader(const std::string& fn);
  std::optional<Value> next();
  // Empty when the file was read to its end.
  const std::string& stop_reason() const { return stop_reason_; }
  int64_t records() const { return records_; }
  int64_t damaged() const { return damaged_; }
  // The first few line numbers of JSON lines that did not decode and were skipped.
  const std::vector<int64_t>& damaged_lines() const { return damaged_lines_; }
  // Beyond this many damaged lines a file is not a recording: reading stops there.
  static constexpr int64_t kMaxDamagedLines = 100000;
  const std::string& file() const { return fn_; }

 private:
  std::string fn_;
  std::optional<RecordStream> stream_;
  std::string stop_reason_;
  int64_t records_ = 0;
  int64_t damaged_ = 0;
  std::vector<int64_t> damaged_lines_;
};

// One change of a signal or node value, `t` in seconds since the start of its recording.
struct Change {
  double t = 0.0;
  std::string name;
  Value value;
  bool initial = false;  // from the start record
};

// The changes of a recording in time order: first every name's value from the start record
// (at t 0), then the changes of the "signals" and "values" records; events pass through
// on_event. Reads lazily.
class ChangeReader {
 public:
  explicit ChangeReader(const std::string& fn);
  // The next change, or nullopt at the end (or where the file is damaged).
  std::optional<Change> next();
  // Event records met so far are handed here as they pass (with "t" made relative).
  std::function<void(const Map&)> on_event;

  RecordingReader& reader() { return reader_; }
  // POSIX time of the start record (0 before it was read, or when there is none).
  double start_time() const { return t0_; }
  // The start record's maps ("nodes", "signals", "values"); empty until the first next().
  const Map& start() const { return start_; }
  // Whether an end record was met.
  bool ended() const { return ended_; }
  const Map& end_record() const { return end_; }

 private:
  bool load();  // the next record with changes; false at the end

  RecordingReader reader_;
  Map start_, end_;
  bool started_ = false, ended_ = false;
  double t0_ = 0.0;
  Value current_;  // the record whose changes are being handed out
  std::vector<const Map*> parts_;
  size_t part_ = 0;
  size_t item_ = 0;
  double t_ = 0.0;
  bool initial_ = false;
};

// Names a recording knows: those of its start record (signals and node values).
std::vector<std::string> recorded_names(const Map& start);
// Up to `n` names of `known` closest to `name` (edit distance, then order).
std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& known, size_t n = 5);

int record_info(const std::string& fn, std::ostream& out, std::ostream& err);

struct ShowOptions {
  std::optional<double> since, till;  // seconds since the start of the recording
  std::vector<std::string> names;     // empty: every change after the start
  bool csv = false;
};
int record_show(const std::string& fn, const ShowOptions& options, std::ostream& out,
                std::ostream& err);

// The golden-run comparison. Both recordings are aligned (by default on the controller's first
// output change, the first change of an IORSH_DO_ or IORSH_AO_ signal; `align` names another
// name, or "start" for the recordings' starts) and compared over the time both cover:
// - digital signals and boolean values as sequences of edges: every edge needs an edge to the
//   same value in the other recording within `time_tolerance`;
// - analog signals, counters and node values as a tube: every value of one recording lies
//   within the value tolerance of some value the other held within `time_tolerance` of it; the
//   value tolerance is `relative_tolerance` of the series' full range over both recordings, or
//   `tolerances` by name (absolute);
// - the events that say what was done (overrides, forces, link faults, scenario lines with
//   their numbers folded), paired in order; one without a counterpart or out of time is shown
//   as a likely cause.
// Values random by construction (of nodes of the classes Thermometer and MoistureProbe, by the
// start record's classes, else by node name, and the signals such nodes drive) and clock
// readings (values within months of the recording's POSIX start time) are left out and listed,
// unless named or `compare_all` is set.
struct DiffOptions {
  double time_tolerance = 0.5;                // seconds
  // Of a series' full range: above what two runs of one batch differ in their dosed amounts
  // (up to 2 %, as the cut-off falls in one pass or the next).
  double relative_tolerance = 0.03;
  std::map<std::string, double> tolerances;   // absolute, by name
  std::vector<std::string> names;             // empty: every name
  std::vector<std::string> only, ignore;      // shell patterns of names (or of "<node>.<key>")
  std::vector<std::string> ignore_kinds;      // kinds of events left out ("scenario")
  std::optional<std::string> align;
  // Compares `a` from this many seconds after its start with `b` from its start: `b` is a
  // run started from `a`'s plant state at that time (overrides the alignment).
  std::optional<double> since;
  bool compare_all = false;  // random and clock values too
  bool json = false;         // one JSON object for tools instead of the text
  int differences_shown = 40;
};
// 0 when the recordings match, 1 when they differ, 3 when either is incomplete (no end record,
// damaged, a gap or dropped records, or ending more than `time_tolerance` before the other on
// the aligned axis; a run that finished early with an end record while the runs differ is a
// difference), 2 when one cannot be read at all, a name or an exact --only / --ignore /
// --tolerance name is unknown, or `since` lies outside `a`. Prints a one-line verdict, then
// the differences, the likely cause first: sequence errors, then events, then values, each by
// the time it first appears (the first marked "*"), each naming the nodes wired to a signal.
int record_diff(const std::string& a, const std::string& b, const DiffOptions& options,
                std::ostream& out, std::ostream& err);

struct PlotOptions {
  std::vector<std::string> names;
  std::string output;  // the HTML file
  std::string charting_dir = "/usr/share/javascript/dygraphs";
};
int record_plot(const std::string& fn, const PlotOptions& options, std::ostream& out,
                std::ostream& err);

struct DriveOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 2000;
  double period = 0.01;  // seconds between packets while nothing changes
  // Replays from this many seconds after the start on: the outputs as they stood then go out
  // at once (again until the plant answers one), later changes keep their times
  // relative to the first packet answered, where a plant started from a saved state starts its
  // clock.
  std::optional<double> since;
  // With `since`: how long to wait for that first answer before giving up (exit status 2).
  std::chrono::milliseconds first_answer_wait{10000};
  const std::atomic<bool>* stop = nullptr;
};
int record_drive(const std::string& fn, const DriveOptions& options, std::ostream& out,
                 std::ostream& err);

}  // namespace zeb
