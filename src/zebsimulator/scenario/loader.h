// Reads scenario files (Hjson). Every node, key and signal a scenario names is checked against
// a plant built from the structure it will run on, so that a bad file stops the run before
// anything starts. Runs on the main thread before any scenario runs.
#pragma once

#include <string>

#include "zeblib/value/errors.h"
#include "zebsimulator/scenario/scenario.h"

namespace zeb {

class NodeMap;
class SignalMemory;

// A scenario file that cannot be run; the message starts with "file:line: ".
class ScenarioError : public Error {
 public:
  using Error::Error;
};

// Reads the scenario in `path` and checks its names against `objs` and `mem` (a plant as the
// runner builds it). `have_controller` says whether a controller command was given.
// Throws ScenarioError.
Scenario load_scenario(const std::string& path, NodeMap& objs, const SignalMemory& mem,
                       bool have_controller);

// The same for scenario text already in memory; `path` only names it in messages.
Scenario load_scenario_text(const std::string& text, const std::string& path, NodeMap& objs,
                            const SignalMemory& mem, bool have_controller);

}  // namespace zeb
