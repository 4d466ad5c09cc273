/*
 * Turns the passes of a running plant into a stream of timed records and writes them from a thread
 * of its own, so that a slow disk does not hold up a pass. The first after_pass() queues a start
 * record with the whole picture; later passes compare the plant with what was last seen and queue
 * only the differences. The two sides meet in a bounded queue under mutex_: push() drops and
 * counts what does not fit, and writer_loop() empties the queue in batches. finish() stops the
 * writer, waits for it and reports a failed recording.
 */
#include "zebsimulator/recorder.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

#include "zebsimulator/node_map.h"
#include "zebsimulator/version.h"

namespace zeb {
namespace {

constexpr int kDigitalExchanged = 128;
constexpr int kAnalogExchanged = 64;
// Seconds between two warnings in the log about dropped records; the drop events in the recording
// itself are not held back by it.
constexpr double kDropLogInterval = 60.0;

// Wall clock time, used to stamp records; steady_now() measures intervals instead, since it does
// not jump when the system time is set.
double posix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Callers start at depth 1, so a number is reached at most three keys below the prefix: with
// prefix "N", {a: {b: {c: 5}}} gives "N.a.b.c" = 5, while a map standing at c is left out. Values
// that are neither numbers nor maps are passed over.
void flatten_values(const std::string& prefix, const Map& m, int depth,
                    std::vector<std::pair<std::string, Value>>& out) {
  for (const auto& [key, v] : m) {
    if (v.is_number()) {
      out.emplace_back(prefix + "." + key, v);
    } else if (v.is_map() && depth < 3) {
      flatten_values(prefix + "." + key, v.as_map(), depth + 1, out);
    }
  }
}

Value record_head(double t, const char* kind) {
  Map r;
  r.set("t", t);
  r.set("kind", kind);
  return Value(std::move(r));
}

}  // namespace

// Appends to `out` without clearing it, so one list can gather all nodes. The keys of "d" go
// directly under the node's name and other maps keep their own key: for a node N, d {x: 3} gives
// "N.x" and q {y: 2} gives "N.q.y".
void recordable_values(const Node& node, std::vector<std::pair<std::string, Value>>& out) {
  const Map info = node.get_info();
  for (const auto& [key, v] : info) {
    if (key == "d" && v.is_map()) {
      flatten_values(node.name, v.as_map(), 1, out);
    } else if (v.is_number()) {
      out.emplace_back(node.name + "." + key, v);
    } else if (v.is_map()) {
      flatten_values(node.name + "." + key, v.as_map(), 1, out);
    }
  }
}

Recorder::Recorder(const std::string& path, RecorderOptions options)
    : path_(path), options_(std::move(options)), writer_(path) {
  for (int i = 0; i < kDigitalExchanged; ++i) do_names_.push_back(do_name(i));
  for (int i = 0; i < kAnalogExchanged; ++i) ao_names_.push_back(ao_name(i));
  // Started last, because writer_loop() uses the writer, the options and the queue at once; a path
  // the writer refuses throws before there is a thread to join.
  thread_ = std::thread([this] { writer_loop(); });
}

Recorder::~Recorder() {
  // An exception must not leave a destructor, so a failed recording is only logged here. After an
  // earlier finish() this call does nothing.
  try {
    finish("end");
  } catch (const std::exception& e) {
    spdlog::error("recorder: {}", e.what());
  }
}

void Recorder::push(Value record) {
  {
    std::lock_guard lock(mutex_);
    // Never waits for room: a record that meets a full queue or a stopped recorder is counted as
    // dropped. The writer is not woken either; it looks at the queue by itself every 100 ms.
    if (!stop_ && queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(record));
      return;
    }
  }
  dropped_.fetch_add(1);
}

void Recorder::add_event(const std::string& name, Map fields) {
  Map r;
  // At the time of the pass just made, so that events sort with the passes even when the run
  // goes by a clock of its own.
  r.set("t", started_at_.load() ? last_pass_.load() : posix_now());
  r.set("kind", "event");
  r.set("event", name);
  for (auto& [key, v] : fields) r.set(key, std::move(v));
  push(Value(std::move(r)));
}

void Recorder::after_pass(NodeMap& objs, SignalMemory& mem, double t, double) {
  if (!started_) {
    start_record(objs, mem, t);
    // Stored before started_at_ is set, so that add_event(), once it sees the flag, finds the time
    // of a real pass.
    last_pass_.store(posix(t));
    started_at_.store(true);
    return;
  }
  last_pass_.store(posix(t));
  pass_signals(mem, t);
  check_overrides(objs, t);
  check_forces(mem, t);
  if (t >= next_sample_) sample_values(objs, t);
}

void Recorder::start_record(NodeMap& objs, SignalMemory& mem, double t) {
  started_ = true;
  // Taken once, at the first pass, so a later change of the system time does not alter the offset.
  offset_ = posix_now() - t;
  next_sample_ = t + options_.record_every;

  Value r = record_head(posix(t), "start");
  Map& m = r.as_map();
  m.set("version", kVersion);
  m.set("record_every", options_.record_every);
  Map nodes;
  for (const auto& node : objs) nodes.set(node->name, std::string(node->type_name()));
  m.set("nodes", std::move(nodes));

  Map signals;
  for (auto& [name, v] : mem.snapshot()) signals.set(name, std::move(v));
  // What is noted from here on is the base that pass_signals() compares the next pass with.
  outputs_.clear();
  for (const auto& n : do_names_) outputs_.push_back(mem.get(n));
  for (const auto& n : ao_names_) outputs_.push_back(mem.get(n));
  mem.read_inputs(inputs_);
  // The inputs as the controller sees them, which is what later records carry.
  for (int i = 0; i < kDigitalExchanged; ++i) signals.set(di_name(i), inputs_.di[i] ? 1 : 0);
  for (int i = 0; i < kAnalogExchanged; ++i) signals.set(ai_name(i), inputs_.ai[i]);
  if (options_.link_stats) {
    LinkStats s = options_.link_stats();
    counters_ = s.counters;
    for (size_t i = 0; i < counters_.size(); ++i)
      signals.set("counter_" + std::to_string(i), counters_[i]);
    sequence_errors_ = s.sequence_errors;
    link_down_ = s.seconds_since_packet > kLinkSilence;
  }
  m.set("signals", std::move(signals));

  Map values;
  values_.clear();
  scratch_.clear();
  for (const auto& node : objs) recordable_values(*node, scratch_);
  for (auto& [name, v] : scratch_) {
    values.set(name, v);
    values_[name] = std::move(v);
  }
  m.set("values", std::move(values));
  push(std::move(r));

  // Starting from empty maps makes the overrides already standing show up as override_set events,
  // right after the start record.
  overrides_.clear();
  overrides_.resize(objs.size());
  check_overrides(objs, t);
}

void Recorder::pass_signals(SignalMemory& mem, double t) {
  Map changed;
  mem.read_outputs(kDigitalExchanged, kAnalogExchanged, outputs_now_);
  // Digital outputs come first and analog ones follow, in the same order as outputs_: place 130 is
  // ao_names_[2].
  for (int i = 0; i < kDigitalExchanged + kAnalogExchanged; ++i) {
    Value& v = outputs_now_[static_cast<size_t>(i)];
    if (!(v == outputs_[static_cast<size_t>(i)])) {
      changed.set(i < kDigitalExchanged ? do_names_[i] : ao_names_[i - kDigitalExchanged], v);
      outputs_[static_cast<size_t>(i)] = v;
    }
  }
  InputImage now;
  mem.read_inputs(now);
  for (int i = 0; i < kDigitalExchanged; ++i)
    if (now.di[i] != inputs_.di[i]) changed.set(di_name(i), now.di[i] ? 1 : 0);
  for (int i = 0; i < kAnalogExchanged; ++i)
    if (now.ai[i] != inputs_.ai[i]) changed.set(ai_name(i), now.ai[i]);
  inputs_ = now;
  if (options_.link_stats) {
    LinkStats s = options_.link_stats();
    // A counter that was not there before is compared with 0, so it is recorded once it has
    // counted something.
    counters_.resize(s.counters.size(), 0);
    for (size_t i = 0; i < s.counters.size(); ++i) {
      if (s.counters[i] != counters_[i]) {
        changed.set("counter_" + std::to_string(i), s.counters[i]);
        counters_[i] = s.counters[i];
      }
    }
    if (s.sequence_errors != sequence_errors_) {
      Value e = record_head(posix(t), "event");
      e.as_map().set("event", "sequence_errors");
      // "count" is the growth since the last look and "total" the running figure: going from 5 to
      // 7 gives count 2, total 7.
      e.as_map().set("count", s.sequence_errors - sequence_errors_);
      e.as_map().set("total", s.sequence_errors);
      push(std::move(e));
      sequence_errors_ = s.sequence_errors;
    }
    const bool down = s.seconds_since_packet > kLinkSilence;
    if (down != link_down_) {
      Value e = record_head(posix(t), "event");
      e.as_map().set("event", down ? "link_down" : "link_up");
      e.as_map().set("seconds_since_packet", s.seconds_since_packet);
      push(std::move(e));
      link_down_ = down;
    }
  }
  if (changed.empty()) return;
  Value r = record_head(posix(t), "signals");
  r.as_map().set("signals", std::move(changed));
  push(std::move(r));
}

void Recorder::sample_values(NodeMap& objs, double t) {
  // Stepping from the due time rather than from t keeps the samples from drifting: with a period
  // of 1, a sample due at 10 and taken at 10.02 is followed by one due at 11. If the pass came at
  // 13.5, 11 is already past and the next is due at 14.5.
  next_sample_ += options_.record_every;
  if (next_sample_ <= t) next_sample_ = t + options_.record_every;  // after a long pass
  scratch_.clear();
  for (const auto& node : objs) recordable_values(*node, scratch_);
  Map changed;
  for (auto& [name, v] : scratch_) {
    auto it = values_.find(name);
    if (it == values_.end()) {
      changed.set(name, v);
      values_.emplace(name, std::move(v));
    } else if (!(it->second == v)) {
      changed.set(name, v);
      it->second = std::move(v);
    }
  }
  if (changed.empty()) return;
  Value r = record_head(posix(t), "values");
  r.as_map().set("values", std::move(changed));
  push(std::move(r));
}

void Recorder::check_overrides(NodeMap& objs, double t) {
  size_t i = 0;
  for (const auto& node : objs) {
    // Overrides are remembered by the node's place in objs, so the nodes must keep their order
    // during a recording.
    if (i >= overrides_.size()) overrides_.resize(i + 1);
    Map& seen = overrides_[i++];
    const Map& now = node->_overrides;
    if (now == seen) continue;
    auto note = [&](const std::string& key, const Value& v) {
      Value e = record_head(posix(t), "event");
      e.as_map().set("event", v.is_null() ? "override_cleared" : "override_set");
      e.as_map().set("node", node->name);
      e.as_map().set("key", key);
      e.as_map().set("value", v);
      push(std::move(e));
    };
    for (const auto& [key, v] : now) {
      const Value* before = seen.find(key);
      // A null override counts as none. One going from 5 to null is noted as cleared; when the
      // null entry itself disappears later, the loop below stays silent, so the clearing is
      // recorded once.
      if (before ? !(*before == v) : !v.is_null()) note(key, v);
    }
    for (const auto& [key, v] : seen)
      if (!now.contains(key) && !v.is_null()) note(key, Value());
    seen = now;
  }
}

void Recorder::check_forces(SignalMemory& mem, double t) {
  SignalList now = mem.forces();
  if (now == forces_) return;
  // A null pointer means the force was lifted, and the event then carries no value.
  auto note = [&](const std::string& signal, const Value* v) {
    Value e = record_head(posix(t), "event");
    e.as_map().set("event", v ? "force_set" : "force_cleared");
    e.as_map().set("signal", signal);
    if (v) e.as_map().set("value", *v);
    push(std::move(e));
  };
  auto find = [](const SignalList& list, const std::string& name) -> const Value* {
    for (const auto& [n, v] : list)
      if (n == name) return &v;
    return nullptr;
  };
  for (const auto& [name, v] : now) {
    const Value* before = find(forces_, name);
    if (!before || !(*before == v)) note(name, &v);
  }
  for (const auto& [name, v] : forces_)
    if (!find(now, name)) note(name, nullptr);
  forces_ = std::move(now);
}

void Recorder::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    end_reason_ = reason;
  }
  wake_.notify_one();
  // error_ is written by the writer thread without a lock, so it may be read only after this join.
  if (thread_.joinable()) thread_.join();
  if (!error_.empty()) throw FileError("recording to " + path_ + " failed: " + error_, path_);
}

void Recorder::writer_loop() {
  std::deque<Value> batch;
  double last_flush = steady_now();
  // Set one interval before zero so that the first drop is logged at once.
  double last_drop_log = -kDropLogInterval;
  int64_t drops_written = 0;
  bool failed = false;
  bool dirty = false;
  // A file that fails stops the writing for good; the run goes on unrecorded.
  auto guarded = [&](auto&& op) {
    if (failed) return;
    try {
      op();
    } catch (const std::exception& e) {
      failed = true;
      error_ = e.what();
      spdlog::error("recorder: {}; recording stops here", e.what());
      if (options_.writer_failed) options_.writer_failed(e.what());
    }
  };
  auto write = [&](const Value& r) {
    guarded([&] {
      writer_.write(r);
      written_.fetch_add(1);
      dirty = true;
    });
  };
  auto flush = [&] {
    if (!dirty) return;
    guarded([&] {
      writer_.flush();
      dirty = false;
    });
  };
  // Writes its event directly instead of through push(), as the queue may be full at this very
  // moment.
  auto note_drops = [&] {
    const int64_t total = dropped_.load();
    if (total == drops_written) return;
    Value e = record_head(std::max(posix_now(), last_pass_.load()), "event");
    e.as_map().set("event", "dropped");
    e.as_map().set("count", total - drops_written);
    e.as_map().set("total", total);
    write(e);
    drops_written = total;
    const double now = steady_now();
    if (now - last_drop_log >= kDropLogInterval) {
      spdlog::warn("recorder: {} records dropped so far (the writer falls behind)", total);
      last_drop_log = now;
    }
  };

  for (;;) {
    bool stopping;
    std::string reason;
    {
      std::unique_lock lock(mutex_);
      // Wakes early only for a stop. Otherwise records gather for up to 100 ms and are taken in
      // one swap, which holds the lock only briefly.
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
      batch.swap(queue_);
      // Read under the same lock as the swap: push() accepts nothing after stop_, so this batch
      // holds the last queued records and the end record can follow it.
      stopping = stop_;
      reason = end_reason_;
    }
    for (const Value& r : batch) write(r);
    batch.clear();
    note_drops();
    const bool plain = writer_.format() == RecordFormat::kJsonLines ||
                       writer_.format() == RecordFormat::kMsgpack;
    // Plain files reach the kernel after every batch, so a killed process loses at most the
    // line being written; compressed ones end a block every few seconds.
    if (plain || steady_now() - last_flush >= options_.flush_every) {
      flush();
      last_flush = steady_now();
    }
    if (stopping) {
      // The later of the two times is used, so that the end does not sort before the last pass
      // when the run's clock is ahead of the system's.
      Value end = record_head(std::max(posix_now(), last_pass_.load()), "end");
      end.as_map().set("reason", reason);
      // The added 1 is the end record itself, which is not written yet.
      end.as_map().set("records", written_.load() + 1);
      end.as_map().set("dropped", dropped_.load());
      write(end);
      try {
        writer_.close();
      } catch (const std::exception& e) {
        // An earlier write error is kept, since it tells the cause better than a failing close
        // after it.
        if (!failed) error_ = e.what();
        failed = true;
      }
      if (!failed)
        spdlog::info("recorder: {} records written to {}, {} dropped", written_.load(), path_,
                     dropped_.load());
      return;
    }
  }
}

}  // namespace zeb
