// plant-test: runs scenario files against the simulated plant and the controller under test,
// headless, and reports pass or fail per scenario (console, JUnit).
#include <docopt/docopt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "zeblib/link/iolink.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/process/log.h"
#include "zeblib/process/process_memory.h"
#include "zebsimulator/app/scenario_runner.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/scenario/controller_process.h"
#include "zebsimulator/scenario/loader.h"
#include "zebsimulator/scenario/parallel.h"
#include "zebsimulator/scenario/report.h"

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
  -j <n> --jobs <n>        Run up to <n> scenarios at once, each with its own plant, ports and
                           controller; 0: as many as this machine holds [default: 1].
  --shard <k/n>            Run only the k-th of n parts of the scenarios (split by sorted path).
  --list                   Print the scenario files that would run, and exit.
  --initial-state <fn>     Start each scenario that names no initial_state from this saved
                           plant state (GET /simulator/state's file).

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

// "" when the JUnit file can be written where asked (its temporary file can be created beside
// it and it is not a folder); else the reason.
std::string junit_writable(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return "it is a folder";
  const std::string probe = path + ".tmp";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return "";  // a leftover of an earlier run: the writer replaces it
    return std::strerror(errno);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return "";
}

// "" when a TCP port can be bound on every address now (as the monitor binds it); else why not.
std::string tcp_port_free(int port) {
  if (port == 0) return "";
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  std::string why;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    why = std::strerror(errno);
  ::close(fd);
  return why;
}

// The options every child of a parallel run gets: all given ones except those the parent keeps
// (the split, the report, the ports and what to do after a failure).
std::vector<std::string> child_arguments(std::map<std::string, docopt::value>& args) {
  static const std::set<std::string> kept = {"--jobs",  "--shard",        "--list",
                                             "--junit", "--port",         "--monitor",
                                             "--monitor-port", "--fail-fast", "--keep-going",
                                             "--log-file", "--help"};
  std::vector<std::string> out;
  for (auto& [name, value] : args) {
    if (name.rfind("--", 0) != 0 || kept.count(name)) continue;
    if (value.isBool()) {
      if (value.asBool()) out.push_back(name);
    } else if (value.isString()) {
      out.push_back(name);
      out.push_back(value.asString());
    } else if (value.isLong()) {
      out.push_back(name);
      out.push_back(std::to_string(value.asLong()));
    }
  }
  return out;
}

// A folder of its own for the children's JUnit files; removed when the run ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "plant-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary folder: " + templ);
    path = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int run_in_parallel(std::map<std::string, docopt::value>& args,
                    const std::vector<zeb::Scenario>& scenarios, size_t jobs,
                    std::optional<int> monitor_port, bool fail_fast,
                    const std::optional<std::string>& junit) {
  ScratchDir scratch;
  zeb::ParallelPlan plan;
  plan.program = std::filesystem::read_symlink("/proc/self/exe").string();
  plan.arguments = child_arguments(args);
  for (const zeb::Scenario& s : scenarios)
    plan.scenarios.push_back({s.file, s.name, s.output_stem});
  plan.jobs = static_cast<int>(jobs);
  plan.fail_fast = fail_fast;
  plan.monitor_port = monitor_port;
  plan.junit = junit.value_or("");
  plan.log_file = args["--log-file"].asString();
  plan.work_dir = scratch.path.string();
  spdlog::info("running {} scenarios, {} at a time", scenarios.size(), jobs);
  const zeb::ParallelOutcome outcome = zeb::run_parallel(plan, g_interrupted, print_line);
  std::string summary = std::to_string(outcome.passed) + " passed, " +
                        std::to_string(outcome.failed) + " failed";
  if (outcome.not_run > 0) summary += ", " + std::to_string(outcome.not_run) + " not run";
  print_line(summary);
  spdlog::info("{}", summary);
  if (!outcome.junit_error.empty()) {
    std::cerr << "plant-test: " << outcome.junit_error << "\n";
    return 1;
  }
  return outcome.failed > 0 || outcome.not_run > 0 ? 1 : 0;
}

int run(std::map<std::string, docopt::value>& args) {
  std::vector<std::string> scenario_paths = args["<scenario>"].asStringList();
  if (auto shard = text_option(args, "--shard")) {
    try {
      scenario_paths = zeb::shard_of(scenario_paths, zeb::parse_shard(*shard));
    } catch (const std::exception& e) {
      std::cerr << "plant-test: " << e.what() << "\n";
      return 2;
    }
  }
  if (args["--list"].asBool()) {
    for (const std::string& path : scenario_paths) print_line(path);
    return 0;
  }
  int jobs = 1;
  try {
    jobs = static_cast<int>(zeb::parse_bounded(args["--jobs"].asString(), 0, 100000, "--jobs"));
  } catch (const std::exception& e) {
    std::cerr << "plant-test: " << e.what() << "\n";
    return 2;
  }
  if (jobs == 0) {
    jobs = zeb::jobs_for_machine();
  } else if (int fit = zeb::jobs_that_fit(jobs); fit < jobs) {
    std::cerr << "plant-test: -j " << jobs << " is more than this machine holds; running " << fit
              << " at a time\n";
    jobs = fit;
  }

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
  settings.initial_state = text_option(args, "--initial-state");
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
    zeb::NodeMap objs = zeb::make_objs(structure, zeb::class_table());
    zeb::SignalMemory mem;
    zeb::mem_init(mem);
    // Some state keys appear in a node's first tick: check against the plant after one pass.
    zeb::tick_all(objs, 0.0, zeb::kCyclePeriod, mem);
    for (const std::string& path : scenario_paths) {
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
  // Two scenarios of one name would share their report entry, log and recording.
  std::map<std::string, std::string> names;
  for (const zeb::Scenario& scenario : scenarios) {
    auto [it, added] = names.emplace(scenario.name, scenario.file);
    if (!added) {
      std::cerr << scenario.file << ": the name '" << scenario.name << "' is also the name of "
                << it->second << " (each scenario of a run needs a name of its own)\n";
      bad = true;
    }
  }
  if (bad) return 2;
  // A state file for another plant, damaged, or naming what the plant lacks stops the run
  // before anything runs, naming the first mismatch.
  std::set<std::string> states_checked;
  for (const zeb::Scenario& scenario : scenarios) {
    const std::optional<std::string> state = zeb::starting_state(scenario, settings);
    if (!state || !states_checked.insert(*state).second) continue;
    try {
      zeb::NodeMap fresh = zeb::make_objs(structure, zeb::class_table());
      zeb::SignalMemory fresh_mem;
      zeb::mem_init(fresh_mem);
      zeb::apply_plant_state_file(fresh, fresh_mem, nullptr, *state);
    } catch (const std::exception& e) {
      std::cerr << scenario.file << ": " << e.what() << "\n";
      spdlog::error("{}: {}", scenario.file, e.what());
      return 2;
    }
  }
  zeb::name_outputs(scenarios);
  // A scenario run by a parallel plant-test keeps the output names the whole run gave it.
  if (const char* stem = std::getenv(zeb::kOutputStemVariable);
      stem != nullptr && *stem != '\0' && scenarios.size() == 1)
    scenarios.front().output_stem = stem;
  if (junit) {
    const std::string why = junit_writable(*junit);
    if (!why.empty()) {
      std::cerr << "plant-test: --junit " << *junit << ": " << why << "\n";
      return 2;
    }
  }
  if (settings.monitor_port) {
    const std::string why = tcp_port_free(*settings.monitor_port);
    if (!why.empty()) {
      std::cerr << "plant-test: the monitor cannot serve port " << *settings.monitor_port << ": "
                << why << "\n";
      return 2;
    }
  }
  if (std::error_code ec; !std::filesystem::create_directories(settings.output_dir, ec) && ec) {
    std::cerr << "plant-test: cannot create " << settings.output_dir << ": " << ec.message()
              << "\n";
    return 2;
  }
  // A recording folder that cannot be written is found now, not after the first scenario.
  if (settings.record_dir) {
    std::string why = zeb::writable_folder(*settings.record_dir);
    if (!why.empty()) {
      std::cerr << "plant-test: --record " << settings.record_dir->string() << ": " << why << "\n";
      return 2;
    }
  }

  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  // A controller or client that goes away mid-write is an error to handle, not an end.
  std::signal(SIGPIPE, SIG_IGN);
  const bool fail_fast = args["--fail-fast"].asBool();
  if (jobs > 1 && scenarios.size() > 1) {
    if (settings.port != 0) {
      std::cerr << "plant-test: --port " << settings.port
                << " cannot serve several plants at once: leave it out (each plant takes a free "
                   "port) or run with -j 1\n";
      return 2;
    }
    return run_in_parallel(args, scenarios, std::min<size_t>(static_cast<size_t>(jobs),
                                                             scenarios.size()),
                           settings.monitor_port, fail_fast, junit);
  }
  std::vector<zeb::ScenarioResult> results;
  for (zeb::Scenario& scenario : scenarios) {
    results.push_back(zeb::run_scenario(scenario, structure, settings, g_interrupted, print_line));
    if (g_interrupted.load() || (fail_fast && !results.back().passed)) break;
  }

  int failed = 0;
  for (const auto& r : results) failed += r.passed ? 0 : 1;
  const size_t not_run = scenarios.size() - results.size();
  // What did not run is in the report too, as skipped, with the reason.
  const std::string why_not_run = g_interrupted.load() ? "not run: interrupted"
                                                       : "not run: an earlier scenario failed "
                                                         "(--fail-fast)";
  std::vector<zeb::ScenarioResult> report = results;
  for (size_t i = results.size(); i < scenarios.size(); ++i) {
    zeb::ScenarioResult r;
    r.name = scenarios[i].name;
    r.file = scenarios[i].file;
    r.skipped = true;
    r.message = why_not_run;
    report.push_back(std::move(r));
  }
  std::string summary = std::to_string(results.size() - static_cast<size_t>(failed)) + " passed, " +
                        std::to_string(failed) + " failed";
  if (not_run > 0) summary += ", " + std::to_string(not_run) + " not run";
  print_line(summary);
  spdlog::info("{}", summary);
  if (junit) {
    std::string error;
    if (!zeb::write_junit(*junit, report, error)) {
      std::cerr << "plant-test: " << error << "\n";
      return 1;
    }
  }
  return failed > 0 || not_run > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  zeb::keep_freed_memory();
  zeb::ControllerProcess::adopt_orphans();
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
