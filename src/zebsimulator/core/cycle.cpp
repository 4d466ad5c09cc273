#include "zebsimulator/core/cycle.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {

double SteadyClock::now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::sleep_until(double t) {
  using namespace std::chrono;
  std::this_thread::sleep_until(
      steady_clock::time_point(duration_cast<steady_clock::duration>(duration<double>(t))));
}

namespace {

// One merged signal of the pass being built.
struct Merged {
  size_t slot = 0;           // position in the pass's output list
  size_t last_node = 0;      // the node that last reported it (+1; 0 = none yet)
  bool holds_false = false;  // a shared signal that has met its first false value
  uint64_t pass = 0;         // the pass the entry belongs to; older ones are free
};

// Where a pass finds the signals merged so far, kept from pass to pass so that a pass of a
// plant whose signals are known allocates nothing for it: the fixed names by their place in
// the memory, others by name.
class MergeIndex {
 public:
  // Starts a pass: every entry of the previous ones is free again.
  void next_pass() { ++pass_; }
  // The entry of `name` in this pass; `fresh` when the pass had not met it yet; `fixed` the
  // name's place among the memory's fixed names (-1 for others).
  Merged& find(const std::string& name, bool& fresh, int& fixed) {
    const int i = SignalMemory::fixed_index(name);
    fixed = i;
    Merged& m = i >= 0 ? fixed_[static_cast<size_t>(i)] : other_[name];
    fresh = m.pass != pass_;
    if (fresh) m = Merged{0, 0, false, pass_};
    return m;
  }

 private:
  std::vector<Merged> fixed_ = std::vector<Merged>(4 * SignalMemory::kIndexes);
  std::unordered_map<std::string, Merged> other_;
  uint64_t pass_ = 0;
};

// The failure of a tick, re-raised with the node's name in front unless it already has it.
[[noreturn]] void rethrow_for(const Node& node) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (what.rfind(node.name + ":", 0) == 0 || what.rfind(node.name + " ", 0) == 0) throw;
    throw Error(node.name + ": " + what);
  }
}

// The registry's node keyed "simulator", which every pass needs twice (the merge asks it for
// shared signals, the cycle for the operator's do_not_send): found by name again only when
// the registry changes, as its version tells.
struct SimulatorNode {
  bool known = false;
  uint64_t version = 0;
  Node* node = nullptr;                   // nullptr when the plant has no such node
  const Simulator* simulator = nullptr;  // the node, when it is the pseudo-node
};

const SimulatorNode& simulator_node(const NodeMap& objs) {
  thread_local SimulatorNode found;
  if (!found.known || found.version != objs.version()) {
    found.node = objs.find("simulator");
    found.simulator = dynamic_cast<const Simulator*>(found.node);
    found.version = objs.version();
    found.known = true;
  }
  return found;
}

}  // namespace

void tick_all(NodeMap& objs, double t, double dt, SignalMemory& mem) {
  const Simulator* sim = simulator_node(objs).simulator;
  SignalList merged;
  thread_local size_t last_size = 0;  // the previous pass's list, a good guess for this one
  merged.reserve(last_size);
  // Each merged signal's place among the memory's fixed names, found while merging, so that
  // the memory does not parse the names again.
  thread_local std::vector<int> fixed;
  fixed.clear();
  thread_local MergeIndex index;
  index.next_pass();
  size_t node_no = 0;
  for (const auto& node : objs) {
    ++node_no;
    SignalList out;
    try {
      out = node->tick(objs, t, dt, mem);
    } catch (...) {
      rethrow_for(*node);
    }
    node->note_signals_driven(out.size());
    // Later entries of one node win, so walk its list backwards and skip names it already gave.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      bool fresh = false;
      int place = -1;
      Merged& m = index.find(it->first, fresh, place);
      if (fresh) {
        m.slot = merged.size();
        merged.emplace_back(it->first, Value());
        fixed.push_back(place);
      }
      if (m.last_node == node_no) continue;
      m.last_node = node_no;
      Value& slot = merged[m.slot].second;
      if (sim && sim->has_shared() && sim->is_shared(it->first)) {
        if (m.holds_false) continue;
        m.holds_false = !it->second.truthy();
      }
      slot = std::move(it->second);
    }
  }
  last_size = merged.size();
  mem.write_batch(merged, fixed);
}

namespace {
constexpr double kOverrunPause = 0.001;

// Passes longer than the period, told in the log at most once per kOverrunLogPeriod: a plant
// that overruns every pass leaves one line every ten seconds, not a hundred a second.
class OverrunLog {
 public:
  // Notes a pass that started at `start` and ended at `end`.
  void note(double start, double end) {
    const double took = end - start;
    if (took <= kCyclePeriod) return;
    ++total_;
    ++unlogged_;
    if (took > longest_) longest_ = took;
    if (logged_once_ && end - last_line_ < kOverrunLogPeriod) return;
    if (!logged_once_) {
      spdlog::warn("cycle: a pass took {:.1f} ms, over the {:.0f} ms period", took * 1e3,
                   kCyclePeriod * 1e3);
    } else {
      spdlog::warn(
          "cycle: {} passes over the {:.0f} ms period in the last {:.0f} s (the longest {:.1f} "
          "ms, the last {:.1f} ms; {} since start)",
          unlogged_, kCyclePeriod * 1e3, end - last_line_, longest_ * 1e3, took * 1e3, total_);
    }
    logged_once_ = true;
    last_line_ = end;
    unlogged_ = 0;
    longest_ = 0;
  }

 private:
  static constexpr double kOverrunLogPeriod = 10.0;
  bool logged_once_ = false;
  double last_line_ = 0;
  uint64_t total_ = 0, unlogged_ = 0;
  double longest_ = 0;
};
}  // namespace

void run(NodeMap& objs, std::mutex& plant_mutex, SignalMemory& mem,
         const std::atomic<bool>& run_flag, const RunOptions& options) {
  SteadyClock steady;
  Clock& clock = options.clock ? *options.clock : steady;
  spdlog::debug("simulator run");
  double last = clock.now();
  // Passes keep a fixed schedule of deadlines one period apart: a pass that starts late does not
  // push the later ones back, so the beat stays at the period while dt is the time really gone.
  double deadline = last + kCyclePeriod;
  OverrunLog overruns;
  while (run_flag.load()) {
    double t = clock.now();
    if (t < deadline) {
      // Sleep toward the deadline instead of polling; a stop request is seen within a period.
      clock.sleep_until(deadline);
      continue;
    }
    // More than a whole period behind (a stall): start a new schedule rather than racing through
    // the missed passes.
    if (t - deadline >= kCyclePeriod) deadline = t;
    deadline += kCyclePeriod;
    double dt = t - last;
    {
      std::lock_guard lock(plant_mutex);
      tick_all(objs, t, dt, mem);
      if (Node* sim = simulator_node(objs).node) {
        Value v = sim->_get("do_not_send"_key);
        if (!v.is_null()) {
          if (options.set_do_not_send) options.set_do_not_send(v);
          sim->set_override("do_not_send", Value());
        }
      }
      for (PassObserver* observer : options.observers) observer->after_pass(objs, mem, t, dt);
    }
    if (options.after_pass) options.after_pass(t);
    last = t;
    // A plant whose passes take longer than the period would take the plant mutex again the
    // moment it let it go, and the monitor would wait seconds for it: a pass that ends past the
    // next deadline leaves the mutex free a moment first.
    const double end = clock.now();
    overruns.note(t, end);
    if (end >= deadline) clock.sleep_until(end + kOverrunPause);
  }
  if (!(options.interrupted && options.interrupted->load())) spdlog::info("exited main loop");
}

}  // namespace zeb
