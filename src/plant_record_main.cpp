// plant-record: looks at, compares, plots and replays recordings of simulator runs.
#include <docopt/docopt.h>

#include <csignal>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "zeblib/record/record_state.h"
#include "zeblib/record/record_tools.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/version.h"

namespace {

// docopt takes the commands and options from these patterns, so a name changed here must change in
// run() too. Diff has a second pattern for --since that leaves out --align, which makes docopt
// refuse the two together. The time and relative tolerances and the host have defaults, so their
// texts are present even when the user does not give them.
const char* const kUsage =
    R"(Plant record: look at, compare, plot and replay recordings of simulator runs.

Usage:
  plant-record info <file>
  plant-record show <file> [--since <t>] [--till <t>] [--csv] [<name>...]
  plant-record plot <file> <name>... -o <out>
  plant-record diff <a> <b> [--tolerance <name=x>]... [--time-tolerance <s>] [--relative-tolerance <r>] [--align <name>] [--only <pattern>]... [--ignore <pattern>]... [--ignore-kind <kind>]... [--all] [--json] [<name>...]
  plant-record drive <file> --port <port> [--host <host>]
  plant-record drive <file> --port <port> [--host <host>] --since <t>
  plant-record diff <a> <b> --since <t> [--tolerance <name=x>]... [--time-tolerance <s>] [--relative-tolerance <r>] [--only <pattern>]... [--ignore <pattern>]... [--ignore-kind <kind>]... [--all] [--json] [<name>...]
  plant-record state <file> --at <t> [-o <out>]
  plant-record -h | --help
  plant-record --version

Options:
  -h --help                Show this screen.
  --version                Show version.
  --since <t>              Start at t seconds after the start of the recording.
  --till <t>               End at t seconds after the start of the recording.
  --csv                    One column per name, one row per change.
  -o <out>                 The HTML file to write.
  --tolerance <name=x>     Allowed difference of a name's values (repeatable).
  --time-tolerance <s>     Allowed time between matching changes [default: 0.5].
  --relative-tolerance <r>  Allowed difference of values, as a part of their full range
                           [default: 0.03].
  --align <name>           Count times from the first change of <name> ("start": from the
                           start) instead of from the controller's first output change.
  --only <pattern>         Compare only names matching the shell pattern (repeatable).
  --ignore <pattern>       Leave out names matching the shell pattern (repeatable).
  --ignore-kind <kind>     Leave out events of a kind: scenario, override_set, force_set, ...
                           (repeatable).
  --all                    Compare random and clock values too.
  --json                   The verdict and the differences as one JSON object.
  --port <port>            UDP port of the simulator to drive.
  --host <host>            Host of the simulator to drive [default: 127.0.0.1].
  --at <t>                 The plant time, seconds after the start of the recording.

Times are seconds; the format of a file follows its name: .jsonl, .jsonl.xz, .msgpack,
.msgpack.xz. Exit status: 0 done (diff: the recordings match), 1 diff: they differ,
2 a file cannot be read, a name is unknown or a time lies outside the recording,
3 diff: a recording is incomplete (cut short, damaged, with a gap or dropped records, or
ending earlier than the other).
state writes the plant state at --at as the simulator's state file (to standard output
unless -o names a file), which `simulator --initial-state` starts from; drive --since
replays the outputs from that time on, and diff --since compares <a> from that time with
<b> from its start (the run started from that state).
)";

// Shared by the signal handler and the replay, which gets its address through DriveOptions::stop.
// It has static storage, so the pointer stays valid for the whole run.
std::atomic<bool> g_stop{false};
extern "C" void on_stop(int) { g_stop.store(true); }

// Gives an empty string when the key is unknown, was not given or holds another kind of value, so
// callers treat "" as "not given" and docopt's asString() is never called on a value that would
// make it throw.
std::string text(const std::map<std::string, docopt::value>& args, const std::string& key) {
  auto it = args.find(key);
  return it != args.end() && it->second && it->second.isString() ? it->second.asString() : "";
}

// The same for repeatable options and arguments: without a list of strings the result is an empty
// list.
std::vector<std::string> texts(const std::map<std::string, docopt::value>& args,
                               const std::string& key) {
  auto it = args.find(key);
  if (it == args.end() || !it->second || !it->second.isStringList()) return {};
  return it->second.asStringList();
}

// Serves the command words as well as the options, since docopt reports both as booleans.
bool flag(const std::map<std::string, docopt::value>& args, const std::string& key) {
  auto it = args.find(key);
  return it != args.end() && it->second && it->second.isBool() && it->second.asBool();
}

// A number the user gave; throws ValueError naming the option.
double number(const std::string& option, const std::string& s) {
  // std::stod stops at the first character that does not fit and reports in `used` how many it
  // consumed. For "12s" that is 2 of 3 characters, so the comparison below refuses the text
  // instead of reading it as 12.
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(s, &used);
  } catch (const std::exception&) {
    // Text without a leading number and values beyond the range of a double make std::stod throw;
    // both then take the same error path as trailing characters.
    used = 0;
  }
  if (used == 0 || used != s.size())
    throw zeb::ValueError(option + " needs a number, not \"" + s + "\"");
  return v;
}

// Keeps "not given" apart from zero: --since 0 yields a value of 0, while leaving the option out
// yields nullopt.
std::optional<double> maybe_number(const std::map<std::string, docopt::value>& args,
                                   const std::string& key) {
  const std::string s = text(args, key);
  if (s.empty()) return std::nullopt;
  return number(key, s);
}

// Turns the arguments of the chosen command into its options and returns that command's exit
// status unchanged. Whatever is not info, show, plot, diff or state must be drive, because docopt
// has already refused everything else; a new command therefore needs its branch before the drive
// code at the end.
int run(const std::map<std::string, docopt::value>& args) {
  if (flag(args, "info")) return zeb::record_info(text(args, "<file>"), std::cout, std::cerr);
  if (flag(args, "show")) {
    zeb::ShowOptions o;
    o.since = maybe_number(args, "--since");
    o.till = maybe_number(args, "--till");
    o.csv = flag(args, "--csv");
    o.names = texts(args, "<name>");
    return zeb::record_show(text(args, "<file>"), o, std::cout, std::cerr);
  }
  if (flag(args, "plot")) {
    zeb::PlotOptions o;
    o.names = texts(args, "<name>");
    o.output = text(args, "-o");
    return zeb::record_plot(text(args, "<file>"), o, std::cout, std::cerr);
  }
  if (flag(args, "diff")) {
    zeb::DiffOptions o;
    o.time_tolerance = number("--time-tolerance", text(args, "--time-tolerance"));
    o.relative_tolerance = number("--relative-tolerance", text(args, "--relative-tolerance"));
    // The negated comparisons also refuse NaN, which std::stod accepts and which a plain test for
    // < 0 would let pass.
    if (!(o.time_tolerance >= 0) || !(o.relative_tolerance >= 0))
      throw zeb::ValueError("--time-tolerance and --relative-tolerance need numbers of 0 or more");
    o.only = texts(args, "--only");
    o.ignore = texts(args, "--ignore");
    o.ignore_kinds = texts(args, "--ignore-kind");
    o.compare_all = flag(args, "--all");
    o.json = flag(args, "--json");
    for (const std::string& t : texts(args, "--tolerance")) {
      // Splits at the last '=', so that a name may itself contain one: "a=b=0.5" sets 0.5 for the
      // name "a=b". A text without '=' or with nothing before it is refused.
      auto eq = t.rfind('=');
      if (eq == std::string::npos || eq == 0)
        throw zeb::ValueError("--tolerance needs NAME=X, not \"" + t + "\"");
      // The option text handed to number() includes the name, so the error tells which of several
      // tolerances is wrong. When a name is given twice, the later value replaces the earlier.
      o.tolerances[t.substr(0, eq)] = number("--tolerance " + t.substr(0, eq), t.substr(eq + 1));
    }
    o.names = texts(args, "<name>");
    // Assigned only when given, so that otherwise the default of DiffOptions stays in force.
    if (std::string align = text(args, "--align"); !align.empty()) o.align = align;
    o.since = maybe_number(args, "--since");
    return zeb::record_diff(text(args, "<a>"), text(args, "<b>"), o, std::cout, std::cerr);
  }
  // The usage pattern makes --at mandatory, so number() gets a text here; -o may be missing and is
  // then passed on as an empty string.
  if (flag(args, "state"))
    return zeb::record_state(text(args, "<file>"), number("--at", text(args, "--at")),
                             text(args, "-o"), std::cout, std::cerr);
  zeb::DriveOptions o;
  o.since = maybe_number(args, "--since");
  o.host = text(args, "--host");
  const double port = number("--port", text(args, "--port"));
  // The range is tested before the cast, because converting a double that does not fit into an int
  // is undefined. The cast then detects fractions: 80.5 becomes 80, which differs, and is refused.
  if (port < 1 || port > 65535 || port != static_cast<int>(port))
    throw zeb::ValueError("--port needs a port number from 1 to 65535");
  o.port = static_cast<uint16_t>(port);
  o.stop = &g_stop;
  // Only drive takes over these signals, after the flag's address is in the options; the other
  // commands keep the default behaviour and end at once.
  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  return zeb::record_drive(text(args, "<file>"), o, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    // The last argument, true, lets docopt handle --version by throwing DocoptExitVersion, which
    // is why that exception has its own handler.
    args = docopt::docopt_parse(kUsage, std::vector<std::string>(argv + 1, argv + argc), true,
                                true);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptExitVersion&) {
    std::cout << zeb::kVersion << "\n";
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  }
  try {
    return run(args);
  } catch (const std::exception& e) {
    // Exceptions, bad option values among them, exit with 2, which leaves 1 and 3 to the results
    // of a comparison.
    std::cerr << "plant-record: " << e.what() << "\n";
    return 2;
  }
}
