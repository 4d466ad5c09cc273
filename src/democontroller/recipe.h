// A batch recipe for the demo controller: per material the silo to dose from, the target and
// tolerance in kg and the in-flight allowance to start from; the mixing time; the number of
// batches. Read from a small Hjson document (examples/demo/recipe.hjson). Plain data.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "democontroller/wiring.h"

namespace zeb::demo {

struct RecipeItem {
  std::string silo;
  double target = 0;     // kg
  double tolerance = 0;  // kg either side of the target
  double inflight = 0;   // kg expected to fall after the close command, first batch
};

struct Recipe {
  std::string name;
  int batches = 1;
  double mixing_time = 0;  // seconds of mixing once everything is in the mixer
  std::vector<RecipeItem> items;
};

// Reads and checks a recipe against the plant (every silo must exist and be dosable). Throws
// WiringError naming the entry at fault.
Recipe read_recipe(const nlohmann::ordered_json& doc, const DemoWiring& wiring);

}  // namespace zeb::demo
