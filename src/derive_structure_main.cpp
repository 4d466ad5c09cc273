// derive-structure: prints the plant the simulator derives from a controller's base.ini,
// parameters.ini and settings.ini as a JSON structure document, so that a user can see what the
// simulator would build and start a structure.hjson of their own from it.
#include <docopt/docopt.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "zeblib/derive/derive.h"
#include "zeblib/process/log.h"
#include "zeblib/value/value_json.h"

namespace {

// docopt parses the command line by this text, so the argument and option names in it must stay
// the same as the keys that run() looks up with args.at(), which throws on a name it does not
// find.
const char* const kUsage =
    R"(Derive structure.

Prints the plant structure that the simulator derives from the controller's
configuration files, as JSON on standard output. Messages of the derivation go
to standard error.

Usage:
  derive-structure [options] <base.ini> <parameters.ini> <settings.ini>
  derive-structure -h | --help

Options:
  -h --help                Show this screen.
  -q --quiet               Show only warnings and problems, not the derivation's steps.

Exit status: 0 when the plant can run, 2 when it has problems that would stop the
simulator (they are listed on standard error; the structure is printed all the
same), 1 when the files cannot be read.
)";

int run(const std::map<std::string, docopt::value>& args) {
  const bool quiet = args.at("--quiet").asBool();
  // With --quiet the level is warn rather than something higher, because run() reports the plant's
  // problems as warnings and they must still appear.
  zeb::logging_setup(quiet ? spdlog::level::warn : spdlog::level::debug, std::nullopt, true);
  const std::string base = args.at("<base.ini>").asString();
  const std::string parameters = args.at("<parameters.ini>").asString();
  const std::string settings = args.at("<settings.ini>").asString();
  // All three paths are checked before the derivation starts; a directory fails the test as well
  // as a missing file, and the first failure ends the run.
  for (const std::string& fn : {base, parameters, settings}) {
    if (!std::filesystem::is_regular_file(fn)) {
      spdlog::critical("no such file: {}", fn);
      return 1;
    }
  }
  const zeb::DerivedPlant plant = zeb::derive_plant(base, parameters, settings);
  // Printed before the gaps are looked at, so the document is complete on standard output even
  // when the exit status is 2.
  std::cout << zeb::value_to_json(zeb::Value(plant.structure)).dump(2) << "\n";
  const std::vector<std::string> gaps = zeb::derivation_gaps(plant);
  for (const std::string& gap : gaps) spdlog::warn("problem: {}", gap);
  return gaps.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, docopt::value> args;
  try {
    // The last argument, false, tells docopt that there is no --version to handle, so only the
    // help and the argument exceptions are caught here.
    args = docopt::docopt_parse(kUsage, {argv + 1, argv + argc}, true, false);
  } catch (const docopt::DocoptExitHelp&) {
    std::cout << kUsage;
    return 0;
  } catch (const docopt::DocoptArgumentError& e) {
    std::cerr << e.what() << "\n\n" << kUsage;
    return 2;
  }
  try {
    return run(args);
  } catch (const std::exception& e) {
    zeb::log_exception(spdlog::level::critical, "cannot derive the structure", e);
    return 1;
  }
}
