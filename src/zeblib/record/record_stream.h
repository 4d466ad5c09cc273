// Recorded time series as lazily produced sequences of records. A record is a map with a time
// field "t" (POSIX seconds); a null record is the marker a reader produces for a damaged line.
// A RecordStream hands out one record at a time and holds none of the earlier ones, so a
// recording larger than memory passes through filters, merges and writers in constant memory.
// Streams are consumed once, by one thread; nothing here logs.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zeblib/value/errors.h"
#include "zeblib/value/value.h"

namespace zeb {

// The producer behind a RecordStream: next() gives the next record, or nullopt at the end
// (after which it is not called again).
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  virtual std::optional<Value> next() = 0;
};

// A sequence of records produced on demand. Move-only; an input range, so it works with
// range-for and std::ranges algorithms that read once:
//   for (const Value& r : filter_since_till(read_jsons("a.jsonl"), t0, t1)) ...
class RecordStream {
 public:
  class iterator;

  explicit RecordStream(std::unique_ptr<RecordSource> source);
  // A stream whose records come from calling `next` (any callable returning
  // std::optional<Value>; it may own move-only state).
  template <typename F>
  static RecordStream from_function(F next);
  // A stream over records already in memory (tests, small inputs).
  static RecordStream from_list(List records);

  RecordStream(RecordStream&&) noexcept = default;
  RecordStream& operator=(RecordStream&&) noexcept = default;

  // The next record, or nullopt when the sequence has ended.
  std::optional<Value> next();

  // Starts the iteration (pulls the first record). Call once.
  iterator begin();
  std::default_sentinel_t end() const { return {}; }

 private:
  std::unique_ptr<RecordSource> source_;
  bool done_ = false;
};

class RecordStream::iterator {
 public:
  using iterator_concept = std::input_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;

  iterator() = default;
  const Value& operator*() const { return *current_; }
  const Value* operator->() const { return &*current_; }
  iterator& operator++() {
    current_ = stream_->next();
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const iterator& it, std::default_sentinel_t) {
    return !it.current_.has_value();
  }

 private:
  friend class RecordStream;
  explicit iterator(RecordStream* stream) : stream_(stream), current_(stream->next()) {}

  RecordStream* stream_ = nullptr;
  std::optional<Value> current_;
};

template <typename F>
RecordStream RecordStream::from_function(F next) {
  struct Source final : RecordSource {
    explicit Source(F f) : f(std::move(f)) {}
    std::optional<Value> next() override { return f(); }
    F f;
  };
  return RecordStream(std::make_unique<Source>(std::move(next)));
}

// Pulls every remaining record and drops it; returns how many there were. Drives a writer
// such as save_to_jsons when nothing else consumes its output.
int64_t drain(RecordStream stream);
// Every remaining record in a list (for small streams only).
List collect(RecordStream stream);

// The records of a time-ordered stream between the bounds: records with "t" below `since` are
// skipped, and the stream ends at the first record with "t" above `till`. An absent bound does
// not filter. A record that is not a map or has no "t" is a ValueError.
RecordStream filter_since_till(RecordStream records, std::optional<double> since,
                               std::optional<double> till);

// Passes the records on unchanged and reports how far through [since, till] they have come:
// the fraction (t - since) / (till - since), clamped to 0..1 and rounded down to a whole number
// of `granularity` steps, is given to `callback` whenever it differs from the last one given;
// after the last record the callback receives 1. A fraction within a billionth of a step below
// a step boundary counts as reaching it, so that 0.3 holds three steps of 0.1 despite binary
// rounding. `since` must be below `till` (ValueError otherwise).
RecordStream progress(RecordStream records, double since, double till,
                      std::function<void(double)> callback, double granularity = 0.01);

// One stream in time order from time-ordered inputs: the next record of every input is held,
// and the one with the smallest "t" (a missing "t" counts as 0) goes first; among equal times
// the input earlier in `inputs` wins. Holds one record per input.
RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs);
template <typename... Streams>
RecordStream merge_iterables_by_t(RecordStream first, Streams... rest) {
  std::vector<RecordStream> inputs;
  inputs.push_back(std::move(first));
  (inputs.push_back(std::move(rest)), ...);
  return merge_iterables_by_t(std::move(inputs));
}

}  // namespace zeb
