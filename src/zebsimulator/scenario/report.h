// What plant-test hands to CI: a JUnit XML file with one testsuite and one testcase per
// scenario. Written on the main thread once the scenarios have run (or been interrupted).
#pragma once

#include <string>
#include <vector>

namespace zeb {

// One scenario's result as the report shows it.
struct ScenarioResult {
  std::string name;
  std::string file;
  bool passed = false;
  std::string message;             // the failure's reason
  int line = 0;                    // the failing step's line, 0 when none
  double seconds = 0;              // wall time the scenario took
  std::vector<std::string> lines;  // the console lines of the scenario
  std::string controller_output;   // what the controller wrote, when one ran
};

// Writes the JUnit file; false (with the reason in `error`) when it cannot be written.
bool write_junit(const std::string& path, const std::vector<ScenarioResult>& results,
                 std::string& error);

}  // namespace zeb
