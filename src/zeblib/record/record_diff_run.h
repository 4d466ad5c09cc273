// What plant-record diff holds of one recording: every name's whole series (time and number per
// change), the events that can be paired, and whether the recording is whole; and how it is read.
// Internal to the diff (record_diff.cpp).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeblib/value/value.h"

namespace zeb {
// Named rather than anonymous: the library is built in unity batches.
namespace record_diffing {

// The classes whose values are random by construction: noise sources of the plant.
inline const char* const kRandomClasses[] = {"Thermometer", "MoistureProbe"};
// A value this close to the recording's POSIX start time is a clock reading.
inline constexpr double kClockWindow = 1e7;

struct Series {
  std::vector<float> t;   // seconds since the recording's start
  std::vector<double> v;  // NaN: not a number (a key that is gone)
  bool all_bool = true;
  bool clock = false;
  bool time_key = false;  // the key's name speaks of time ("start_time")
};

// What a difference is, in the order the causes are named: the first a reader should look at
// comes first, whatever its time.
enum class Rank {
  kSequenceErrors,  // the link lost packets: everything after may follow from it
  kAlarms,          // reserved for the plant's alarms, compared when both recordings carry them
  kEvents,          // something was done to the plant (an override, a force, a scenario line)
  kValues,          // signals and node values
};

struct Event {
  double t;
  std::string name;  // the event's name ("override_set")
  std::string key;   // what it is, for pairing: its name and fields, numbers of text folded
  std::string text;  // as shown
  Rank rank = Rank::kEvents;
};

struct Run {
  std::string fn;
  std::unordered_map<std::string, Series> series;
  std::vector<std::string> order;  // names in order of first appearance
  std::vector<Event> events;
  Map nodes, wiring;
  double span = 0.0;
  double record_every = 0.1;  // seconds between samples of node values (the start record's)
  std::optional<double> first_output;  // the controller's first output change
  // Whether the recording is whole: an end record, nothing damaged, nothing lost.
  bool ended = false;
  bool damaged = false;                 // a damaged part, or reading stopped before the end
  std::optional<double> gap_at;         // the first gap (records lost to a failed write)
  int64_t lost = 0;                     // records the gaps lost
  std::optional<double> dropped_at;     // the first note of records dropped
  int64_t dropped = 0;                  // records dropped (a full queue)
};

// Reads `fn` into `run`; with `align`, the first change of that name stands for the controller's
// first output (the point both runs are aligned on). False, with the reason on `err`, when the
// file cannot be read at all or holds no records.
bool load_run(const std::string& fn, const std::optional<std::string>& align, Run& run,
              std::ostream& err);

}  // namespace record_diffing
}  // namespace zeb
