/*
 * Gathers figures about the running simulator and answers two requests with them: `healthz` gives
 * a short JSON state with a status code, `metrics` the full figures as text. `CycleStats` is fed
 * after each simulation pass and `ThreadStates` when a thread runs or fails. Both hand out copies,
 * so an answer is built without holding up the threads that feed them. The sources in
 * `HealthSources` are optional: an absent one drops its part of the answer or counts as zero.
 */
#include "zebsimulator/monitor/health.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zeblib/link/antirouter.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/monitor/web.h"

namespace zeb {

namespace {

// The default clock of `CycleStats`. Pass start times must come from the same clock, because
// `after_pass` subtracts them from it.
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Counts the non-null overrides over all nodes. It holds the plant mutex for the whole walk, so
// the caller must not hold that mutex already; without a plant or a mutex the count is 0.
uint64_t active_overrides(const HealthSources& s) {
  if (!s.objs || !s.plant_mutex) return 0;
  std::lock_guard lock(*s.plant_mutex);
  uint64_t n = 0;
  for (const auto& node : *s.objs) {
    for (const auto& [key, value] : node->_overrides) n += value.is_null() ? 0 : 1;
  }
  return n;
}

// CPU seconds (user and system) and resident bytes of this process.
double cpu_seconds() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The second number in statm is the resident size in pages, hence the factor: 2500 pages of 4096
  // bytes are 10240000 bytes.
  return double(resident) * double(::sysconf(_SC_PAGESIZE));
}

// Numbers as the text format writes them: integers without a fraction.
std::string number(double v) {
  // NaN and the infinities are handled first because the JSON library would write them as null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Below 1e15 a whole double converts to int64_t exactly, so 3.0 becomes "3"; 0.25 and very large
  // values go through the JSON writer.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return nlohmann::json(v).dump();
}

// Collects the metrics text piece by piece. `head` must come before the samples of its metric;
// `metric` does both for a metric with a single unlabelled sample. `take` moves the text out, so
// it is called last.
class Exposition {
 public:
  void metric(const std::string& name, const char* type, const char* help, double value) {
    head(name, type, help);
    text_ += name + " " + number(value) + "\n";
  }
  void head(const std::string& name, const char* type, const char* help) {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const std::string& name, double value) { text_ += name + " " + number(value) + "\n"; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

CycleStats::CycleStats(std::function<double()> now)
    : now_(now ? std::move(now) : std::function<double()>(steady_seconds)) {}

// Records one finished pass: `t` is when it started, `dt` the time since the pass before it. The
// duration is the clock now minus `t`, never below 0. The counters are atomics, so another thread
// can call `figures` meanwhile without a lock.
void CycleStats::after_pass(NodeMap&, SignalMemory&, double t, double dt) {
  const double seconds = std::max(now_() - t, 0.0);
  passes_.fetch_add(1, std::memory_order_relaxed);
  // The cycle itself logs passes over the period; here they are only counted.
  if (seconds > kCyclePeriod) overruns_.fetch_add(1, std::memory_order_relaxed);
  // A pass counts only in the first bucket whose bound it fits, which needs ascending bounds. One
  // longer than the last bound lands in no bucket and shows only in `passes_`.
  for (size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  // The sum is kept in whole nanoseconds so that an integer atomic can add it up: 0.25 s adds
  // 250000000. `figures` divides by 1e9 again.
  nanoseconds_.fetch_add(static_cast<uint64_t>(seconds * 1e9), std::memory_order_relaxed);
  // The cycle's first pass comes with the time since start-up, not a period.
  if (!had_pass_) {
    had_pass_ = true;
    return;
  }
  // From the second pass on, `periods_` counts along with `passes_` and stays one behind it: 10
  // passes have 9 periods between them.
  periods_.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < kPeriodBounds.size(); ++i) {
    if (dt <= kPeriodBounds[i]) {
      period_buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  period_nanoseconds_.fetch_add(static_cast<uint64_t>(std::max(dt, 0.0) * 1e9),
                                std::memory_order_relaxed);
}

// Turns the separate bucket counts into running totals, as the histogram's "le" (less or equal)
// samples need: buckets of 3, 2 and 1 become 3, 5 and 6. Each counter is loaded on its own, so a
// pass that ends during the call may be in some figures and not yet in others.
CycleStats::Figures CycleStats::figures() const {
  Figures f;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    f.le[i] = cumulative;
  }
  f.passes = passes_.load(std::memory_order_relaxed);
  f.overruns = overruns_.load(std::memory_order_relaxed);
  f.seconds = double(nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  cumulative = 0;
  for (size_t i = 0; i < kPeriodBounds.size(); ++i) {
    cumulative += period_buckets_[i].load(std::memory_order_relaxed);
    f.period_le[i] = cumulative;
  }
  f.periods = periods_.load(std::memory_order_relaxed);
  f.period_seconds = double(period_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return f;
}

void ThreadStates::running(const std::string& name) {
  const std::lock_guard lock(mutex_);
  // Only the flag is cleared: the last error text and the failure count outlive a restart of the
  // thread. A name not seen before gets its entry here.
  entry(name).failed = false;
}

void ThreadStates::failed(const std::string& name, const std::string& error) {
  const std::lock_guard lock(mutex_);
  Entry& e = entry(name);
  e.failed = true;
  e.error = error;
  // Counts each stop, while `error` keeps just the latest text.
  ++e.failures;
}

std::vector<ThreadStates::Entry> ThreadStates::entries() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can walk it while threads go on reporting.
  return entries_;
}

// Finds the entry by name or appends a new one. The caller must hold `mutex_` and be done with the
// reference before releasing it, as a later append may move the entries.
ThreadStates::Entry& ThreadStates::entry(const std::string& name) {
  for (Entry& e : entries_) {
    if (e.name == name) return e;
  }
  Entry fresh;
  fresh.name = name;
  entries_.push_back(std::move(fresh));
  return entries_.back();
}

// Answers 200 once at least one pass was made and no thread is marked failed, else 503. Without a
// cycle source the pass count stays 0, so the answer is 503 with "starting", or "failed" if a
// thread failed.
WebAnswer healthz(const HealthSources& s) {
  const uint64_t passes = s.cycle ? s.cycle->figures().passes : 0;
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  if (s.threads) {
    for (const ThreadStates::Entry& e : s.threads->entries()) {
      if (e.failed) failed.push_back({{"thread", e.name}, {"error", e.error}});
    }
  }
  nlohmann::ordered_json j;
  // Replies switched off on purpose are no failure: a probe must not restart a plant an
  // operator silenced, but it can tell.
  const bool replies_off = s.link && s.link->do_not_send();
  // The first match wins: a failed thread is reported even before the first pass, and switched-off
  // replies show only when nothing else is the matter. "replies_off" still goes out with 200.
  j["status"] = !failed.empty() ? "failed"
                : passes == 0   ? "starting"
                : replies_off   ? "replies_off"
                                : "ok";
  if (!failed.empty()) j["failed_threads"] = failed;
  // Rounded to milliseconds: 12.34567 becomes 12.346.
  j["uptime_s"] = s.uptime ? std::round(s.uptime() * 1000) / 1000 : 0.0;
  j["passes"] = passes;
  j["pid"] = static_cast<int64_t>(::getpid());  // tells a starter script its own simulator
  // The link part appears only after the first pass, so a reader must expect it to be absent
  // during start-up.
  if (s.link && passes > 0) {
    const LinkFigures l = s.link->stats();
    j["link"] = {{"peer", l.peer},
                 {"seconds_since_packet", std::round(l.seconds_since_packet * 1000) / 1000},
                 {"packets_received", l.packets_received},
                 {"replies_sent", l.replies_sent}};
  }
  if (s.recording) {
    // A full disk shows here while the plant runs on: the records lost so far and whether
    // writing works again.
    const RecordingFigures r = s.recording();
    j["recording"] = {{"state", r.writing ? "writing" : "failing"},
                      {"records", r.written},
                      {"dropped", r.dropped}};
  }
  // An error text may carry any bytes: json_answer replaces them rather than failing.
  return json_answer(j, passes > 0 && failed.empty() ? 200 : 503);
}

namespace {

// The simulation passes: how long each took, and the time from one start to the next.
void expose_cycle(Exposition& x, const CycleStats::Figures& f) {
  const std::string h = "zebsim_pass_duration_seconds";
  x.head(h, "histogram", "Time one simulation pass took (ticks and merge).");
  for (size_t i = 0; i < CycleStats::kBounds.size(); ++i) {
    x.sample(h + "_bucket{le=\"" + number(CycleStats::kBounds[i]) + "\"}", double(f.le[i]));
  }
  // The "+Inf" bucket takes the pass count itself, not the last running total, since passes over
  // the largest bound are in no bucket. It therefore equals `_count`, as a histogram requires.
  x.sample(h + "_bucket{le=\"+Inf\"}", double(f.passes));
  x.sample(h + "_sum", f.seconds);
  x.sample(h + "_count", double(f.passes));
  x.metric("zebsim_passes_total", "counter", "Simulation passes made.", double(f.passes));
  x.metric("zebsim_cycle_overruns_total", "counter",
           "Passes that took longer than the 10 ms cycle period.", double(f.overruns));
  const std::string p = "zebsim_cycle_period_seconds";
  x.head(p, "histogram", "Time from the start of one simulation pass to the start of the next.");
  for (size_t i = 0; i < CycleStats::kPeriodBounds.size(); ++i) {
    x.sample(p + "_bucket{le=\"" + number(CycleStats::kPeriodBounds[i]) + "\"}",
             double(f.period_le[i]));
  }
  // Uses the count of periods, not of passes, because the first pass has no period.
  x.sample(p + "_bucket{le=\"+Inf\"}", double(f.periods));
  x.sample(p + "_sum", f.period_seconds);
  x.sample(p + "_count", double(f.periods));
}

// The I/O link: the controller's packets, the replies, what was refused, the pulse counters.
void expose_link(Exposition& x, const LinkFigures& l) {
  x.metric("zebsim_link_packets_received_total", "counter",
           "Well-formed packets received from the controller.", double(l.packets_received));
  x.metric("zebsim_link_replies_sent_total", "counter",
           "Replies sent to the controller, repeats included.", double(l.replies_sent));
  x.metric("zebsim_link_repeats_sent_total", "counter",
           "Replies sent every 20 ms while the controller was silent.", double(l.repeats_sent));
  x.metric("zebsim_link_sequence_errors_total", "counter",
           "Packets whose sequence number did not follow the previous one.",
           double(l.sequence_errors));
  x.metric("zebsim_link_rejected_packets_total", "counter",
           "Packets refused for their header, tail or checksum.", double(l.rejected));
  x.metric("zebsim_link_wrong_length_datagrams_total", "counter",
           "Datagrams whose length is not a whole number of packets.", double(l.wrong_length));
  x.metric("zebsim_link_dropped_datagrams_total", "counter",
           "Datagrams from other senders dropped unanswered (unanswerable source, not the "
           "controller the link answers, or a new sender's datagram not of whole well-formed "
           "packets).",
           double(l.dropped_datagrams));
  x.metric("zebsim_link_peer_changes_total", "counter",
           "Times a sender became the peer that replies go to.", double(l.peer_changes));
  x.metric("zebsim_link_send_errors_total", "counter",
           "Replies the socket failed to send (logged; the peer is then forgotten).",
           double(l.send_errors));
  x.metric("zebsim_link_seconds_since_packet", "gauge",
           "Seconds since the controller's last datagram; -1 before the first.",
           l.seconds_since_packet);
  const std::string pulses = "zebsim_link_pulse_counter";
  x.head(pulses, "gauge", "The pulse counters as the last reply carried them (16 bit, wrapping).");
  // One sample for each counter, told apart by its position in the "index" label.
  for (size_t i = 0; i < l.counters.size(); ++i)
    x.sample(pulses + "{index=\"" + std::to_string(i) + "\"}", double(l.counters[i]));
}

void expose_recording(Exposition& x, const RecordingFigures& r) {
  x.metric("zebsim_recorder_records_total", "counter", "Records written to the recording.",
           double(r.written));
  x.metric("zebsim_recorder_dropped_records_total", "counter",
           "Records the recording lost: its queue was full, or a write failed (a full disk).",
           double(r.dropped));
  x.metric("zebsim_recorder_writing", "gauge",
           "1 while the recording is written, 0 from a failed write until writing works again.",
           r.writing ? 1.0 : 0.0);
}

// Each thread: whether it runs, and how often it stopped on an error. Nothing without threads.
void expose_threads(Exposition& x, const std::vector<ThreadStates::Entry>& threads) {
  if (threads.empty()) return;
  x.head("zebsim_thread_up", "gauge", "1 while the thread runs, 0 after it stopped on an error.");
  for (const auto& e : threads) {
    x.sample("zebsim_thread_up{thread=\"" + e.name + "\"}", e.failed ? 0 : 1);
  }
  x.head("zebsim_thread_failures_total", "counter", "Errors a thread stopped on.");
  // A second loop over the same threads, because the text format wants all samples of one metric
  // together under their head.
  for (const auto& e : threads) {
    x.sample("zebsim_thread_failures_total{thread=\"" + e.name + "\"}", double(e.failures));
  }
}

}  // namespace

// Writes each group of metrics whose source is present. The sources are read one after another, so
// the figures do not all belong to the same instant.
WebAnswer metrics(const HealthSources& s) {
  Exposition x;
  if (s.cycle) expose_cycle(x, s.cycle->figures());
  if (s.link) expose_link(x, s.link->stats());
  if (s.recording) expose_recording(x, s.recording());
  if (s.threads) expose_threads(x, s.threads->entries());
  if (s.web) {
    x.metric("zebsim_monitor_stream_clients", "gauge", "Open monitor streams.",
             double(s.web->stream_count()));
  }
  // Written even without a plant, as 0. Counting takes the plant mutex, so this request can wait
  // for whoever holds it.
  x.metric("zebsim_overrides_active", "gauge", "Node overrides set (not null) right now.",
           double(active_overrides(s)));
  // Without a source for forces the gauge reads 0 rather than being left out.
  x.metric("zebsim_forces_active", "gauge", "Signals forced right now.",
           s.forces ? double(s.forces()) : 0.0);
  if (s.uptime) {
    x.metric("zebsim_uptime_seconds", "gauge", "Seconds since start-up.", s.uptime());
  }
  x.metric("process_cpu_seconds_total", "counter", "User and system CPU time of the process.",
           cpu_seconds());
  x.metric("process_resident_memory_bytes", "gauge", "Resident memory of the process.",
           resident_bytes());
  return {200, x.take(), "text/plain; version=0.0.4; charset=utf-8"};
}

}  // namespace zeb
