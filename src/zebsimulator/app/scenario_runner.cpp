#include "zebsimulator/app/scenario_runner.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "zeblib/process/log.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/recording/recorder.h"
#include "zebsimulator/scenario/controller_process.h"
#include "zebsimulator/scenario/engine.h"

namespace zeb {

namespace {

// Ends the run once the interrupt flag is up; looks on after the engine.
class InterruptWatch : public PassObserver {
 public:
  InterruptWatch(const std::atomic<bool>& interrupted, ScenarioEngine& engine)
      : interrupted_(interrupted), engine_(engine) {}
  void after_pass(NodeMap&, SignalMemory&, double, double) override {
    if (interrupted_.load()) engine_.fail("interrupted");
  }

 private:
  const std::atomic<bool>& interrupted_;
  ScenarioEngine& engine_;
};

// A file name made of the scenario's name: letters, digits, '-' and '_' only.
std::string output_name(const std::string& name) {
  std::string out;
  for (char c : name)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return out.empty() ? "scenario" : out;
}

// Output kept for the report: its first and its last part.
constexpr size_t kOutputHead = 16 * 1024;
constexpr size_t kOutputTail = 48 * 1024;

}  // namespace

void name_outputs(std::vector<Scenario>& scenarios) {
  std::map<std::string, int> uses;
  for (const Scenario& s : scenarios) ++uses[output_name(s.name)];
  for (Scenario& s : scenarios) {
    s.output_stem = output_name(s.name);
    if (uses[s.output_stem] < 2) continue;
    uint32_t hash = 2166136261u;  // FNV-1a of the name as written
    for (char c : s.name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%08x", hash);
    s.output_stem += suffix;
  }
}

std::string writable_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec.message();
  const std::filesystem::path probe = dir / ".plant-test-probe";
  if (!std::ofstream(probe)) return "a file cannot be created there";
  std::filesystem::remove(probe, ec);
  return "";
}

std::optional<std::string> starting_state(const Scenario& scenario,
                                          const RunnerSettings& settings) {
  if (!scenario.initial_state.empty()) return scenario.initial_state;
  return settings.initial_state;
}

namespace {

// One scenario's run, in the order its steps go: the plant session opened and built, the
// recording and the controller started, the engine run over the cycle, then the controller
// stopped, the recording finished and the result gathered. The members are declared so that
// whatever way the run ends, the controller goes first, then the session's threads, then the
// recorder they report into.
class ScenarioRun {
 public:
  ScenarioRun(Scenario& scenario, const RunnerSettings& settings,
              const std::atomic<bool>& interrupted,
              const std::function<void(const std::string&)>& print)
      : scenario_(scenario),
        settings_(settings),
        interrupted_(interrupted),
        print_(print),
        stem_(scenario.output_stem.empty() ? output_name(scenario.name) : scenario.output_stem),
        wall_start_(std::chrono::steady_clock::now()),
        session_(session_options()) {
    result_.name = scenario.name;
    result_.file = scenario.file;
  }

  ScenarioResult run(const Structure& structure);

 private:
  SessionOptions session_options() const;
  // The link bound and the plant built; false (with the failure in the result) when not.
  bool open_plant(const Structure& structure);
  void start_recording();
  void start_controller();
  ScenarioEngine::Hooks engine_hooks();
  // Runs the cycle with the engine looking on until the scenario ends.
  void run_engine(ScenarioEngine& engine);
  void finish_recording(const ScenarioOutcome& outcome);
  ScenarioResult result_of(const ScenarioEngine& engine);
  // A failure before the plant runs: the result with its one line.
  ScenarioResult failed_early(const std::string& message);
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  }

  Scenario& scenario_;
  const RunnerSettings& settings_;
  const std::atomic<bool>& interrupted_;
  const std::function<void(const std::string&)>& print_;
  const std::string stem_;
  const std::chrono::steady_clock::time_point wall_start_;
  ScenarioResult result_;
  // The recording (made before the session, so that it goes after the session's threads that
  // report it) notes forces, overrides and the link by itself; every console line of the
  // scenario becomes an event beside them, so each fault stands next to the step that made it.
  std::unique_ptr<Recorder> recorder_;
  std::string record_error_;
  PlantSession session_;
  ControllerProcess controller_;
  std::filesystem::path output_file_;
  std::string start_error_;
  bool controller_started_ = false;
  std::atomic<bool> running_{true};  // drops when the scenario has ended
  // Wall seconds from the start to the verdict; set by the simulation thread when it is known.
  std::atomic<double> verdict_seconds_{-1};
};

SessionOptions ScenarioRun::session_options() const {
  SessionOptions options;
  options.io_port = settings_.port;
  options.monitor_port = settings_.monitor_port;
  options.monitor_files = settings_.monitor_files;
  options.monitor_ended = "monitor ended";
  if (auto state = starting_state(scenario_, settings_))
    options.initial_state = [path = *state](NodeMap& objs, SignalMemory& mem, AntiRouter& link) {
      apply_plant_state_file(objs, mem, &link, path);
    };
  return options;
}

ScenarioResult ScenarioRun::failed_early(const std::string& message) {
  result_.message = message;
  result_.lines.push_back("    0.00 s  FAILED: " + result_.message);
  print_(result_.lines.back());
  result_.seconds = elapsed();
  return result_;
}

bool ScenarioRun::open_plant(const Structure& structure) {
  // A port that cannot be bound fails this scenario with the reason; the run goes on.
  try {
    session_.open_link();
  } catch (const std::exception& e) {
    const std::string message = "cannot serve the I/O link on UDP port " +
                                std::to_string(settings_.port) + ": " + e.what();
    spdlog::error("scenario {}: {}", scenario_.name, message);
    failed_early(message);
    return false;
  }
  // The state was checked before the run began; a file changed since fails this scenario alone.
  try {
    session_.build(structure);
  } catch (const std::exception& e) {
    failed_early(e.what());
    return false;
  }
  spdlog::info("scenario {}: I/O unit emulator on UDP port {}", scenario_.name,
               session_.io_port());
  return true;
}

void ScenarioRun::start_recording() {
  if (!settings_.record_dir) return;
  const std::string path = (*settings_.record_dir / (stem_ + ".jsonl.xz")).string();
  try {
    recorder_ = std::make_unique<Recorder>(path);
    session_.record_to(*recorder_);
  } catch (const std::exception& e) {
    record_error_ = "cannot record to " + path + ": " + e.what();
  }
}

void ScenarioRun::start_controller() {
  if (!settings_.controller) return;
  output_file_ = settings_.output_dir / (stem_ + ".controller.log");
  controller_started_ = controller_.start(*settings_.controller, output_file_.string(),
                                          session_.io_port(), start_error_);
}

ScenarioEngine::Hooks ScenarioRun::engine_hooks() {
  ScenarioEngine::Hooks hooks;
  hooks.set_link_fault = [this](LinkFault f) { session_.router().set_link_fault(f); };
  if (controller_started_) {
    hooks.controller_status = [this] { return controller_.status(); };
    // Shown on the console: made printable.
    hooks.controller_tail = [this] { return printable_text(last_lines(output_file_, 10)); };
  }
  hooks.report = [this](const std::string& line) {
    spdlog::info("{}", line);
    print_(line);
    if (recorder_) recorder_->add_event(record::kScenario, {{record::kLine, line}});
  };
  hooks.finished = [this] {
    verdict_seconds_.store(elapsed());
    running_.store(false);
  };
  return hooks;
}

void ScenarioRun::run_engine(ScenarioEngine& engine) {
  InterruptWatch interrupt_watch(interrupted_, engine);
  RunOptions options;
  options.observers = {&engine, &interrupt_watch};
  options.interrupted = &interrupted_;
  if (engine.done()) return;
  try {
    session_.run(running_, options);
  } catch (const std::exception& e) {
    log_exception(spdlog::level::err, "unexpected exception", e);
    std::lock_guard lock(session_.plant_mutex());
    engine.fail(std::string("unexpected exception: ") + e.what());
  }
}
void ScenarioRun::finish_recording(const ScenarioOutcome& outcome) {
  if (!recorder_) return;
  try {
    recorder_->finish(outcome.passed ? "passed" : "failed");
  } catch (const std::exception& e) {
    spdlog::error("recording of {} is incomplete: {}", scenario_.name, e.what());
  }
}

ScenarioResult ScenarioRun::result_of(const ScenarioEngine& engine) {
  const ScenarioOutcome& outcome = engine.outcome();
  result_.passed = outcome.passed;
  result_.message = outcome.message;
  result_.line = outcome.line;
  result_.lines = engine.lines();
  result_.warnings = outcome.warnings;
  if (settings_.controller) {
    result_.controller_output = output_excerpt(output_file_, kOutputHead, kOutputTail);
    if (!start_error_.empty()) result_.lines.push_back(start_error_);
  }
  return result_;
}

ScenarioResult ScenarioRun::run(const Structure& structure) {
  print_("scenario " + scenario_.name + " (" + scenario_.file + ")");
  spdlog::info("scenario {} ({}) starting", scenario_.name, scenario_.file);
  if (!open_plant(structure)) return result_;
  start_recording();
  session_.start();
  start_controller();
  ScenarioEngine engine(scenario_, session_.objs(), session_.memory(), engine_hooks());
  if (settings_.controller && !controller_started_) {
    std::lock_guard lock(session_.plant_mutex());
    engine.fail(start_error_);
  }
  if (!record_error_.empty()) {
    std::lock_guard lock(session_.plant_mutex());
    engine.fail(record_error_);
  }
  run_engine(engine);
  // What follows the verdict is the teardown: the scenario's time ends with its verdict.
  const double verdict = verdict_seconds_.load() >= 0 ? verdict_seconds_.load() : elapsed();
  controller_.stop();
  finish_recording(engine.outcome());
  ScenarioResult result = result_of(engine);
  result.seconds = verdict;
  result.teardown_seconds = elapsed() - verdict;
  spdlog::info("scenario {} {}", scenario_.name, result.passed ? "passed" : "failed");
  return result;
}

}  // namespace

ScenarioResult run_scenario(Scenario& scenario, const Structure& structure,
                            const RunnerSettings& settings, const std::atomic<bool>& interrupted,
                            const std::function<void(const std::string&)>& print) {
  ScenarioRun run(scenario, settings, interrupted, print);
  return run.run(structure);
}

}  // namespace zeb
