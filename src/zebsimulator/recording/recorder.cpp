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

double Recorder::posix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

}  // namespace zeb
