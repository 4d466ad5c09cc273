// plant-test: runs scenario files against the simulated plant and the controller under test,
// headless, and reports pass or fail per scenario (console, JUnit).
#include <docopt/docopt.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "zeblib/iolink.h"
#include "zeblib/log.h"
#include "zeblib/process_memory.h"
#include "zeblib/signal_memory.h"
#include "zebsimulator/cycle.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/scenario/loader.h"
#include "zebsimulator/scenario/report.h"
#include "zebsimulator/scenario/runner.h"

namespace {

const char* const kUsage =
    R"(plant-test: run scenario files against the simulated plant and the controller under test.

Usage:
  plant-test [options] <scenario>...
  plant-test -h | --help

Options:
  -h --help                Show this screen.
  --structure-hjson <fn>   Path to structure.hjson file.
  --base-ini <fn>          Path to base.ini file.
  --parameters-ini <fn>    Path to parameters.ini file.
  --settings-ini <fn>      Path to settings.ini file.
  --port <port>            UDP port of the I/O unit emulator; 0 picks a free one [default: 0].
  --controller <cmd>       Shell command of the controller, started for each scenario once the
                           plant is up ("{port}" and $PLANT_TEST_PORT give the UDP port).
  --output-dir <dir>       Where each scenario's controller output goes [default: .].
  --junit <fn>             Write a JUnit XML report.
  --monitor                Also serve the monitor while running.
  --monitor-port <port>    The monitor's port [default: 7777].
  --keep-going             Run the remaining scenarios after a failure (the default).
  --fail-fast              Stop after the first failed scenario.
  --log-file <fn>          The log [default: plant-test.log].
  --record <dir>           Record each scenario's run into <dir>/<scenario>.jsonl.xz.

Exit status: 0 when every scenario passed, 1 when any failed, 2 on a bad command line,
plant or scenario file (then nothing runs).
)";

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

std::optional<std::string> text_option(std::map<std::string, docopt::value>& args,
                                       const char* name) {
  if (args[name].isString()) return args[name].asString();
  return std::nullopt;
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

int run(std::map<std::string, docopt::value>& args) {
  zeb::PlantSource source;
  source.structure_hjson = text_option(args, "--structure-hjson");
  source.base_ini = text_option(args, "--base-ini");
  source.parameters_ini = text_option(args, "--parameters-ini");
  source.settings_ini = text_option(args, "--settings-ini");
  if (!source.structure_hjson &&
      !(source.base_ini && source.parameters_ini && source.settings_ini)) {
    std::cerr << "plant-test: give --structure-hjson, or --base-ini, --parameters-ini and "
                 "--settings-ini\n";
    return 2;
  }
  zeb::RunnerSettings settings;
  try {
    settings.port =
        static_cast<int>(zeb::parse_bounded(args["--port"].asString(), 0, 65535, "--port"));
    if (args["--monitor"].asBool())
      settings.monitor_port = static_cast<int>(
          zeb::parse_bounded(args["--monitor-port"].asString(), 0, 65535, "--monitor-port"));
  } catch (const std::exception& e) {
    std::cerr << "plant-test: " << e.what() << "\n";
    return 2;
  }
  settings.controller = text_option(args, "--controller");
  settings.output_dir = args["--output-dir"].asString();
  if (auto dir = text_option(args, "--record")) settings.record_dir = *dir;
  settings.monitor_files = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::optional<std::string> junit = text_option(args, "--junit");

  try {
    zeb::logging_setup(spdlog::level::debug, args["--log-file"].asString(), false);
  } catch (const std::exception& e) {
    std::cerr << "plant-test: cannot open the log: " << e.what() << "\n";
    return 2;
  }
  spdlog::info("plant-test starting");

  zeb::Structure structure;
  std::vector<zeb::Scenario> scenarios;
  bool bad = false;
  try {
    structure = zeb::read_plant(source);
    // Every scenario is checked against a plant like the one it will run on before any runs.
    zeb::NodeMap objs = zeb::make_objs(structure);
    zeb::SignalMemory mem;
    zeb::mem_init(mem);
    // Some state keys appear in a node's first tick: check against the plant after one pass.
    zeb::tick_all(objs, 0.0, zeb::kCyclePeriod, mem);
    for (const std::string& path : args["<scenario>"].asStringList()) {
      try {
        scenarios.push_back(zeb::load_scenario(path, objs, mem, settings.controller.has_value()));
      } catch (const zeb::ScenarioError& e) {
        std::cerr << e.what() << "\n";
        spdlog::error("{}", e.what());
        bad = true;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "plant-test: cannot build the plant: " << e.what() << "\n";
    spdlog::critical("cannot build the plant: {}", e.what());
    return 2;
  }
  if (bad) return 2;
  if (std::error_code ec; !std::filesystem::create_directories(settings.output_dir, ec) && ec) {
    std::cerr << "plant-test: cannot create " << settings.output_dir << ": " << ec.message()
              << "\n";
    return 2;
  }
  // A recording folder that cannot be written is found now, not after the first scenario.
  if (settings.record_dir) {
    std::string why = zeb::writable_folder(*settings.record_dir);
    if (!why.empty()) {
      std::cerr << "plant-test: --record " << settings.record_dir->string() << ": " << why
                << "\n";
      return 2;
    }
  }

  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  const bool fail_fast = args["--fail-fast"].asBool();
  std::vector<zeb::ScenarioResult> results;
  for (zeb::Scenario& scenario : scenarios) {
    results.push_back(zeb::run_scenario(scenario, structure, settings, g_interrupted, print_line));
    if (g_interrupted.load() || (fail_fast && !results.back().passed)) break;
  }

  int failed = 0;
  for (const auto& r : results) failed += r.passed ? 0 : 1;
  const size_t not_run = scenarios.size() - results.size();
  std::string summary = std::to_string(results.size() - static_cast<size_t>(failed)) + " passed, " +
                        std::to_string(failed) + " failed";
  if (not_run > 0) summary += ", " + std::to_string(not_run) + " not run";
  print_line(summary);
  spdlog::info("{}", summary);
  if (junit) {
    std::string error;
    if (!zeb::write_junit(*junit, results, error)) {
      std::cerr << "plant-test: " << error << "\n";
      return 1;
    }
  }
  return failed > 0 || not_run > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  zeb::keep_freed_memory();
  std::map<std::string, docopt::value> args;
  try {
    args =
        docopt::docopt_parse(kUsage, std::vector<std::string>(argv + 1, argv + argc), true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  } catch (const docopt::DocoptLanguageError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  try {
    return run(args);
  } catch (const std::exception& e) {
    zeb::log_exception(spdlog::level::critical, "unhandled exception", e);
    std::cerr << "plant-test: " << e.what() << "\n";
    return 2;
  }
}
