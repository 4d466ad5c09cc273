#include "zebsimulator/app/plant_session.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "zeblib/config/config_error.h"
#include "zeblib/derive/derive.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/schematic.h"
#include "zebsimulator/monitor/state_route.h"
#include "zebsimulator/monitor/web.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb {

namespace {

// A plant file given on the command line must be a regular file: a folder would fail deep in
// the reading with a message that names neither the file nor the option.
void require_plant_file(const char* option, const std::optional<std::string>& path) {
  std::error_code ec;
  if (path && std::filesystem::exists(*path, ec) && !std::filesystem::is_regular_file(*path, ec))
    throw ConfigError(std::string(option) + ": '" + *path + "' is not a regular file", *path);
}

// Asks `web` to stop and waits for its thread.
void stop_listener(Web* web, std::thread& thread) {
  if (web) web->stop();
  if (thread.joinable()) thread.join();
}

}  // namespace

Structure read_plant(const PlantSource& source) {
  require_plant_file("--structure-hjson", source.structure_hjson);
  if (source.structure_hjson) return structure_from_structure_hjson_pre(*source.structure_hjson);
  require_plant_file("--base-ini", source.base_ini);
  require_plant_file("--parameters-ini", source.parameters_ini);
  require_plant_file("--settings-ini", source.settings_ini);
  // A derived plant that a gap in the configuration would stop in its first tick never starts.
  DerivedPlant plant =
      derive_plant(source.base_ini.value_or(""), source.parameters_ini.value_or(""),
                   source.settings_ini.value_or(""));
  check_derived_plant(plant);
  return std::move(plant.structure);
}

PlantSession::PlantSession(SessionOptions options)
    : options_(std::move(options)), threads_(options_.threads ? options_.threads : &own_threads_) {
  web_ = std::make_unique<Web>(objs_, plant_mutex_, options_.monitor_port.value_or(0),
                               options_.monitor_files, options_.monitor_host);
  web_->set_allowed_hosts(options_.monitor_allow_hosts);
  web_->set_command_token(options_.monitor_token);
  health_.cycle = &cycle_stats_;
  health_.web = web_.get();
  health_.threads = threads_;
  health_.objs = &objs_;
  health_.plant_mutex = &plant_mutex_;
  health_.uptime = [started = options_.started] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  health_.forces = [this] { return static_cast<uint64_t>(mem_.forces().size()); };
}

PlantSession::~PlantSession() { stop(); }

void PlantSession::open_link() {
  mem_init(mem_);
  router_ = std::make_unique<AntiRouter>(mem_, options_.io_port);
  if (options_.peer) router_->set_peer_filter(*options_.peer);
  threads_->running("emulator");
  router_->set_failure_report({[this](const std::string& e) { threads_->failed("emulator", e); },
                               [this] { threads_->running("emulator"); }});
  // Pulses are counted from the plant's first written inputs on, not from the empty memory.
  router_->set_counting(false);
  health_.link = router_.get();
}

void PlantSession::build(const PlantSource& source,
                         const std::function<void(const Structure&)>& check) {
  const Structure structure = read_plant(source);
  if (check) check(structure);
  build(structure);
}

void PlantSession::build(const Structure& structure) {
  objs_ = make_objs(structure, class_table());
  if (options_.initial_state) options_.initial_state(objs_, mem_, *router_);
}

void PlantSession::record_to(Recorder& recorder) {
  recorder_ = &recorder;
  recorder.set_link_stats([this] { return router_->stats(); });
  health_.recording = [&recorder] {
    return RecordingFigures{recorder.writing(), recorder.written(),
                            recorder.dropped() + recorder.lost()};
  };
}

void PlantSession::start() {
  router_thread_ = std::thread([this] { router_->run(); });

  // Health and metrics, the I/O view and the schematic, on the monitor.
  web_->add_route("/healthz", [this] { return healthz(health_); });
  web_->add_route("/metrics", [this] { return metrics(health_); });
  // The I/O view of the page: the exchanged signals, their wiring and the controller's names.
  add_io_view(*web_, objs_, plant_mutex_, mem_,
              options_.controller_names ? options_.controller_names() : ControllerNames(),
              [this] { return zeb::link_figures(router_->stats()); },
              [this] { return router_->do_not_send(); });
  add_schematic(*web_, objs_, plant_mutex_);  // the plant as a picture, laid out once
  // The whole plant state, as a file the simulator can start from.
  add_plant_state_route(*web_, objs_, plant_mutex_, mem_,
                        [this] { return router_->stats().counters; });
  if (options_.monitor_port) {
    threads_->running("monitor");
    web_thread_ = std::thread([this] {
      try {
        web_->start();
      } catch (const std::exception& e) {
        spdlog::error("{}: {}", options_.monitor_ended, e.what());
        threads_->failed("monitor", e.what());
      }
    });
  }

  // /healthz and /metrics alone on a listener of their own: the node map it serves is empty and
  // it has no page, so nothing reached through it can change the plant.
  if (options_.metrics_port) {
    metrics_web_ = std::make_unique<Web>(no_nodes_, no_nodes_mutex_, *options_.metrics_port,
                                         std::filesystem::path("/nonexistent/zebsim-no-page"));
    metrics_web_->set_routes_only(true);
    metrics_web_->add_route("/healthz", [this] { return healthz(health_); });
    metrics_web_->add_route("/metrics", [this] { return metrics(health_); });
    metrics_thread_ = std::thread([this] {
      try {
        metrics_web_->start();
      } catch (const std::exception& e) {
        spdlog::error("metrics listener ended: {}", e.what());
      }
    });
  }
}

bool PlantSession::monitor_bound() { return options_.monitor_port && web_->wait_until_bound(); }

bool PlantSession::metrics_bound() { return metrics_web_ && metrics_web_->wait_until_bound(); }

int PlantSession::monitor_port() const { return options_.monitor_port ? web_->port() : 0; }

int PlantSession::metrics_port() const { return metrics_web_ ? metrics_web_->port() : 0; }

void PlantSession::run(const std::atomic<bool>& run_flag, RunOptions options) {
  options.observers.insert(options.observers.begin(), &cycle_stats_);
  if (recorder_) options.observers.push_back(recorder_);
  options.set_do_not_send = [this](const Value& v) { router_->set_do_not_send(v); };
  options.after_pass = [this, after = std::move(options.after_pass)](double t) {
    router_->set_counting(true);
    passes_.fetch_add(1);
    if (after) after(t);
  };
  zeb::run(objs_, plant_mutex_, mem_, run_flag, options);
}

void PlantSession::stop() {
  if (router_) router_->quit();
  if (router_thread_.joinable()) router_thread_.join();
  stop_listener(web_.get(), web_thread_);
  stop_listener(metrics_web_.get(), metrics_thread_);
}

}  // namespace zeb
