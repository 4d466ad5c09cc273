#include "zebsimulator/recording/recorder.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <array>
#include <filesystem>
#include <optional>

#include "zeblib/link/antirouter.h"
#include "zeblib/link/signals.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_state.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/signal_wiring.h"
#include "zebsimulator/core/version.h"
#include "zebsimulator/plant/plant_state.h"

namespace zeb {

namespace {

constexpr int kDigitalExchanged = kExchangedDigital;
constexpr int kAnalogExchanged = kExchangedAnalog;
constexpr double kDropLogInterval = 60.0;

double posix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// Sets `first` (a POSIX time; 0 for none) to `t` when `t` is earlier.
void keep_earliest(std::atomic<double>& first, double t) {
  double now = first.load();
  while ((now == 0.0 || t < now) && !first.compare_exchange_weak(now, t)) {
  }
}

// The pulse counters for the plant state, when the link gave all eight.
std::optional<std::array<int64_t, 8>> state_counters(const std::vector<int64_t>& counters) {
  if (counters.size() != 8) return std::nullopt;
  std::array<int64_t, 8> out{};
  std::copy(counters.begin(), counters.end(), out.begin());
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// Gives the part file a killed run left a name of its own beside it ("run.killed-1.jsonl.xz"),
// never replacing a file; the new name.
std::string keep_killed_part(const std::string& path, const std::string& part) {
  const std::string ending = record_ending_of(path);
  const std::string stem = path.substr(0, path.size() - ending.size());
  for (int n = 1; n < 10000; ++n) {
    const std::string aside = stem + ".killed-" + std::to_string(n) + ending;
    if (::link(part.c_str(), aside.c_str()) == 0) {
      ::unlink(part.c_str());
      return aside;
    }
    if (errno != EEXIST)
      throw FileError("cannot keep the data of an unfinished run in " + part + " as " + aside +
                          ": " + errno_text(errno) + "; move " + part + " away by hand",
                      part);
  }
  throw FileError("too many unfinished recordings beside " + path + "; clear them away", path);
}

}  // namespace

std::string incomplete_path(const std::string& path) {
  const std::string ending = record_ending_of(path);
  return path.substr(0, path.size() - ending.size()) + ".incomplete" + ending;
}

namespace {

// Opens and locks the part file of a recording to `path`, empty; see the header.
int open_locked_part(const std::string& path, const std::string& part) {
  record_format_of(path);  // a name with no format fails before anything is created
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw FileError("cannot write " + part + ": " + errno_text(errno), part);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK)
        throw FileError("another run is recording to " + path + " (it holds " + part +
                            "); give this run another file to record to",
                        path);
      throw FileError("cannot lock " + part + ": " + errno_text(err), part);
    }
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && ::stat(part.c_str(), &named) == 0 &&
                      held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    if (!same) {  // the run that held it renamed it meanwhile: open the name afresh
      ::close(fd);
      continue;
    }
    if (held.st_size == 0) return fd;
    try {
      const std::string aside = keep_killed_part(path, part);
      spdlog::warn("recorder: {} held the records of a run that did not finish; kept as {}", part,
                   aside);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  throw FileError("cannot get hold of " + part + ": other runs keep taking it", part);
}

int dup_or_throw(int fd, const std::string& part) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw FileError("cannot write " + part + ": " + errno_text(errno), part);
  return copy;
}

void sync_folder_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Who drives and reads each wired signal, as "<node>.<key>" texts ("AggregateSilo1.open"),
// the key without its "sig_" / "sigs_" and an inverted wire marked "!"; drivers first, several
// joined with ", ". The recording's readers name the plant's side of a signal with it.
Map wiring_texts(const NodeMap& objs) {
  Map out;
  for (const auto& [signal, w] : signal_wiring(objs)) {
    std::string text;
    for (const auto* ends : {&w.drivers, &w.readers}) {
      for (const auto& end : *ends) {
        std::string key = end.key;
        for (const char* prefix : {"sigs_", "sig_"})
          if (key.rfind(prefix, 0) == 0) key = key.substr(std::strlen(prefix));
        if (!text.empty()) text += ", ";
        text += (end.inverted ? "!" : "") + end.node + "." + key;
      }
    }
    if (!text.empty()) out.set(signal, text);
  }
  return out;
}

}  // namespace

Recorder::LockFd::~LockFd() { close(); }

void Recorder::LockFd::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void recordable_values(const Node& node, std::vector<std::pair<std::string, Value>>& out) {
  const size_t first = out.size();
  // The state is read where it is, not copied (a sample goes over every node).
  node.visit_info([&](const Map& d) { flatten_values(node.name, d, 1, out); },
                  [&](std::string_view key, const Value& v) {
                    if (v.is_number()) {
                      out.emplace_back(node.name + "." + std::string(key), v);
                    } else if (v.is_map()) {
                      flatten_values(node.name + "." + std::string(key), v.as_map(), 1, out);
                    }
                  });
  // The monitor shows an overridden key with its override; the value the node keeps itself
  // goes beside it while they differ.
  const size_t own = out.size();
  for (const auto& [key, ov] : node._overrides) {
    if (!ov.is_number()) continue;
    const std::string name = node.name + "." + key;
    bool found = false;
    for (size_t i = first; i < own; ++i) {
      if (out[i].first != name) continue;
      found = true;
      if (!(out[i].second == ov)) {
        out.emplace_back(name + ".real", out[i].second);
        out[i].second = ov;
      }
      break;
    }
    if (!found) out.emplace_back(name, ov);
  }
}

Recorder::Recorder(const std::string& path, RecorderOptions options)
    : path_(path),
      part_(path + ".part"),
      options_(std::move(options)),
      lock_{open_locked_part(path_, part_)},
      writer_(part_, dup_or_throw(lock_.fd, part_)) {
  for (int i = 0; i < kDigitalExchanged; ++i) do_names_.push_back(do_name(i));
  for (int i = 0; i < kAnalogExchanged; ++i) ao_names_.push_back(ao_name(i));
  thread_ = std::thread([this] { writer_loop(); });
}

Recorder::~Recorder() {
  try {
    finish("end");
  } catch (const std::exception& e) {
    spdlog::error("recorder: {}", e.what());
  }
}

void Recorder::push(Value record) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_ && queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(record));
      return;
    }
  }
  const double t = record::time_of(record.as_map());
  keep_earliest(first_drop_, t);
  note_loss_since(t);
  dropped_.fetch_add(1);
}

void Recorder::add_event(std::string_view name, record::EventFields fields) {
  // At the time of the pass just made, so that events sort with the passes even when the run
  // goes by a clock of its own.
  Value r = record::event_record(started_at_.load() ? last_pass_.load() : posix_now(), name,
                                 fields);
  {
    std::lock_guard lock(mutex_);
    if (!start_queued_ && !stop_) {
      // The start record comes first in every recording; this event follows it.
      if (early_.size() < options_.queue_capacity) {
        early_.emplace_back(std::move(r));
        return;
      }
    } else if (!stop_ && queue_.size() < options_.queue_capacity) {
      queue_.emplace_back(std::move(r));
      return;
    }
  }
  dropped_.fetch_add(1);
}

void Recorder::after_pass(NodeMap& objs, SignalMemory& mem, double t, double) {
  if (!started_) {
    start_record(objs, mem, t);
    last_pass_.store(posix(t));
    started_at_.store(true);
    return;
  }
  last_pass_.store(posix(t));
  pass_signals(mem, t);
  check_overrides(objs, t);
  check_forces(mem, t);
  if (t >= next_sample_) {
    sample_values(objs, t);
    sample_state(objs, mem, t);
  }
}

void Recorder::start_record(NodeMap& objs, SignalMemory& mem, double t) {
  started_ = true;
  offset_ = posix_now() - t;
  next_sample_ = t + options_.record_every;

  Value r = record::record_head(posix(t), record::kStart);
  Map& m = r.as_map();
  m.set(record::kVersion, kVersion);
  m.set(record::kRecordEvery, options_.record_every);
  Map nodes;
  for (const auto& node : objs) nodes.set(node->name, std::string(node->type_name()));
  m.set(record::kNodes, std::move(nodes));
  m.set(record::kWiring, wiring_texts(objs));

  m.set(record::kSignals, start_signals(mem));
  m.set(record::kValues, start_values(objs));
  m.set(record::kStateField, state_.start(objs, mem, t, state_counters(counters_)));
  next_whole_state_ = t + options_.whole_state_every;
  queue_start(std::move(r), t);

  // Overrides and forces standing at the start are events of the start: a force that a
  // scenario sets before the first pass and lifts before the second is recorded all the same.
  overrides_.clear();
  overrides_.resize(objs.size());
  check_overrides(objs, t);
  forces_.clear();
  check_forces(mem, t);
}

// Every signal as it stands at the start, the inputs as the controller sees them (which is
// what later records carry); notes the outputs, inputs and link figures that later passes
// compare with.
Map Recorder::start_signals(SignalMemory& mem) {
  Map signals;
  for (auto& [name, v] : mem.snapshot()) signals.set(name, std::move(v));
  outputs_.clear();
  for (const auto& n : do_names_) outputs_.push_back(mem.get(n));
  for (const auto& n : ao_names_) outputs_.push_back(mem.get(n));
  mem.read_inputs(inputs_);
  for (int i = 0; i < kDigitalExchanged; ++i) signals.set(di_name(i), inputs_.di[i] ? 1 : 0);
  for (int i = 0; i < kAnalogExchanged; ++i) signals.set(ai_name(i), inputs_.ai[i]);
  if (options_.link_stats) {
    const LinkFigures s = options_.link_stats();
    counters_.assign(s.counters.begin(), s.counters.end());
    for (size_t i = 0; i < counters_.size(); ++i)
      signals.set(counter_name(static_cast<int>(i)), counters_[i]);
    sequence_errors_ = static_cast<int64_t>(s.sequence_errors);
    link_down_ = s.seconds_since_packet > kLinkSilence;
  }
  return signals;
}

// Every recordable node value at the start; notes them for the samples that follow.
Map Recorder::start_values(NodeMap& objs) {
  Map values;
  values_.clear();
  scratch_.clear();
  ++sample_;
  for (const auto& node : objs) recordable_values(*node, scratch_);
  for (auto& [name, v] : scratch_) {
    values.set(name, v);
    values_[name] = Sampled{std::move(v), sample_};
  }
  return values;
}

// Queues the start record, then the events added before it (at its time at the earliest).
void Recorder::queue_start(Value start, double t) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(start));
  for (Value& e : early_) {
    Value& et = e.as_map().at(record::kTime);
    if (et.as_real() < posix(t)) et = Value(posix(t));
    queue_.push_back(std::move(e));
  }
  early_.clear();
  start_queued_ = true;
}

void Recorder::pass_signals(SignalMemory& mem, double t) {
  Map changed;
  moved_outputs_.clear();
  mem.follow_outputs(kDigitalExchanged, kAnalogExchanged, outputs_, moved_outputs_);
  for (int i : moved_outputs_)
    changed.set(i < kDigitalExchanged ? do_names_[i] : ao_names_[i - kDigitalExchanged],
                outputs_[static_cast<size_t>(i)]);
  mem.read_input_values(inputs_now_, kDigitalExchanged);
  for (int i = 0; i < kDigitalExchanged; ++i)
    if (inputs_now_.di[i] != inputs_.di[i]) changed.set(di_name(i), inputs_now_.di[i] ? 1 : 0);
  for (int i = 0; i < kAnalogExchanged; ++i)
    if (inputs_now_.ai[i] != inputs_.ai[i]) changed.set(ai_name(i), inputs_now_.ai[i]);
  inputs_.di = inputs_now_.di;
  inputs_.ai = inputs_now_.ai;
  if (options_.link_stats) {
    const LinkFigures s = options_.link_stats();
    const auto sequence_errors = static_cast<int64_t>(s.sequence_errors);
    counters_.resize(s.counters.size(), 0);
    for (size_t i = 0; i < s.counters.size(); ++i) {
      if (s.counters[i] != counters_[i]) {
        changed.set(counter_name(static_cast<int>(i)), s.counters[i]);
        counters_[i] = s.counters[i];
      }
    }
    if (sequence_errors != sequence_errors_) {
      push(record::event_record(posix(t), record::kSequenceErrors,
                                {{record::kCount, sequence_errors - sequence_errors_},
                                 {record::kTotal, sequence_errors}}));
      sequence_errors_ = sequence_errors;
    }
    const bool down = s.seconds_since_packet > kLinkSilence;
    if (down != link_down_) {
      push(record::event_record(posix(t), down ? record::kLinkDown : record::kLinkUp,
                                {{record::kSecondsSincePacket, s.seconds_since_packet}}));
      link_down_ = down;
    }
  }
  if (changed.empty()) return;
  Value r = record::record_head(posix(t), record::kSignals);
  r.as_map().set(record::kSignals, std::move(changed));
  push(std::move(r));
}

void Recorder::sample_values(NodeMap& objs, double t) {
  next_sample_ += options_.record_every;
  if (next_sample_ <= t) next_sample_ = t + options_.record_every;  // after a long pass
  scratch_.clear();
  ++sample_;
  for (const auto& node : objs) recordable_values(*node, scratch_);
  Map changed;
  for (auto& [name, v] : scratch_) {
    auto it = values_.find(name);
    if (it == values_.end()) {
      changed.set(name, v);
      values_.emplace(name, Sampled{std::move(v), sample_});
      continue;
    }
    it->second.sample = sample_;
    if (!(it->second.value == v)) {
      changed.set(name, v);
      it->second.value = std::move(v);
    }
  }
  // A key that is gone (a force that ended, a material used up) is recorded as null once.
  for (auto it = values_.begin(); it != values_.end();) {
    if (it->second.sample == sample_) {
      ++it;
      continue;
    }
    changed.set(it->first, Value());
    it = values_.erase(it);
  }
  if (changed.empty()) return;
  Value r = record::record_head(posix(t), record::kValues);
  r.as_map().set(record::kValues, std::move(changed));
  push(std::move(r));
}

void Recorder::note_loss_since(double t) { keep_earliest(first_loss_, t); }

void Recorder::sample_state(NodeMap& objs, SignalMemory& mem, double t) {
  // The changes always, so that a reader that knows no whole states follows the chain; a whole
  // state after them when due. Records lost while the writer cannot write would take a whole
  // state with them: it waits until writing works again.
  Map changes = state_.changes(objs, mem, state_counters(counters_));
  if (!changes.empty()) {
    Value r = record::record_head(posix(t), record::kState);
    r.as_map().set(record::kStateField, std::move(changes));
    push(std::move(r));
  }
  const int64_t losses = dropped_.load() + lost_.load();
  if (t >= next_whole_state_ || (losses != losses_at_whole_ && writing_.load()))
    whole_state(objs, mem, t, losses);
}

void Recorder::whole_state(NodeMap& objs, SignalMemory& mem, double t, int64_t losses) {
  Value r = record::record_head(posix(t), record::kWholeState);
  r.as_map().set(record::kStateField, state_.start(objs, mem, t, state_counters(counters_)));
  if (const double since = first_loss_.exchange(0.0); since > 0.0)
    r.as_map().set(record::kSince, since);
  r.as_map().set(record::kDropped, dropped_.load());
  losses_at_whole_ = losses;
  next_whole_state_ = t + options_.whole_state_every;
  push(std::move(r));
}

void Recorder::check_overrides(NodeMap& objs, double t) {
  size_t i = 0;
  for (const auto& node : objs) {
    if (i >= overrides_.size()) overrides_.resize(i + 1);
    Map& seen = overrides_[i++];
    const Map& now = node->_overrides;
    if (now == seen) continue;
    auto note = [&](const std::string& key, const Value& v) {
      push(record::event_record(
          posix(t), v.is_null() ? record::kOverrideCleared : record::kOverrideSet,
          {{record::kNode, node->name}, {record::kKey, key}, {record::kValue, v}}));
    };
    for (const auto& [key, v] : now) {
      const Value* before = seen.find(key);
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
  auto note = [&](const std::string& signal, const Value* v) {
    push(v ? record::event_record(posix(t), record::kForceSet,
                                  {{record::kSignal, signal}, {record::kValue, *v}})
           : record::event_record(posix(t), record::kForceCleared, {{record::kSignal, signal}}));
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
  if (thread_.joinable()) thread_.join();
  if (!error_.empty()) {
    lock_.close();
    throw FileError("recording to " + path_ + " failed: " + error_ + "; what was written is in " +
                        part_ + ", and " + path_ + " is as it was",
                    path_);
  }
  if (!started_at_.load()) {
    // Nothing of the run was recorded: an existing file of that name stays as it was.
    ::unlink(part_.c_str());
    lock_.close();
    return;
  }
  // A recording with a gap is not the run's whole record: it never replaces a complete one.
  kept_ = path_;
  if (lost_.load() > 0) {
    kept_ = incomplete_path(path_);
    spdlog::warn("recorder: {} records were lost to failed writes; the recording is kept as {} "
                 "and {} is left as it was",
                 lost_.load(), kept_, path_);
  }
  if (::fsync(lock_.fd) != 0 || ::rename(part_.c_str(), kept_.c_str()) != 0) {
    const int err = errno;
    lock_.close();
    throw FileError("cannot put the recording " + part_ + " in place as " + kept_ + ": " +
                        errno_text(err),
                    kept_);
  }
  sync_folder_of(kept_);
  lock_.close();
}

// The writer thread: empties the queue into the part file, flushes, notes dropped records and
// rides out failed writes. A failed write (a full disk) stops the writing until a retry
// succeeds: the file is cut back to its last complete part, records meanwhile are counted as
// lost, and a "gap" event marks the hole when writing goes on. An xz stream cannot go on after
// lost bytes: its file stays as it was cut back, and the rest of the run is lost.
class Recorder::Writer {
 public:
  explicit Writer(Recorder& recorder) : r_(recorder), last_flush_(steady_now()) {}

  // Runs until finish() asks it to stop; leaves the failure (if any) in the recorder's error_.
  void run() {
    std::deque<Value> batch;
    for (;;) {
      bool stopping;
      std::string reason;
      {
        std::unique_lock lock(r_.mutex_);
        r_.wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return r_.stop_; });
        batch.swap(r_.queue_);
        stopping = r_.stop_;
        reason = r_.end_reason_;
      }
      retry();
      for (const Value& record : batch) write(record);
      batch.clear();
      note_drops();
      flush_when_due();
      if (stopping) return end(reason);
    }
  }

 private:
  enum class State {
    kWriting,  // records go to the file
    kFailed,   // a write failed: records are lost until a retry succeeds
    kGivenUp,  // an xz file cut back after a failure: nothing more can be added to it
  };

  void write(const Value& record) {
    if (state_ != State::kWriting) {
      r_.note_loss_since(record::time_of(record.as_map()));
      return count_lost(1);
    }
    try {
      r_.writer_.write(record);
      r_.written_.fetch_add(1);
      if (since_flush_ == 0) first_unflushed_ = record::time_of(record.as_map());
      ++since_flush_;
      dirty_ = true;
    } catch (const std::exception& e) {
      fail(e);
      count_lost(1);
    }
  }

  void flush() {
    if (!dirty_ || state_ != State::kWriting) return;
    try {
      r_.writer_.flush();
      dirty_ = false;
      since_flush_ = 0;
    } catch (const std::exception& e) {
      fail(e);
    }
  }

  // Plain files reach the kernel after every batch, so a killed process loses at most the
  // line being written; compressed ones end a block every few seconds.
  void flush_when_due() {
    const bool plain = r_.writer_.format() == RecordFormat::kJsonLines ||
                       r_.writer_.format() == RecordFormat::kMsgpack;
    if (!plain && steady_now() - last_flush_ < r_.options_.flush_every) return;
    flush();
    last_flush_ = steady_now();
  }

  void count_lost(int64_t n) {
    lost_ += n;
    r_.lost_.fetch_add(n);
  }

  void fail(const std::exception& e) {
    state_ = State::kFailed;
    failure_ = e.what();
    failed_at_ = steady_now();
    failed_posix_ = now_posix();
    next_retry_ = failed_at_ + r_.options_.retry_every;
    count_lost(since_flush_);  // cut back with the part they were in
    r_.note_loss_since(since_flush_ > 0 ? first_unflushed_ : failed_posix_);
    since_flush_ = 0;
    r_.writing_.store(false);
    spdlog::error("recorder: {}; records are lost until writing works again", e.what());
  }

  // After a failure, tries again every retry_every: cuts the file back to its last complete
  // part and writes the "gap" event, or gives up for good on an xz file that cannot be cut.
  void retry() {
    if (state_ != State::kFailed || steady_now() < next_retry_) return;
    next_retry_ = steady_now() + r_.options_.retry_every;
    if (!r_.writer_.recover()) {
      if (r_.writer_.format() == RecordFormat::kJsonLinesXz ||
          r_.writer_.format() == RecordFormat::kMsgpackXz)
        give_up();
      return;
    }
    if (!write_gap()) return;
    spdlog::warn("recorder: writing to {} again after {:.1f} s; {} records lost", r_.part_,
                 steady_now() - failed_at_, lost_);
    state_ = State::kWriting;
    r_.writing_.store(true);
    lost_ = 0;
  }

  bool write_gap() {
    const Value gap = record::event_record(
        now_posix(), record::kGap,
        {{record::kSince, failed_posix_}, {record::kLost, lost_}, {record::kError, failure_}});
    try {
      r_.writer_.write(gap);
      r_.writer_.flush();
    } catch (const std::exception&) {
      r_.writer_.recover();
      return false;
    }
    r_.written_.fetch_add(1);
    return true;
  }

  void give_up() {
    state_ = State::kGivenUp;
    spdlog::error("recorder: {} ends at its last complete part ({}); the rest of the run is not "
                  "recorded",
                  r_.part_, failure_);
    if (r_.options_.writer_failed) r_.options_.writer_failed(failure_);
  }

  // Records the drops since the last note as a "dropped" event; logs them at most once a
  // minute.
  void note_drops() {
    if (r_.dropped_.load() == drops_written_) return;
    // The first drop since the last note; taken before the total, so a drop in between is
    // counted here and only makes the next note's time earlier.
    const double since = r_.first_drop_.exchange(0.0);
    const int64_t total = r_.dropped_.load();
    Value note = record::event_record(
        now_posix(), record::kDropped,
        {{record::kCount, total - drops_written_}, {record::kTotal, total}});
    if (since > 0.0) note.as_map().set(record::kSince, since);
    write(note);
    drops_written_ = total;
    const double now = steady_now();
    if (now - last_drop_log_ < kDropLogInterval) return;
    spdlog::warn("recorder: {} records dropped so far (the writer falls behind)", total);
    last_drop_log_ = now;
  }

  // The end record after one last try to write again, then the file closed.
  void end(const std::string& reason) {
    if (state_ == State::kFailed) {
      next_retry_ = 0.0;
      retry();
    }
    Value last = record::record_head(now_posix(), record::kEnd);
    last.as_map().set(record::kReason, reason);
    last.as_map().set(record::kRecords, r_.written_.load() + 1);
    last.as_map().set(record::kDropped, r_.dropped_.load());
    write(last);
    flush();
    try {
      r_.writer_.close();
    } catch (const std::exception& e) {
      if (state_ == State::kWriting) fail(e);
    }
    if (state_ != State::kWriting) {
      r_.error_ = failure_ + " (" + std::to_string(lost_) + " records lost)";
      return;
    }
    spdlog::info("recorder: {} records written to {}, {} dropped", r_.written_.load(), r_.path_,
                 r_.dropped_.load());
  }

  // Now as the run counts it: never before the latest pass.
  double now_posix() const { return std::max(posix_now(), r_.last_pass_.load()); }

  Recorder& r_;
  State state_ = State::kWriting;
  double last_flush_;                          // steady seconds of the last flush
  double last_drop_log_ = -kDropLogInterval;   // steady seconds of the last drop warning
  int64_t drops_written_ = 0;                  // drops noted in the file so far
  bool dirty_ = false;                         // written since the last flush
  int64_t since_flush_ = 0;                    // records written since the last flush
  double first_unflushed_ = 0.0;               // POSIX time of the first of them
  int64_t lost_ = 0;                           // records lost since writing last worked
  std::string failure_;                        // the failed write's error
  double failed_at_ = 0.0, failed_posix_ = 0.0, next_retry_ = 0.0;
};

void Recorder::writer_loop() { Writer(*this).run(); }

}  // namespace zeb
