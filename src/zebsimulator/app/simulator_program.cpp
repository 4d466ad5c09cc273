#include "zebsimulator/app/simulator_program.h"

#include <docopt/docopt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "zeblib/config/config_error.h"
#include "zeblib/config/structure.h"
#include "zeblib/derive/derive.h"
#include "zeblib/link/antirouter.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/process/files.h"
#include "zeblib/process/log.h"
#include "zeblib/process/process_memory.h"
#include "zeblib/process/quitfile.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/app/plant_session.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/core/version.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/io_view.h"
#include "zebsimulator/monitor/web.h"
#include "zebsimulator/plant/plant_check.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb {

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
  --monitor-port <port>    Web monitor's TCP port (7777 if not given; 0: no monitor).
  --monitor-host <addr>    Address the monitor listens on (all addresses if not given).
  --monitor-allow-host <names>  More host names the monitor answers under (comma-separated).
  --monitor-token-file <fn>  Take monitor commands only with the token this file holds.
  --peer <addr>            Answer only the controller at addr or addr:port.
  --log-file <fn>          Log file (/zebctl/log/simulator.log if not given).
  --record <file>          Record the run (.jsonl, .jsonl.xz, .msgpack, .msgpack.xz).
  --record-every <s>       Seconds between samples of node values [default: 0.1].
  --check                  Check the plant file, list what is wrong with it and exit.
  --strict                 Treat the plant check's warnings as errors.
  --metrics-port <port>    Also serve /healthz and /metrics alone, read-only, on this port.
  --initial-state <fn>     Start from a saved plant state (GET /simulator/state's file).

Ports: --port is the UDP port of the I/O link the controller talks to (2000 when not
given, and when its value is not a whole number); --monitor-port is the web monitor
(http://localhost:7777/ by default; /healthz and /metrics for scripts); --metrics-port
serves /healthz and /metrics alone on all addresses, so that a monitoring system elsewhere
needs no access to the monitor, whose commands change the plant.
The log goes to the console and to the log file. Creating a file named "quit" in the
working directory stops the simulator, as do Ctrl-C and SIGTERM.
The plant is checked before it runs: errors (a key that needs a number, a signal name
that is not an I/O address, a sink naming no node, a ring in the material path) stop
start-up, warnings (an unknown key, an input driven by two nodes) are logged.
Exit status: 0 after a normal stop; 1 when start-up fails (missing or bad configuration,
an error the plant check finds, a port that cannot be bound, a log file that cannot be
written, a plant that fails at its first pass) or the command line is wrong; 3 when an
error inside the simulation cycle ended the run (logged as "unexpected exception").
With --check: 0 when the plant has no errors (no warnings either with --strict), else 1.
)";

namespace {

constexpr const char* kLogFile = "/zebctl/log/simulator.log";
constexpr int kDefaultPort = 2000;
// The run ended by an error inside the cycle after the plant had run: the log says what.
constexpr int kCycleFailed = 3;

// Cleared by the quit-file handler and by SIGINT / SIGTERM; the cycle runs while it is set.
std::atomic<bool> g_run{false};
// Set by SIGINT / SIGTERM: the console's interrupt or a service manager's stop.
std::atomic<bool> g_interrupted{false};

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_stop_signal(int) {
  g_interrupted.store(true);
  g_run.store(false);
}

// Signals that ask for something else than a stop; the handlers only set flags, which the
// simulation thread reads after its next pass (logging is not safe inside a handler).
std::atomic<bool> g_reopen_log{false};    // SIGHUP: logrotate moved the log file away
std::atomic<uint32_t> g_ignored{0};       // bit n: signal n arrived and is ignored
std::atomic<int> g_fatal_signal{0};       // a signal that ends the run (exit 128 + its number)
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers need lock-free flags");

extern "C" void on_reopen_signal(int) { g_reopen_log.store(true); }
extern "C" void on_ignored_signal(int sig) { g_ignored.fetch_or(1u << sig); }
extern "C" void on_fatal_signal(int sig) {
  g_fatal_signal.store(sig);
  on_stop_signal(sig);
}

// What each caught signal does. SIGSEGV, SIGBUS and the other faults of the program itself keep
// their default: nothing is attempted after them.
void catch_signals() {
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
  std::signal(SIGHUP, on_reopen_signal);
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM}) std::signal(sig, on_ignored_signal);
  for (int sig : {SIGQUIT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT})
    std::signal(sig, on_fatal_signal);
}

// On the simulation thread, after a pass: what the signals that arrived ask for.
void act_on_caught_signals() {
  if (g_reopen_log.exchange(false)) {
    if (std::optional<std::string> failed = reopen_log_file()) {
      spdlog::warn("SIGHUP: the log file could not be reopened ({}); writing on to the old one",
                   *failed);
    } else {
      spdlog::info("SIGHUP: log file reopened");
    }
  }
  if (const uint32_t ignored = g_ignored.exchange(0)) {
    for (int sig = 1; sig < 32; ++sig)
      if (ignored & (1u << sig)) spdlog::info("SIG{} received, ignored", sigabbrev_np(sig));
  }
}

void quit_file_handler() {
  spdlog::info("quit file handler executed");
  g_run.store(false);
}

std::optional<std::string> option(const std::map<std::string, docopt::value>& args,
                                  const std::string& name) {
  auto it = args.find(name);
  if (it == args.end() || !it->second || !it->second.isString()) return std::nullopt;
  return it->second.asString();
}

// The I/O link's port. A whole number names the port, and one outside 0 to 65535 stops
// start-up as a port that cannot be bound; any other text falls back to 2000, with a warning
// naming the text ignored.
int parse_port(const std::optional<std::string>& text) {
  if (!text) return kDefaultPort;
  const std::string& s = *text;
  const size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  const bool whole = sign < s.size() && s.find_first_not_of("0123456789", sign) == s.npos;
  if (!whole) {
    spdlog::warn("--port {}: not a whole number, ignored; using port {}", s, kDefaultPort);
    return kDefaultPort;
  }
  const size_t first = std::min(s.find_first_not_of('0', sign), s.size());
  const std::string digits = s.substr(first);
  const bool zero = digits.empty();
  if (!zero && (s[0] == '-' || digits.size() > 5 || std::stoi(digits) > 65535)) {
    throw OptionError("--port " + s + ": unable to bind, a port is 0 to 65535");
  }
  return zero ? 0 : std::stoi(digits);
}

// A port of a new option: a whole number from 0 to 65535, anything else stops start-up.
int parse_strict_port(const std::string& option_name, const std::string& s) {
  const bool digits = !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == s.npos;
  if (!digits || std::stoi(s) > 65535) {
    throw OptionError(option_name + " " + s + ": not a port, a port is 0 to 65535");
  }
  return std::stoi(s);
}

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

// Follows the CRITICAL line of a missing INI file: where the file was looked for, and how to
// name the plant instead.
void explain_missing(const std::string& file) {
  std::string looked;
  for (const std::string& path : locations(file)) looked += (looked.empty() ? "" : ", ") + path;
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  spdlog::info(
      "looked for {} in {} (relative paths from {}); name the plant with --structure-hjson <fn> "
      "(a structure document, see docs/structure-hjson.md) or with --base-ini, "
      "--parameters-ini and --settings-ini",
      file, looked, cwd);
}

// Chooses the plant description; false (after the CRITICAL line) when an INI file is missing.
bool choose_source(PlantSource& src) {
  if (!src.structure_hjson && !src.base_ini) {
    spdlog::warn("structure.hjson path not specified, trying autodetection");
    src.structure_hjson = try_file({"../set/structure.hjson", "/zebctl/set/structure.hjson"});
  }
  if (src.structure_hjson) {
    spdlog::info("using structure.hjson in {}", *src.structure_hjson);
    return true;
  }
  std::pair<const char*, std::optional<std::string>*> files[] = {
      {"base.ini", &src.base_ini},
      {"parameters.ini", &src.parameters_ini},
      {"settings.ini", &src.settings_ini}};
  for (auto& [file, path] : files) {
    if (*path) continue;
    spdlog::warn("{} path not specified, trying autodetection", file);
    *path = try_file(locations(file));
  }
  for (auto& [file, path] : {files[0], files[2], files[1]}) {
    if (!*path) {
      spdlog::critical("no {} file!", file);
      explain_missing(file);
      return false;
    }
    spdlog::info("using {} in {}", file, **path);
  }
  return true;
}

// A plant derived from INI files carries the controller's own parameters: no key of it is a
// user's slip.
PlantCheckOptions check_options(const PlantSource& src) {
  PlantCheckOptions options;
  options.unknown_keys = src.structure_hjson.has_value();
  return options;
}

// The plant check's findings, logged; a StructureError listing the errors (and the warnings
// under --strict) when there are any.
void check_before_start(const Structure& structure, const PlantCheckOptions& options,
                        bool strict) {
  std::string errors;
  size_t count = 0;
  for (const PlantFinding& f : check_plant(structure, class_table(), options)) {
    if (f.error || strict) {
      errors += "\n" + f.message;
      ++count;
    } else {
      spdlog::warn("{}", f.message);
    }
  }
  if (count > 0) {
    throw StructureError("the plant check found " + std::to_string(count) +
                         (count == 1 ? " error" : " errors") + " (the plant has not started):" +
                         errors);
  }
}

// A failure as a user reads it: what went wrong, without the program's type names.
void log_failure(spdlog::level::level_enum level, const std::string& message,
                 const std::exception& e) {
  spdlog::log(level, "{}\n{}", message, e.what());
}

// The controller named by --peer; a text that names none stops start-up naming the option.
std::optional<PeerFilter> parse_peer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return PeerFilter::parse(*text);
  } catch (const SocketError& e) {
    throw OptionError("--peer " + *text + ": " + e.what());
  }
}

// A plant started from a saved state stands as saved until its controller's first packet: the
// state holds the controller's last outputs, and plant time passing without the controller
// would not continue the saved run. Its clock starts there as the saved one stood: the clock
// times the state holds (a mixer's motor start), moved to the moment the state was applied
// (`applied`, steady clock), move on by the wait, so a motor that had 2 s of its start left
// still has them at the first pass. Returns at once when the run is stopped meanwhile.
void wait_for_controller(PlantSession& session, double applied) {
  spdlog::info("the plant stands as saved until the controller's first packet");
  while (g_run.load() && session.router().stats().packets_received == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double waited = SteadyClock().now() - applied;
  session.with_plant([waited](NodeMap& objs, SignalMemory&) { move_clock_times(objs, waited); });
}

// Console and log file; a log file that cannot be written stops start-up naming the option.
void setup_log(const std::string& log_file) {
  try {
    logging_setup(spdlog::level::debug, log_file);
  } catch (const std::exception& e) {
    logging_setup(spdlog::level::debug);  // the console, in the program's line format
    throw FileError("--log-file " + log_file + ": unable to write the log: " + e.what(), log_file);
  }
}

// Where and whether the monitor runs.
struct MonitorPlace {
  int port = kMonitorPort;  // 0: no monitor
  std::string host = "::";
  bool port_given = false;  // a port the user asked for must be had, or start-up stops
  std::vector<std::string> allow_hosts;  // served besides addresses and the machine's names
  std::string token;                     // commands must carry it; empty: none
};

// The token a file holds, blanks around it dropped. It goes into the page and a header, so it
// is refused unless it is 16 to 256 characters of letters, digits and "-_.~+/=".
std::string read_monitor_token(const std::string& fn) {
  std::ifstream in(fn);
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw FileError("--monitor-token-file " + fn + ": cannot read it", fn);
  const size_t first = token.find_first_not_of(" \t\r\n");
  const size_t last = token.find_last_not_of(" \t\r\n");
  token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
  const bool fits = token.size() >= 16 && token.size() <= 256 &&
                    std::all_of(token.begin(), token.end(), [](unsigned char c) {
                      return std::isalnum(c) || std::strchr("-_.~+/=", c) != nullptr;
                    });
  if (!fits) {
    throw OptionError("--monitor-token-file " + fn +
                      ": the token must be 16 to 256 letters, digits or -_.~+/= (for example "
                      "the output of: head -c 24 /dev/urandom | base64)");
  }
  return token;
}

MonitorPlace monitor_place(const std::map<std::string, docopt::value>& args) {
  MonitorPlace m;
  if (auto port = option(args, "--monitor-port")) {
    m.port = parse_strict_port("--monitor-port", *port);
    m.port_given = true;
  }
  if (auto host = option(args, "--monitor-host")) m.host = *host;
  if (auto names = option(args, "--monitor-allow-host")) {
    std::stringstream list(*names);
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) m.allow_hosts.push_back(name);
  }
  if (auto fn = option(args, "--monitor-token-file")) m.token = read_monitor_token(*fn);
  return m;
}

bool switch_given(const std::map<std::string, docopt::value>& args, const std::string& name) {
  auto it = args.find(name);
  return it != args.end() && it->second && it->second.isBool() && it->second.asBool();
}

// The plant description the command line names; choose_source() fills in what it leaves out.
PlantSource source_of(const std::map<std::string, docopt::value>& args) {
  PlantSource src;
  src.structure_hjson = option(args, "--structure-hjson");
  src.base_ini = option(args, "--base-ini");
  src.parameters_ini = option(args, "--parameters-ini");
  src.settings_ini = option(args, "--settings-ini");
  return src;
}

// `simulator --check`: reads the plant as start-up would, lists every finding on standard output
// ("warning: ..." / "error: ...") and says whether the plant would start.
int check_only(const std::map<std::string, docopt::value>& args) {
  if (auto log_file = option(args, "--log-file")) {
    setup_log(*log_file);
  } else {
    logging_setup(spdlog::level::warn);
  }
  const bool strict = switch_given(args, "--strict");
  PlantSource src = source_of(args);
  if (!choose_source(src)) return 1;
  // A derived plant is the three files together: an error may lie in any of them.
  const std::string plant = src.structure_hjson ? *src.structure_hjson
                                                : *src.base_ini + ", " + *src.parameters_ini +
                                                      ", " + *src.settings_ini;
  size_t errors = 0, warnings = 0;
  try {
    const Structure structure = read_plant(src);
    for (const PlantFinding& f : check_plant(structure, class_table(), check_options(src))) {
      std::cout << (f.error ? "error: " : "warning: ") << f.message << "\n";
      ++(f.error ? errors : warnings);
    }
    if (errors == 0) {
      // What only building the nodes finds: unknown types, keys a class rejects.
      const spdlog::level::level_enum level = spdlog::get_level();
      spdlog::set_level(spdlog::level::warn);
      try {
        make_objs(structure, class_table());
      } catch (const std::exception&) {
        spdlog::set_level(level);
        throw;
      }
      spdlog::set_level(level);
    }
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    ++errors;
  }
  const bool failed = errors > 0 || (strict && warnings > 0);
  std::cout << plant << ": " << errors << (errors == 1 ? " error, " : " errors, ") << warnings
            << (warnings == 1 ? " warning" : " warnings")
            << (failed ? "; the plant would not start" : "; the plant would start") << "\n";
  return failed ? 1 : 0;
}

// The recorder of --record, its file created now so that a path that cannot be written stops
// start-up before anything runs; false (after the CRITICAL line) when it cannot record. No
// --record leaves `recorder` empty.
bool open_recorder(const std::map<std::string, docopt::value>& args, ThreadStates& threads,
                   std::unique_ptr<Recorder>& recorder) {
  const std::optional<std::string> record = option(args, "--record");
  if (!record) return true;
  RecorderOptions ro;
  ro.writer_failed = [&threads](const std::string& e) { threads.failed("recorder", e); };
  try {
    ro.record_every = std::stod(option(args, "--record-every").value_or("0.1"));
  } catch (const std::exception&) {
    ro.record_every = 0;
  }
  if (!(ro.record_every > 0)) {
    spdlog::critical("--record-every needs a positive number of seconds");
    return false;
  }
  try {
    recorder = std::make_unique<Recorder>(*record, ro);
  } catch (const std::exception& e) {
    spdlog::critical("cannot record: {}", e.what());
    return false;
  }
  spdlog::info("recording to {}", *record);
  threads.running("recorder");
  return true;
}

// The saved plant state of --initial-state, and the steady clock when it was applied.
struct InitialState {
  std::optional<std::string> file;
  double applied = 0;
};

// What the command line asks of the plant session. `src`, `threads` and `initial` are borrowed
// and must outlive the session.
SessionOptions options_for_session(int io_port, const std::optional<PeerFilter>& peer,
                                   const MonitorPlace& monitor, std::optional<int> metrics_port,
                                   const PlantSource& src, ThreadStates& threads,
                                   std::chrono::steady_clock::time_point started,
                                   InitialState& initial) {
  SessionOptions options;
  options.io_port = io_port;
  options.peer = peer;
  if (monitor.port != 0) options.monitor_port = monitor.port;
  options.monitor_host = monitor.host;
  options.monitor_allow_hosts = monitor.allow_hosts;
  options.monitor_token = monitor.token;
  // The monitor's page and assets lie next to the executable.
  options.monitor_files = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  options.metrics_port = metrics_port;
  options.controller_names = [&src] {
    return src.structure_hjson ? ControllerNames() : controller_names_of_file(*src.base_ini);
  };
  options.threads = &threads;
  options.started = started;
  if (initial.file)
    options.initial_state = [&initial](NodeMap& objs, SignalMemory& mem, AntiRouter& link) {
      const Value state = read_plant_state(*initial.file);
      initial.applied = SteadyClock().now();
      apply_plant_state(objs, mem, &link, state, *initial.file, initial.applied);
    };
  return options;
}

// A listener the user asked for by its port must have bound, or start-up stops naming it; then
// where to look and where the controller talks, in one line each.
void announce_listeners(PlantSession& session, const std::optional<std::string>& metrics_text,
                        const MonitorPlace& monitor) {
  if (metrics_text) {
    if (!session.metrics_bound()) {
      throw SocketError("--metrics-port " + *metrics_text + ": unable to listen on :: port " +
                        *metrics_text);
    }
    spdlog::info("metrics on http://[::]:{}/metrics and /healthz (read-only)",
                 session.metrics_port());
  }

  const bool monitor_bound = session.monitor_bound();
  if (monitor.port != 0 && !monitor_bound && monitor.port_given) {
    throw SocketError("--monitor-port " + std::to_string(monitor.port) + ": unable to listen on " +
                      monitor.host + " port " + std::to_string(monitor.port));
  }
  const std::string host = monitor.host.find(':') != std::string::npos ? "[" + monitor.host + "]"
                                                                       : monitor.host;
  spdlog::info("{}, I/O unit on UDP {}",
               monitor_bound
                   ? "monitor on http://" + host + ":" + std::to_string(session.monitor_port()) +
                         "/"
               : monitor.port == 0
                   ? std::string("no monitor (--monitor-port 0)")
                   : "no monitor (TCP port " + std::to_string(monitor.port) + " could not be bound)",
               session.io_port());
}

// Runs the cycle until it is stopped; returns the exit status: 0, or 1 when the plant failed
// at its first pass (it never ran: a start-up failure), or kCycleFailed.
int run_cycle(PlantSession& session) {
  RunOptions options;
  options.interrupted = &g_interrupted;
  options.after_pass = [](double) { act_on_caught_signals(); };
  try {
    session.run(g_run, options);
  } catch (const std::exception& e) {
    log_failure(spdlog::level::err, "unexpected exception", e);
    const bool first_pass = session.passes() == 0;
    if (first_pass) spdlog::critical("the plant failed at its first pass: start-up failed");
    return first_pass ? 1 : kCycleFailed;
  }
  return 0;
}

// Stops the threads in order and closes the recording, its last line saying why it ended.
void shut_down(PlantSession& session, QuitFile& quit_file, Recorder* recorder) {
  if (g_interrupted.load()) spdlog::debug("KeyboardInterrupt");
  spdlog::info("exiting");
  session.stop();
  quit_file.stop_checking();
  if (recorder) {
    try {
      recorder->finish(g_interrupted.load() ? "interrupted" : "end");
    } catch (const std::exception& e) {
      spdlog::error("{}", e.what());
    }
  }
  spdlog::info("done");
}

int run_simulator(const std::map<std::string, docopt::value>& args) {
  if (switch_given(args, "--check")) return check_only(args);
  // The stop signals are caught from the start: an interrupt during start-up ends the run as an
  // interrupted one once start-up is through, instead of killing the program without a line.
  g_run.store(true);
  catch_signals();
  const auto started = std::chrono::steady_clock::now();
  setup_log(option(args, "--log-file").value_or(kLogFile));
  spdlog::info("****************************************");
  spdlog::info("simulator v{} starting", kVersion);
  const int port = parse_port(option(args, "--port"));
  const std::optional<PeerFilter> peer_filter = parse_peer(option(args, "--peer"));
  const MonitorPlace monitor = monitor_place(args);

  // The threads' states outlive every thread that reports into them.
  ThreadStates threads;
  std::unique_ptr<Recorder> recorder;
  if (!open_recorder(args, threads, recorder)) return 1;
  PlantSource src = source_of(args);
  if (!choose_source(src)) return 1;

  QuitFile quit_file("quit");
  if (quit_file.check_and_delete()) spdlog::info("stale quit file found, deleted");

  std::optional<int> metrics_port;
  const std::optional<std::string> metrics_text = option(args, "--metrics-port");
  if (metrics_text) metrics_port = parse_strict_port("--metrics-port", *metrics_text);

  InitialState initial{option(args, "--initial-state")};
  PlantSession session(options_for_session(port, peer_filter, monitor, metrics_port, src, threads,
                                           started, initial));
  session.open_link();
  if (peer_filter) spdlog::info("answering only the controller at {}", *option(args, "--peer"));
  const bool strict = switch_given(args, "--strict");
  session.build(src, [&src, strict](const Structure& structure) {
    check_before_start(structure, check_options(src), strict);
  });

  quit_file.start_checking(quit_file_handler);
  if (recorder) session.record_to(*recorder);
  session.start();
  announce_listeners(session, metrics_text, monitor);

  if (initial.file) wait_for_controller(session, initial.applied);
  const int status = run_cycle(session);
  const int fatal = g_fatal_signal.load();
  if (fatal != 0) spdlog::warn("SIG{} received: shutting down", sigabbrev_np(fatal));
  shut_down(session, quit_file, recorder.get());
  // A signal that ends the run says so in the exit status, as it would have without the
  // shutdown; SIGINT and SIGTERM are the ordinary stop (0).
  return fatal != 0 && status == 0 ? 128 + fatal : status;
}

}  // namespace

int simulator_main(const std::vector<std::string>& argv) {
  keep_freed_memory();
  std::map<std::string, docopt::value> args;
  try {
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
    log_failure(spdlog::level::critical, "unhandled exception", e);
    return 1;
  }
}

}  // namespace zeb
