// One running plant and everything that runs it: the registry and the plant mutex that guards
// it, the signal memory, the I/O unit emulator and its thread, the cycle with its pass observers,
// the monitor with all its routes, and the link figures. The simulator runs one session; plant-test
// runs one per scenario. Nothing of a plant lives outside its session, so several sessions can
// run in one process, each on its own ports.
//
// A session goes through its life in order, all on the thread that owns it:
//   open_link()   the signal memory and the emulator bound to its UDP port; pulse counting off
//   build(...)    the plant read, checked and built, then its initial state applied
//   record_to()   optionally, the recorder that observes the passes
//   start()       the emulator's thread, the monitor (and the metrics listener) when asked
//   run()         the cycle until its flag drops; pulse counting comes on after the first pass
//   stop()        the emulator stopped and joined first, then the monitor and the listener
// The destructor stops what is still running, whatever way the owner's scope ends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zeblib/config/structure.h"
#include "zeblib/link/antirouter.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/monitor/health.h"
#include "zebsimulator/monitor/io_view.h"

namespace zeb {

class Recorder;
class Web;

// Where the plant comes from: a structure document, or the controller's three INI files.
struct PlantSource {
  std::optional<std::string> structure_hjson;
  std::optional<std::string> base_ini, parameters_ini, settings_ini;
};

// Reads the plant's structure, or derives it from the INI files and checks that the derived
// plant has what its first pass needs. A file named on the command line must be a regular file
// (ConfigError naming the option and the path otherwise: a folder would fail deep in the reading
// with a message that names neither); otherwise throws what the readers throw.
Structure read_plant(const PlantSource& source);

struct SessionOptions {
  int io_port = 0;                  // UDP port of the emulator; 0 picks a free one
  std::optional<PeerFilter> peer;   // answer only this controller
  std::optional<int> monitor_port;  // serve the monitor on it (0: a free port); none: no monitor
  std::string monitor_host = "::";  // where the monitor listens
  std::filesystem::path monitor_files;  // folder holding the monitor's templates/ and static/
  std::vector<std::string> monitor_allow_hosts;  // host names served besides the machine's own
  std::string monitor_token;  // every command must carry it; empty: none
  std::optional<int> metrics_port;  // also /healthz and /metrics alone, read-only, on all addresses
  // The controller's names of the signals for the I/O view, read when the monitor starts (may be
  // empty).
  std::function<ControllerNames()> controller_names;
  // Where the threads report how they stand, when the owner keeps them (its recorder reports
  // there before the session exists); the session's own when null. Must outlive the session.
  ThreadStates* threads = nullptr;
  // The first words of the line logged when the monitor's thread ends on an error.
  std::string monitor_ended = "monitor thread ended";
  // Zero of /healthz's and /metrics' uptime.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Applied once the plant is read, checked and built, before the emulator's thread and the cycle
  // start (nothing else touches the plant yet): the place where a saved plant state goes over
  // the plant as read, the link's pulse counters going on from the state's. An exception from
  // it stops the build.
  std::function<void(NodeMap& objs, SignalMemory& mem, AntiRouter& link)> initial_state;
};

class PlantSession {
 public:
  explicit PlantSession(SessionOptions options);
  ~PlantSession();  // stop()
  PlantSession(const PlantSession&) = delete;
  PlantSession& operator=(const PlantSession&) = delete;

  // Initialises the signal memory and binds the emulator to its port (SocketError naming the port
  // when it cannot be bound), with pulse counting held off: the plant's first written inputs are
  // levels, not pulses.
  void open_link();

  // Builds the plant from `source` (see read_plant); `check` (may be empty) sees the structure
  // before any node is made and throws to stop the build.
  void build(const PlantSource& source,
             const std::function<void(const Structure&)>& check = nullptr);
  // Builds the plant from a structure already read and checked.
  void build(const Structure& structure);

  // The recorder observes every pass (after the owner's observers) and takes the link figures;
  // /healthz and /metrics report it. Borrowed: it must outlive the session. Before start().
  void record_to(Recorder& recorder);

  // Starts the emulator's thread, and the monitor's and the metrics listener's when asked.
  void start();

  // Whether the monitor listens (waits until it has bound its port or failed); false without one.
  bool monitor_bound();
  // Whether the metrics listener listens (waits the same way); false without one.
  bool metrics_bound();

  // Runs the cycle until `run_flag` drops. The session's own observers (the cycle figures) come
  // first, then `options.observers`, then the recorder; the emulator takes the "do_not_send"
  // override, and pulse counting comes on after the first pass. Exceptions from a pass propagate.
  void run(const std::atomic<bool>& run_flag, RunOptions options = {});

  // Stops the emulator and joins its thread, then the monitor and the metrics listener; later
  // calls do nothing. The plant itself stays readable until the session goes.
  void stop();

  // Runs `f` with the plant mutex held: how the owner's thread reaches nodes while the monitor
  // or the cycle may be running.
  template <typename F>
  decltype(auto) with_plant(F&& f) {
    std::lock_guard lock(plant_mutex_);
    return f(objs_, mem_);
  }

  NodeMap& objs() { return objs_; }
  std::mutex& plant_mutex() { return plant_mutex_; }
  SignalMemory& memory() { return mem_; }
  AntiRouter& router() { return *router_; }  // after open_link()
  ThreadStates& threads() { return *threads_; }
  // The link's figures now (any thread; after open_link()).
  LinkFigures link_figures() const { return router_->stats(); }
  // Passes made by run() so far (0 until the first ends).
  uint64_t passes() const { return passes_.load(); }
  int io_port() const { return router_ ? router_->bound_port() : 0; }
  int monitor_port() const;  // the port bound; 0 before binding or without a monitor
  int metrics_port() const;  // the same for the metrics listener

 private:
  SessionOptions options_;
  std::mutex plant_mutex_;  // guards objs_ and every node in it
  NodeMap objs_;
  SignalMemory mem_;
  ThreadStates own_threads_;  // outlive every thread that reports into them
  ThreadStates* threads_;
  CycleStats cycle_stats_;
  HealthSources health_;
  Recorder* recorder_ = nullptr;
  std::atomic<uint64_t> passes_{0};
  std::unique_ptr<AntiRouter> router_;
  std::thread router_thread_;
  std::unique_ptr<Web> web_;
  std::thread web_thread_;
  // The metrics listener serves an empty node map of its own, so nothing reached through it can
  // change the plant.
  NodeMap no_nodes_;
  std::mutex no_nodes_mutex_;
  std::unique_ptr<Web> metrics_web_;
  std::thread metrics_thread_;
};

}  // namespace zeb
