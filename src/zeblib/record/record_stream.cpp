/*
 * Builds lazy record pipelines by wrapping streams inside one another: a filter or merge moves its
 * inputs into a callable that pulls from them only when its own next record is asked for. A call
 * on the outermost stream travels inward to the source, and the record comes back out through the
 * same steps. The callables keep their state between calls, and the work is driven by a consumer
 * such as drain(), collect() or a range-for loop.
 */
#include "zeblib/record/record_stream.h"

#include <algorithm>
#include <cmath>

#include "zeblib/record/record_format.h"
#include "zeblib/value/contents.h"

namespace zeb {

RecordStream::RecordStream(std::unique_ptr<RecordSource> source) : source_(std::move(source)) {}

RecordStream RecordStream::from_list(List records) {
  // Each record is moved out of the list as it is handed over, and the position lives in the
  // callable between calls.
  return from_function([records = std::move(records), i = size_t{0}]() mutable {
    if (i == records.size()) return std::optional<Value>();
    return std::optional<Value>(std::move(records[i++]));
  });
}

std::optional<Value> RecordStream::next() {
  // A moved-from stream has no source and reads as ended. An exception from the source leaves both
  // members untouched, so a caller may catch it and ask again, as RecordingReader does for a line
  // that does not decode.
  if (done_ || !source_) return std::nullopt;
  std::optional<Value> r = source_->next();
  if (!r) {
    done_ = true;
    source_.reset();  // close files as soon as the sequence ends
  }
  return r;
}

// The iterator keeps a pointer to this stream, so the stream must stay alive and in place while
// the iteration runs.
RecordStream::iterator RecordStream::begin() { return iterator(this); }

int64_t drain(RecordStream stream) {
  int64_t n = 0;
  while (stream.next()) ++n;
  return n;
}

List collect(RecordStream stream) {
  List out;
  while (auto r = stream.next()) out.push_back(std::move(*r));
  return out;
}

namespace {

// The record's "t" as a real; ValueError when the record is not a map or has no number there.
double time_of(const Value& record) {
  if (!record.is_map()) {
    throw ValueError("a record must be a map with a time \"t\", got " + record.repr());
  }
  return record.as_map().at(zeb::record::kTime).as_real();
}

}  // namespace

RecordStream filter_since_till(RecordStream records, std::optional<double> since,
                               std::optional<double> till) {
  return RecordStream::from_function(
      [in = std::move(records), since, till]() mutable -> std::optional<Value> {
        while (auto r = in.next()) {
          double t = time_of(*r);
          // Both bounds are inclusive: with since 10 and till 20, records at 10 and 20 pass and
          // one at 9.9 is dropped.
          if (since && t < *since) continue;
          // Ending here makes the outer stream destroy this callable and its input with it,
          // without reading the rest.
          if (till && t > *till) return std::nullopt;
          return r;
        }
        return std::nullopt;
      });
}

RecordStream progress(RecordStream records, double since, double till,
                      std::function<void(double)> callback, double granularity) {
  // Written as a negation so that a NaN bound is refused too. The check runs when the stream is
  // built and keeps the division below from meeting a zero span.
  if (!(since < till)) {
    throw ValueError("progress: since (" + format_real(since) + ") must be below till (" +
                     format_real(till) + ")");
  }
  if (!(granularity > 0)) {
    throw ValueError("progress: granularity must be positive, got " + format_real(granularity));
  }
  struct State {
    RecordStream in;
    std::function<void(double)> callback;
    std::optional<double> last;
    bool finished = false;
  };
  auto st = std::make_unique<State>(State{std::move(records), std::move(callback), {}, false});
  return RecordStream::from_function(
      [st = std::move(st), since, till, granularity]() -> std::optional<Value> {
        if (st->finished) return std::nullopt;
        std::optional<Value> r = st->in.next();
        if (!r) {
          st->finished = true;
          st->callback(1.0);
          return std::nullopt;
        }
        double fraction = limit((time_of(*r) - since) / (till - since), 0.0, 1.0);
        // Binary fractions put 0.3 a hair below three steps of 0.1; a billionth of a step
        // absorbs that without moving any real boundary.
        double steps = std::floor(fraction / granularity + 1e-9);
        double reported = steps * granularity;
        // An empty last differs from every number, so the first record reports even a fraction of
        // 0. With since 0, till 10 and granularity 0.25, records at 6 and 7 both floor to 0.5 and
        // cause one call.
        if (st->last != reported) {
          st->last = reported;
          st->callback(reported);
        }
        return r;
      });
}

RecordStream merge_iterables_by_t(std::vector<RecordStream> inputs) {
  struct Head {
    double t;
    size_t input;
    Value record;
  };
  // The top of the heap is the smallest time, then the earliest input.
  struct Later {
    // The standard heap functions keep the greatest element on top, so the comparison is reversed
    // to bring up the earliest.
    bool operator()(const Head& a, const Head& b) const {
      return a.t != b.t ? a.t > b.t : a.input > b.input;
    }
  };
  struct State {
    std::vector<RecordStream> inputs;
    std::vector<Head> heads;  // a heap ordered by Later
    bool started = false;
  };
  auto time_or_zero = [](const Value& r) {
    if (!r.is_map()) throw ValueError("a record must be a map, got " + r.repr());
    const Value* t = r.as_map().find(record::kTime);
    return t ? t->as_real() : 0.0;
  };
  auto st = std::make_unique<State>();
  st->inputs = std::move(inputs);
  return RecordStream::from_function([st = std::move(st), time_or_zero]() -> std::optional<Value> {
    auto pull = [&](size_t i) {
      if (auto r = st->inputs[i].next()) {
        double t = time_or_zero(*r);
        st->heads.push_back(Head{t, i, std::move(*r)});
        std::push_heap(st->heads.begin(), st->heads.end(), Later());
      }
    };
    if (!st->started) {
      st->started = true;
      for (size_t i = 0; i < st->inputs.size(); ++i) pull(i);
    }
    if (st->heads.empty()) return std::nullopt;
    std::pop_heap(st->heads.begin(), st->heads.end(), Later());
    // The head is moved to a local before the refill, because pull() may reuse its slot. Inputs at
    // times 1, 4 and 2, 3 come out as 1, 2, 3, 4. An ended input adds no head and so leaves the
    // merge.
    Head h = std::move(st->heads.back());
    st->heads.pop_back();
    pull(h.input);
    return std::move(h.record);
  });
}

}  // namespace zeb
