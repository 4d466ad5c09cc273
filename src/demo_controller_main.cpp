// demo-controller: runs batches of a recipe on the demo plant through the simulator's I/O
// link, as a plant's own controller would, and reports what it dosed.
#include <docopt/docopt.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "democontroller/controller.h"
#include "democontroller/recipe.h"
#include "democontroller/wiring.h"
#include "zeblib/config/hjson.h"
#include "zeblib/link/iolink.h"

namespace {

// docopt builds its parser from this text, so the option lines and their [default: ...] parts
// decide what the program accepts. An edit here changes behaviour as well as the help.
const char* const kUsage =
    R"(demo-controller: drive the demo plant through batches over the I/O link.

Usage:
  demo-controller [options]
  demo-controller -h | --help

Options:
  -h --help             Show this screen.
  --host <host>         Address of the simulator [default: localhost].
  --port <port>         Its UDP port [default: 2000].
  --structure <fn>      The plant's structure document [default: structure.hjson].
  --recipe <fn>         The recipe [default: recipe.hjson].
  --batches <n>         Number of batches, 0 to run until stopped; overrides the recipe's.
  --link-timeout <ms>   Milliseconds without an answer before the I/O unit counts as gone
                        [default: 1000].

Exit status: 0 when every batch ran (or Ctrl-C stopped it), 1 on a fault (a phase timed out
or a feedback never came), 2 on a bad command line, structure or recipe.
)";

// The handler does nothing but store the flag; the controller polls it before each exchange and
// unwinds from there.
std::atomic<bool> g_stop{false};
extern "C" void on_stop(int) { g_stop = true; }

// Returns the exit status: 2 for bad input, 1 for a Fault, 0 otherwise, a requested stop included.
int run(std::map<std::string, docopt::value>& args) {
  using namespace zeb::demo;
  DemoWiring wiring;
  Recipe recipe;
  int batches = 0;
  uint16_t port = 0;
  long link_timeout_ms = 1000;
  // Everything is read and checked before the link is created, so bad input ends the program
  // before any output is commanded. The wiring comes first because read_recipe() looks up the
  // silos in it.
  try {
    wiring = read_wiring(zeb::parse_hjson_file(args["--structure"].asString()));
    recipe = read_recipe(zeb::parse_hjson_file(args["--recipe"].asString()), wiring);
    batches = recipe.batches;
    // The option has no default in the usage text, so it holds a string only when given; otherwise
    // the recipe's number stands.
    if (args["--batches"].isString())
      batches = static_cast<int>(
          zeb::parse_bounded(args["--batches"].asString(), 0, 1000000, "--batches"));
    port = static_cast<uint16_t>(zeb::parse_bounded(args["--port"].asString(), 1, 65535, "--port"));
    link_timeout_ms =
        zeb::parse_bounded(args["--link-timeout"].asString(), 100, 3600000, "--link-timeout");
  } catch (const std::exception& e) {
    std::cerr << "demo-controller: " << e.what() << "\n";
    return 2;
  }

  zeb::IoClient link(args["--host"].asString(), port);
  std::cout << "demo-controller: recipe \"" << recipe.name << "\", "
            << (batches == 0 ? std::string("batches until stopped")
                             : std::to_string(batches) + " batches")
            << ", I/O unit " << link.peer() << std::endl;
  std::signal(SIGINT, on_stop);
  std::signal(SIGTERM, on_stop);
  BatchController controller(wiring, recipe, link, std::cout, g_stop);
  // The option is in milliseconds, the controller counts in seconds: 1500 becomes 1.5.
  controller.set_link_timeout(static_cast<double>(link_timeout_ms) / 1000.0);
  int status = 0;
  try {
    controller.run(batches);
  } catch (const Fault& e) {
    // Once, in the report; the exit status tells a script.
    std::cout << "FAULT: " << e.what() << std::endl;
    status = 1;
  }
  // Reports are printed after a fault or a stop too. A batch that ended before its dosing phase
  // was complete has no materials and is left out.
  for (const auto& batch : controller.results())
    if (!batch.materials.empty()) BatchController::print_report(std::cout, batch);
  std::cout << controller.link_summary() << "\n"
            << (status == 0 ? "done" : "stopped on a fault; every output is off") << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    // argv[0] is skipped. The flags turn on help handling and turn off version handling; this call
    // throws where docopt::docopt() would exit, so the exit status is chosen here.
    args =
        docopt::docopt_parse(kUsage, std::vector<std::string>(argv + 1, argv + argc), true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  }
  try {
    // Exceptions that run() does not turn into a status itself end up below and give 1.
    return run(args);
  } catch (const std::exception& e) {
    std::cerr << "demo-controller: " << e.what() << "\n";
    return 1;
  }
}
