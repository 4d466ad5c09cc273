// Runs scenarios the way plant-test does: for each one a fresh plant session (see
// app/plant_session.h) built from the structure, with the I/O unit emulator on its UDP port and
// optionally the monitor with all its routes, the controller under test, and the real cycle in
// real time with the scenario engine looking on after every pass. The plant's source and its
// reader (read_plant) are the session's.
// Called from the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zeblib/config/structure.h"
#include "zebsimulator/app/plant_session.h"
#include "zebsimulator/scenario/report.h"
#include "zebsimulator/scenario/scenario.h"

namespace zeb {

struct RunnerSettings {
  int port = 0;                            // UDP port of the emulator; 0 picks a free one
  std::optional<std::string> controller;   // shell command of the controller under test
  std::optional<int> monitor_port;         // serve the monitor on this port while running
  std::filesystem::path monitor_files;     // folder holding the monitor's templates/ and static/
  std::filesystem::path output_dir = ".";  // where the controllers' output files go
  // When set, each scenario's run is recorded into <record_dir>/<scenario>.jsonl.xz.
  std::optional<std::filesystem::path> record_dir;
  // The saved plant state every scenario that names none starts from (--initial-state).
  std::optional<std::string> initial_state;
};

// The state file `scenario` starts from: its own initial_state, else the run's, else none.
std::optional<std::string> starting_state(const Scenario& scenario,
                                          const RunnerSettings& settings);

// Gives each scenario of a run the stem of its output files (controller log, recording): its
// name with everything but letters, digits, '-' and '_' turned into '_', and where two names
// come out the same that way ("a b", "a/b"), a short hash of the name as written after it.
// Names must differ (plant-test refuses a run with two scenarios of one name).
void name_outputs(std::vector<Scenario>& scenarios);

// "" when `dir` exists or can be made and a file can be created in it; else the reason.
std::string writable_folder(const std::filesystem::path& dir);

// Runs one scenario to its end and returns its result. `print` gets every console line as it
// happens. Stops early (as a failure) once `interrupted` is set.
ScenarioResult run_scenario(Scenario& scenario, const Structure& structure,
                            const RunnerSettings& settings, const std::atomic<bool>& interrupted,
                            const std::function<void(const std::string&)>& print);

}  // namespace zeb
