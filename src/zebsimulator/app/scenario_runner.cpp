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

ScenarioResult run_scenario(Scenario& scenario, const Structure& structure,
                            const RunnerSettings& settings, const std::atomic<bool>& interrupted,
                            const std::function<void(const std::string&)>& print) {
  const std::string stem =
      scenario.output_stem.empty() ? output_name(scenario.name) : scenario.output_stem;
  ScenarioResult result;
  result.name = scenario.name;
  result.file = scenario.file;
  const auto wall_start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  };
  print("scenario " + scenario.name + " (" + scenario.file + ")");
  spdlog::info("scenario {} ({}) starting", scenario.name, scenario.file);

  // The recording (made before the session, so that it goes after the session's threads that
  // report it) notes forces, overrides and the link by itself; every console line of the
  // scenario becomes an event beside them, so each fault stands next to the step that made it.
  std::unique_ptr<Recorder> recorder;
  SessionOptions session_options;
  session_options.io_port = settings.port;
  session_options.monitor_port = settings.monitor_port;
  session_options.monitor_files = settings.monitor_files;
  session_options.monitor_ended = "monitor ended";
  if (auto state = starting_state(scenario, settings))
    session_options.initial_state = [path = *state](NodeMap& objs, SignalMemory& mem,
                                                    AntiRouter& link) {
      apply_plant_state_file(objs, mem, &link, path);
    };
  // Whatever way this function ends, the session's threads end before what they use goes away.
  PlantSession session(std::move(session_options));
  // A port that cannot be bound fails this scenario with the reason; the run goes on.
  try {
    session.open_link();
  } catch (const std::exception& e) {
    result.message =
        "cannot serve the I/O link on UDP port " + std::to_string(settings.port) + ": " + e.what();
    result.lines.push_back("    0.00 s  FAILED: " + result.message);
    print(result.lines.back());
    spdlog::error("scenario {}: {}", scenario.name, result.message);
    result.seconds = elapsed();
    return result;
  }
  // The state was checked before the run began; a file changed since fails this scenario alone.
  try {
    session.build(structure);
  } catch (const std::exception& e) {
    result.message = e.what();
    result.lines.push_back("    0.00 s  FAILED: " + result.message);
    print(result.lines.back());
    result.seconds = elapsed();
    return result;
  }
  NodeMap& objs = session.objs();
  spdlog::info("scenario {}: I/O unit emulator on UDP port {}", scenario.name, session.io_port());

  std::string record_error;
  if (settings.record_dir) {
    const std::string path = (*settings.record_dir / (stem + ".jsonl.xz")).string();
    try {
      recorder = std::make_unique<Recorder>(path);
      session.record_to(*recorder);
    } catch (const std::exception& e) {
      record_error = "cannot record to " + path + ": " + e.what();
    }
  }
  session.start();

  ControllerProcess controller;
  std::filesystem::path output_file;
  std::string start_error;
  bool controller_started = false;
  if (settings.controller) {
    output_file = settings.output_dir / (stem + ".controller.log");
    controller_started = controller.start(*settings.controller, output_file.string(),
                                          session.io_port(), start_error);
  }

  std::atomic<bool> run_flag{true};
  ScenarioEngine::Hooks hooks;
  hooks.set_link_fault = [&session](LinkFault f) { session.router().set_link_fault(f); };
  if (controller_started) {
    hooks.controller_status = [&controller] { return controller.status(); };
    hooks.controller_tail = [&output_file] { return last_lines(output_file, 10); };
  }
  hooks.report = [&](const std::string& line) {
    spdlog::info("{}", line);
    print(line);
    if (recorder) recorder->add_event(record::kScenario, {{record::kLine, line}});
  };
  hooks.finished = [&run_flag] { run_flag.store(false); };
  ScenarioEngine engine(scenario, objs, session.memory(), hooks);
  InterruptWatch interrupt_watch(interrupted, engine);
  if (settings.controller && !controller_started) {
    std::lock_guard lock(session.plant_mutex());
    engine.fail(start_error);
  }
  if (!record_error.empty()) {
    std::lock_guard lock(session.plant_mutex());
    engine.fail(record_error);
  }

  RunOptions options;
  options.observers = {&engine, &interrupt_watch};
  options.interrupted = &interrupted;
  if (!engine.done()) {
    try {
      session.run(run_flag, options);
    } catch (const std::exception& e) {
      log_exception(spdlog::level::err, "unexpected exception", e);
      std::lock_guard lock(session.plant_mutex());
      engine.fail(std::string("unexpected exception: ") + e.what());
    }
  }

  controller.stop();

  const ScenarioOutcome& outcome = engine.outcome();
  if (recorder) {
    try {
      recorder->finish(outcome.passed ? "passed" : "failed");
    } catch (const std::exception& e) {
      spdlog::error("recording of {} is incomplete: {}", scenario.name, e.what());
    }
  }
  result.passed = outcome.passed;
  result.message = outcome.message;
  result.line = outcome.line;
  result.lines = engine.lines();
  result.warnings = outcome.warnings;
  result.seconds = elapsed();
  if (settings.controller) {
    result.controller_output = output_excerpt(output_file, kOutputHead, kOutputTail);
    if (!start_error.empty()) result.lines.push_back(start_error);
  }
  spdlog::info("scenario {} {}", scenario.name, result.passed ? "passed" : "failed");
  return result;
}

}  // namespace zeb
