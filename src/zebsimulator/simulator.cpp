/*
 * Starts the plant simulator from its command line and runs it until a signal or the quit file
 * ends it. Start-up goes from options to log, recording file, plant description, signal memory and
 * nodes; only then do the router and monitor threads start, while the cycle runs on the calling
 * thread. The stop handlers and the cycle meet in g_run, and g_interrupted remembers whether a
 * signal was the cause. Shutdown happens after the cycle returns, with scope guards covering the
 * paths that leave early.
 */
#include "zebsimulator/simulator.h"

#include <docopt/docopt.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "zeblib/antirouter.h"
#include "zeblib/derive.h"
#include "zeblib/errors.h"
#include "zeblib/files.h"
#include "zeblib/log.h"
#include "zeblib/quitfile.h"
#include "zeblib/signal_memory.h"
#include "zeblib/structure.h"
#include "zebsimulator/cycle.h"
#include "zebsimulator/glo.h"
#include "zebsimulator/recorder.h"
#include "zebsimulator/registry.h"
#include "zebsimulator/version.h"
#include "zebsimulator/web.h"

namespace zeb {

// docopt parses this text, so it is the option grammar as well as the help: the names must match
// those passed to option(), and the bracketed default is what --record-every yields when it is not
// given.
const char* const kUsage =
    R"(Simulator.

Usage:
  simulator [options]

Options:
  -h --help                Show this screen.
  --version                Show version.
  --port <port>            Port number to listen on.
  --structure-hjson <fn>   Path to structure.hjson file.
  --base-ini <fn>          Path to base.ini file.
  --parameters-ini <fn>    Path to parameters.ini file.
  --settings-ini <fn>      Path to settings.ini file.
  --record <file>          Record the run (.jsonl, .jsonl.xz, .msgpack, .msgpack.xz).
  --record-every <s>       Seconds between samples of node values [default: 0.1].
)";

namespace {

constexpr const char* kLogFile = "/zebctl/log/simulator.log";
constexpr int kDefaultPort = 2000;

// Cleared by the quit-file handler and by SIGINT / SIGTERM; the cycle runs while it is set.
std::atomic<bool> g_run{false};
// Set by SIGINT / SIGTERM: the console's interrupt or a service manager's stop.
std::atomic<bool> g_interrupted{false};

// A signal handler may touch only lock-free atomics; one with a hidden lock could deadlock if the
// signal interrupted its holder.
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_stop_signal(int) {
  // Stored before g_run is cleared, so code that sees the run flag down because of a signal also
  // sees the reason.
  g_interrupted.store(true);
  g_run.store(false);
}

// Leaves g_interrupted alone, so a run stopped this way is recorded as "end" and not as
// "interrupted".
void quit_file_handler() {
  spdlog::info("quit file handler executed");
  g_run.store(false);
}

// The structure source chosen at start-up.
struct Source {
  std::optional<std::string> structure_hjson;
  std::optional<std::string> base_ini, parameters_ini, settings_ini;
};

// Empty unless the option holds a string: docopt stores an empty value for an option that was not
// given and has no default.
std::optional<std::string> option(const std::map<std::string, docopt::value>& args,
                                  const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

// The port: the option's whole number, else the default.
int parse_port(const std::optional<std::string>& text) {
  if (!text) return kDefaultPort;
  const std::string& s = *text;
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  // At most nine digits are accepted, so the value (999999999 at most) fits an int and stoi cannot
  // throw. A lone sign and an empty text also fall back to the default, as does "2000x" in the
  // loop below.
  if (i == s.size() || s.size() - i > 9) return kDefaultPort;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return kDefaultPort;
  return std::stoi(s);
}

// Candidate paths for one INI file, those relative to the working directory listed before the
// installed ones. A name outside the table makes at() throw.
const std::vector<std::string>& locations(const std::string& file) {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"base.ini",
       {"../set/base.ini", "../set/base/base.ini", "/zebctl/set/base.ini",
        "/zebctl/set/base/base.ini"}},
      {"parameters.ini",
       {"../set/parameters.ini", "../set/parameters/parameters.ini", "/zebctl/set/parameters.ini",
        "/zebctl/set/parameters/parameters.ini"}},
      {"settings.ini",
       {"../set/settings.ini", "../set/settings/settings.ini", "/zebctl/set/settings.ini",
        "/zebctl/set/settings/settings.ini"}},
  };
  return table.at(file);
}

// Chooses the plant description; false (after the CRITICAL line) when an INI file is missing.
bool choose_source(Source& src) {
  // Autodetection of structure.hjson is skipped only when --structure-hjson or --base-ini was
  // given. A structure.hjson that is given or found wins over the INI files, even if
  // --parameters-ini or --settings-ini was named.
  if (!src.structure_hjson && !src.base_ini) {
    spdlog::warn("structure.hjson path not specified, trying autodetection");
    src.structure_hjson = try_file({"../set/structure.hjson", "/zebctl/set/structure.hjson"});
  }
  if (src.structure_hjson) {
    spdlog::info("using structure.hjson in {}", *src.structure_hjson);
    return true;
  }
  // Holds pointers into src, so filling in a path through this table updates the caller's Source.
  std::pair<const char*, std::optional<std::string>*> files[] = {
      {"base.ini", &src.base_ini},
      {"parameters.ini", &src.parameters_ini},
      {"settings.ini", &src.settings_ini}};
  for (auto& [file, path] : files) {
    if (*path) continue;
    spdlog::warn("{} path not specified, trying autodetection", file);
    *path = try_file(locations(file));
  }
  // Checked in the order base, settings, parameters: with several missing, the first in that order
  // is the one reported.
  for (auto& [file, path] : {files[0], files[2], files[1]}) {
    if (!*path) {
      spdlog::critical("no {} file!", file);
      return false;
    }
    spdlog::info("using {} in {}", file, **path);
  }
  return true;
}

// Needs a Source that choose_source accepted, because the three INI paths are dereferenced without
// a test.
Structure read_structure(const Source& src) {
  if (src.structure_hjson) return structure_from_structure_hjson_pre(*src.structure_hjson);
  // A derived plant that a gap in the configuration would stop in its first tick never starts.
  DerivedPlant plant = derive_plant(*src.base_ini, *src.parameters_ini, *src.settings_ini);
  check_derived_plant(plant);
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(plant.structure);
}

// Stops the emulator and joins its thread when the scope ends, whatever way it ends.
struct JoinOnExit {
  AntiRouter& router;
  std::thread& thread;
  // quit() comes before join(), which blocks until the thread's function returns. After the
  // ordinary shutdown the thread is already joined, and joinable() makes the second pass skip it.
  ~JoinOnExit() {
    router.quit();
    if (thread.joinable()) thread.join();
  }
};

// Asks the monitor to stop and waits for its thread when the scope ends, whatever way it ends.
struct StopOnExit {
  Web& web;
  std::thread& thread;
  ~StopOnExit() {
    web.stop();
    if (thread.joinable()) thread.join();
  }
};

int run_simulator(const std::map<std::string, docopt::value>& args) {
  logging_setup(spdlog::level::debug, std::string(kLogFile));
  spdlog::info("****************************************");
  spdlog::info("simulator v{} starting", kVersion);
  int port = parse_port(option(args, "--port"));

  // The recording file is created now, so that a path that cannot be written stops start-up
  // before anything runs.
  std::unique_ptr<Recorder> recorder;
  if (auto record = option(args, "--record")) {
    RecorderOptions ro;
    try {
      ro.record_every = std::stod(option(args, "--record-every").value_or("0.1"));
    } catch (const std::exception&) {
      // Text that is not a number takes the same path as zero or a negative one.
      ro.record_every = 0;
    }
    // Written as a negation so that "nan", which stod accepts, is refused too: every comparison
    // with NaN is false.
    if (!(ro.record_every > 0)) {
      spdlog::critical("--record-every needs a positive number of seconds");
      return 1;
    }
    try {
      recorder = std::make_unique<Recorder>(*record, ro);
    } catch (const std::exception& e) {
      spdlog::critical("cannot record: {}", e.what());
      return 1;
    }
    spdlog::info("recording to {}", *record);
  }

  Source src;
  src.structure_hjson = option(args, "--structure-hjson");
  src.base_ini = option(args, "--base-ini");
  src.parameters_ini = option(args, "--parameters-ini");
  src.settings_ini = option(args, "--settings-ini");
  if (!choose_source(src)) return 1;

  QuitFile quit_file("quit");
  // Must come before start_checking, or a quit file left by an earlier run would end this one
  // straight away.
  if (quit_file.check_and_delete()) spdlog::info("stale quit file found, deleted");

  SignalMemory mem;
  mem_init(mem);
  // Declared after mem, which it works on, so it is destroyed first.
  AntiRouter router(mem, port);

  static NodeMap objs;  // lives until the program ends; the monitor may still read it
  // A description that cannot be read throws here, before any thread exists, and simulator_main
  // turns that into exit code 1.
  objs = make_objs(read_structure(src));
  glo::objs.store(&objs);

  // Set before the handlers are installed; the other way round, a stop arriving in between would
  // be overwritten and lost.
  g_run.store(true);
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  quit_file.start_checking(quit_file_handler);

  std::thread router_thread([&router] { router.run(); });
  // The guard is declared after its thread so that it is destroyed first: destroying a std::thread
  // that is still joinable terminates the program.
  JoinOnExit join_router{router, router_thread};
  // The monitor's page and assets lie next to the executable.
  Web web(objs, glo::plant_mutex, kMonitorPort,
          std::filesystem::read_symlink("/proc/self/exe").parent_path());
  // An exception leaving a thread's function would terminate the process, so it is caught here and
  // the plant goes on without its monitor.
  std::thread web_thread([&web] {
    try {
      web.start();
    } catch (const std::exception& e) {
      std::cerr << "monitor thread ended: " << e.what() << std::endl;
    }
  });
  StopOnExit join_web{web, web_thread};

  RunOptions options;
  options.set_do_not_send = [&router](const Value& v) { router.set_do_not_send(v); };
  options.interrupted = &g_interrupted;
  // The observer list borrows the recorder, which this function owns until after the cycle has
  // ended.
  if (recorder) options.observers.push_back(recorder.get());
  try {
    // Blocks for the whole run. An exception is logged and falls through to the same shutdown, so
    // the recording is still finished.
    run(objs, mem, g_run, options);
  } catch (const std::exception& e) {
    log_exception(spdlog::level::err, "unexpected exception", e);
  }
  if (g_interrupted.load()) spdlog::debug("KeyboardInterrupt");

  spdlog::info("exiting");
  router.quit();
  if (router_thread.joinable()) router_thread.join();
  // Only asks the monitor to stop; its thread is joined by join_web when the function returns.
  web.stop();
  quit_file.stop_checking();
  if (recorder) {
    try {
      // Called once the cycle has returned, so no more samples come from it. A failure to finish
      // is logged and leaves the exit code at 0.
      recorder->finish(g_interrupted.load() ? "interrupted" : "end");
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
    }
  }
  spdlog::info("done");
  return 0;
}

}  // namespace

int simulator_main(const std::vector<std::string>& argv) {
  std::map<std::string, docopt::value> args;
  try {
    // The two flags make docopt handle --help and --version itself, by throwing the exceptions
    // caught below; both count as success, bad arguments as exit code 1.
    args = docopt::docopt_parse(kUsage, argv, true, true);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptExitVersion&) {
    std::cout << kVersion << "\n";
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 1;
  }
  try {
    return run_simulator(args);
  } catch (const std::exception& e) {
    log_exception(spdlog::level::critical, "unhandled exception", e);
    return 1;
  }
}

}  // namespace zeb
