#include "zebsimulator/app/plant_test_program.h"

#include <docopt/docopt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "zeblib/link/iolink.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/process/log.h"
#include "zeblib/process/process_memory.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/app/scenario_runner.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/scenario/controller_process.h"
#include "zebsimulator/scenario/loader.h"
#include "zebsimulator/scenario/parallel.h"
#include "zebsimulator/scenario/report.h"

namespace zeb {

const char* const kPlantTestUsage =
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

namespace {

using Args = std::map<std::string, docopt::value>;

// A command line, plant, scenario file or output that refuses the run before anything runs:
// the message is printed as it stands and plant-test exits with 2.
class RunRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::atomic<bool> g_test_interrupted{false};
extern "C" void on_test_interrupt(int) { g_test_interrupted.store(true); }

void print_line(const std::string& line) { std::cout << line << std::endl; }

// Refuses the run: the message on the console (and in the log once it is open).
[[noreturn]] void refuse(const std::string& message) { throw RunRefused(message); }

std::optional<std::string> text_option(Args& args, const char* name) {
  if (args[name].isString()) return args[name].asString();
  return std::nullopt;
}

// The command line as plant-test uses it.
struct PlantTestOptions {
  std::vector<std::string> scenario_paths;  // all of them, whatever the shard
  std::optional<Shard> shard;
  bool list = false;
  int jobs = 1;
  PlantSource source;
  RunnerSettings settings;
  std::optional<std::string> junit;
  std::string log_file;
  bool fail_fast = false;
  // The options every child of a parallel run gets.
  std::vector<std::string> child_arguments;
};

// The options every child of a parallel run gets: all given ones except those the parent keeps
// (the split, the report, the ports and what to do after a failure).
std::vector<std::string> child_arguments(Args& args) {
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

long bounded_option(Args& args, const char* name, long low, long high) {
  try {
    return parse_bounded(args[name].asString(), low, high, name);
  } catch (const std::exception& e) {
    refuse(std::string("plant-test: ") + e.what());
  }
}

// -j as this machine holds it: 0 is as many as fit, more than fit is cut down (with a note).
int jobs_option(Args& args) {
  int jobs = static_cast<int>(bounded_option(args, "--jobs", 0, 100000));
  if (jobs == 0) return jobs_for_machine();
  if (int fit = jobs_that_fit(jobs); fit < jobs) {
    std::cerr << "plant-test: -j " << jobs << " is more than this machine holds; running " << fit
              << " at a time\n";
    jobs = fit;
  }
  return jobs;
}

PlantSource plant_source(Args& args) {
  PlantSource source;
  source.structure_hjson = text_option(args, "--structure-hjson");
  source.base_ini = text_option(args, "--base-ini");
  source.parameters_ini = text_option(args, "--parameters-ini");
  source.settings_ini = text_option(args, "--settings-ini");
  if (!source.structure_hjson &&
      !(source.base_ini && source.parameters_ini && source.settings_ini))
    refuse(
        "plant-test: give --structure-hjson, or --base-ini, --parameters-ini and "
        "--settings-ini");
  return source;
}

RunnerSettings runner_settings(Args& args) {
  RunnerSettings settings;
  settings.port = static_cast<int>(bounded_option(args, "--port", 0, 65535));
  if (args["--monitor"].asBool())
    settings.monitor_port = static_cast<int>(bounded_option(args, "--monitor-port", 0, 65535));
  settings.controller = text_option(args, "--controller");
  settings.output_dir = args["--output-dir"].asString();
  if (auto dir = text_option(args, "--record")) settings.record_dir = *dir;
  settings.initial_state = text_option(args, "--initial-state");
  settings.monitor_files = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return settings;
}

// The options in the order their errors are found.
PlantTestOptions parse_options(Args& args) {
  PlantTestOptions options;
  options.scenario_paths = args["<scenario>"].asStringList();
  if (auto shard = text_option(args, "--shard")) {
    try {
      options.shard = parse_shard(*shard);
    } catch (const std::exception& e) {
      refuse(std::string("plant-test: ") + e.what());
    }
  }
  options.list = args["--list"].asBool();
  options.jobs = jobs_option(args);
  options.source = plant_source(args);
  options.settings = runner_settings(args);
  options.junit = text_option(args, "--junit");
  options.log_file = args["--log-file"].asString();
  options.fail_fast = args["--fail-fast"].asBool();
  options.child_arguments = child_arguments(args);
  return options;
}

// Whether the scenarios run in child plant-tests, several at once.
bool parallel(const PlantTestOptions& options, size_t scenarios) {
  return options.jobs > 1 && scenarios > 1;
}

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

// The plant the scenarios run on and every scenario file checked against a plant like it; a
// scenario file with errors is reported and the next one read, so that one run names them all.
struct LoadedRun {
  Structure structure;
  std::vector<Scenario> scenarios;
  bool bad = false;
};

// A file named twice would run twice under one name (and with --shard, perhaps in two shards).
void refuse_repeated_paths(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> seen;
  for (const std::string& path : paths) {
    std::error_code ec;
    std::string key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) key = path;
    auto [it, added] = seen.emplace(key, path);
    if (!added)
      refuse("plant-test: " + path + " is given twice" +
             (it->second == path ? "" : " (also as " + it->second + ")"));
  }
}

LoadedRun load_plant_and_scenarios(const PlantTestOptions& options) {
  refuse_repeated_paths(options.scenario_paths);
  LoadedRun run;
  try {
    run.structure = read_plant(options.source);
    NodeMap objs = make_objs(run.structure, class_table());
    SignalMemory mem;
    mem_init(mem);
    // Some state keys appear in a node's first tick: check against the plant after one pass.
    tick_all(objs, 0.0, kCyclePeriod, mem);
    for (const std::string& path : options.scenario_paths) {
      try {
        run.scenarios.push_back(
            load_scenario(path, objs, mem, options.settings.controller.has_value()));
      } catch (const ScenarioError& e) {
        std::cerr << e.what() << "\n";
        spdlog::error("{}", e.what());
        run.bad = true;
      }
    }
  } catch (const std::exception& e) {
    spdlog::critical("cannot build the plant: {}", e.what());
    refuse(std::string("plant-test: cannot build the plant: ") + e.what());
  }
  return run;
}

// Two scenarios of one name would share their report entry, log and recording.
bool names_differ(const std::vector<Scenario>& scenarios) {
  bool differ = true;
  std::map<std::string, std::string> names;
  for (const Scenario& scenario : scenarios) {
    auto [it, added] = names.emplace(scenario.name, scenario.file);
    if (!added) {
      std::cerr << scenario.file << ": the name '" << scenario.name << "' is also the name of "
                << it->second << " (each scenario of a run needs a name of its own)\n";
      differ = false;
    }
  }
  return differ;
}

// A state file for another plant, damaged, or naming what the plant lacks stops the run before
// anything runs, naming the first mismatch.
void check_starting_states(const std::vector<Scenario>& scenarios, const Structure& structure,
                           const RunnerSettings& settings) {
  std::set<std::string> states_checked;
  for (const Scenario& scenario : scenarios) {
    const std::optional<std::string> state = starting_state(scenario, settings);
    if (!state || !states_checked.insert(*state).second) continue;
    try {
      NodeMap fresh = make_objs(structure, class_table());
      SignalMemory fresh_mem;
      mem_init(fresh_mem);
      apply_plant_state_file(fresh, fresh_mem, nullptr, *state);
    } catch (const std::exception& e) {
      spdlog::error("{}: {}", scenario.file, e.what());
      refuse(scenario.file + ": " + e.what());
    }
  }
}

// The report, the monitor's port, the output and recording folders: what cannot be written or
// served is found now, not after the first scenario.
// The monitor ports a run serves: one, or with -j one per slot, counting up from the first (0:
// each plant a free one).
std::vector<int> monitor_ports(const PlantTestOptions& options, size_t scenarios) {
  const int first = *options.settings.monitor_port;
  const size_t slots =
      parallel(options, scenarios) ? std::min(static_cast<size_t>(options.jobs), scenarios) : 1;
  if (first == 0) return {};
  std::vector<int> ports;
  for (size_t slot = 0; slot < slots; ++slot) ports.push_back(first + static_cast<int>(slot));
  if (ports.back() > 65535)
    refuse("plant-test: --monitor-port " + std::to_string(first) + " with " +
           std::to_string(slots) + " plants at once needs ports up to " +
           std::to_string(ports.back()) + ", beyond 65535");
  return ports;
}

void check_outputs(const PlantTestOptions& options, size_t scenarios) {
  const RunnerSettings& settings = options.settings;
  if (options.junit) {
    const std::string why = junit_writable(*options.junit);
    if (!why.empty()) refuse("plant-test: --junit " + *options.junit + ": " + why);
  }
  if (settings.monitor_port) {
    for (int port : monitor_ports(options, scenarios)) {
      const std::string why = tcp_port_free(port);
      if (!why.empty())
        refuse("plant-test: the monitor cannot serve port " + std::to_string(port) + ": " + why);
    }
  }
  if (std::error_code ec; !std::filesystem::create_directories(settings.output_dir, ec) && ec)
    refuse((std::ostringstream() << "plant-test: cannot create " << settings.output_dir << ": "
                                 << ec.message())
               .str());
  if (settings.record_dir) {
    const std::string why = writable_folder(*settings.record_dir);
    if (!why.empty())
      refuse("plant-test: --record " + settings.record_dir->string() + ": " + why);
  }
}

// The scenarios of the shard, when one is asked for: every check above covered them all, so
// that each runner of a split suite refuses what any would.
std::vector<Scenario> shard_scenarios(std::vector<Scenario> scenarios,
                                      const PlantTestOptions& options) {
  if (!options.shard) return scenarios;
  const std::vector<std::string> mine = shard_of(options.scenario_paths, *options.shard);
  const std::set<std::string> chosen(mine.begin(), mine.end());
  std::erase_if(scenarios, [&](const Scenario& s) { return !chosen.count(s.file); });
  return scenarios;
}

// Gives the scenarios their output names; a scenario run by a parallel plant-test keeps the
// names the whole run gave it.
void name_scenario_outputs(std::vector<Scenario>& scenarios) {
  name_outputs(scenarios);
  if (const char* stem = std::getenv(kOutputStemVariable);
      stem != nullptr && *stem != '\0' && scenarios.size() == 1)
    scenarios.front().output_stem = stem;
}

void handle_signals() {
  std::signal(SIGINT, on_test_interrupt);
  std::signal(SIGTERM, on_test_interrupt);
  // A controller or client that goes away mid-write is an error to handle, not an end.
  std::signal(SIGPIPE, SIG_IGN);
}

std::string summary_text(size_t passed, size_t failed, size_t not_run) {
  std::string summary =
      std::to_string(passed) + " passed, " + std::to_string(failed) + " failed";
  if (not_run > 0) summary += ", " + std::to_string(not_run) + " not run";
  return summary;
}

void print_summary(const std::string& summary) {
  print_line(summary);
  spdlog::info("{}", summary);
}

// A folder of its own for the children's JUnit files; removed when the run ends.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "plant-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr)
      throw FileError("cannot create a temporary folder: " + templ, templ);
    path = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int run_in_parallel(const PlantTestOptions& options, const std::vector<Scenario>& scenarios) {
  if (options.settings.port != 0)
    refuse("plant-test: --port " + std::to_string(options.settings.port) +
           " cannot serve several plants at once: leave it out (each plant takes a free port) "
           "or run with -j 1");
  const size_t jobs = std::min<size_t>(static_cast<size_t>(options.jobs), scenarios.size());
  ScratchDir scratch;
  ParallelPlan plan;
  plan.program = std::filesystem::read_symlink("/proc/self/exe").string();
  plan.arguments = options.child_arguments;
  for (const Scenario& s : scenarios) plan.scenarios.push_back({s.file, s.name, s.output_stem});
  plan.jobs = static_cast<int>(jobs);
  plan.fail_fast = options.fail_fast;
  plan.monitor_port = options.settings.monitor_port;
  plan.junit = options.junit.value_or("");
  plan.log_file = options.log_file;
  plan.work_dir = scratch.path.string();
  spdlog::info("running {} scenarios, {} at a time", scenarios.size(), jobs);
  const ParallelOutcome outcome = run_parallel(plan, g_test_interrupted, print_line);
  print_summary(summary_text(static_cast<size_t>(outcome.passed),
                             static_cast<size_t>(outcome.failed),
                             static_cast<size_t>(outcome.not_run)));
  if (!outcome.junit_error.empty()) {
    std::cerr << "plant-test: " << outcome.junit_error << "\n";
    return 1;
  }
  return outcome.failed > 0 || outcome.not_run > 0 ? 1 : 0;
}

// The results of the scenarios that ran, then one skipped entry for each that did not, with the
// reason.
std::vector<ScenarioResult> report_of(const std::vector<Scenario>& scenarios,
                                      const std::vector<ScenarioResult>& results) {
  const std::string why_not_run = g_test_interrupted.load() ? "not run: interrupted"
                                                       : "not run: an earlier scenario failed "
                                                         "(--fail-fast)";
  std::vector<ScenarioResult> report = results;
  for (size_t i = results.size(); i < scenarios.size(); ++i) {
    ScenarioResult r;
    r.name = scenarios[i].name;
    r.file = scenarios[i].file;
    r.skipped = true;
    r.message = why_not_run;
    report.push_back(std::move(r));
  }
  return report;
}

int run_serially(const PlantTestOptions& options, std::vector<Scenario>& scenarios,
                 const Structure& structure) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<ScenarioResult> results;
  for (Scenario& scenario : scenarios) {
    results.push_back(
        run_scenario(scenario, structure, options.settings, g_test_interrupted, print_line));
    if (g_test_interrupted.load() || (options.fail_fast && !results.back().passed)) break;
  }
  size_t failed = 0;
  for (const auto& r : results) failed += r.passed ? 0 : 1;
  const size_t not_run = scenarios.size() - results.size();
  print_summary(summary_text(results.size() - failed, failed, not_run));
  if (options.junit) {
    std::string error;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!write_junit(*options.junit, report_of(scenarios, results), wall, error)) {
      std::cerr << "plant-test: " << error << "\n";
      return 1;
    }
  }
  return failed > 0 || not_run > 0 ? 1 : 0;
}

void open_log(const std::string& path) {
  try {
    logging_setup(spdlog::level::debug, path, false);
  } catch (const std::exception& e) {
    refuse(std::string("plant-test: cannot open the log: ") + e.what());
  }
  spdlog::info("plant-test starting");
}

int run(Args& args) {
  const PlantTestOptions options = parse_options(args);
  open_log(options.log_file);
  LoadedRun loaded = load_plant_and_scenarios(options);
  if (!names_differ(loaded.scenarios) || loaded.bad) return 2;
  check_starting_states(loaded.scenarios, loaded.structure, options.settings);
  std::vector<Scenario> scenarios = shard_scenarios(std::move(loaded.scenarios), options);
  if (options.list) {
    for (const Scenario& scenario : scenarios) print_line(scenario.file);
    return 0;
  }
  name_scenario_outputs(scenarios);
  check_outputs(options, scenarios.size());
  handle_signals();
  if (parallel(options, scenarios.size())) return run_in_parallel(options, scenarios);
  return run_serially(options, scenarios, loaded.structure);
}

}  // namespace

int plant_test_main(const std::vector<std::string>& arguments) {
  keep_freed_memory();
  ControllerProcess::adopt_orphans();
  Args args;
  try {
    args = docopt::docopt_parse(kPlantTestUsage, arguments, true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kPlantTestUsage;
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kPlantTestUsage;
    return 2;
  } catch (const docopt::DocoptLanguageError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
  try {
    return run(args);
  } catch (const RunRefused& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    log_exception(spdlog::level::critical, "unhandled exception", e);
    std::cerr << "plant-test: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace zeb
