/*
 * Turns the parsed recipe document into a Recipe, checking each entry as it is read, so that the
 * first bad one ends the read with a WiringError and no partial recipe is returned.
 */
#include "democontroller/recipe.h"

namespace zeb::demo {

namespace {

// A null counts as missing, so an optional key set to null gives the fallback. Zero is accepted,
// negative numbers are not.
double recipe_number(const nlohmann::ordered_json& j, const char* key, const std::string& where,
              bool required, double fallback = 0) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) throw WiringError(where + ": " + key + " is missing");
    return fallback;
  }
  if (!it->is_number() || it->get<double>() < 0)
    throw WiringError(where + ": " + key + " must be a number, 0 or more");
  return it->get<double>();
}

}  // namespace

Recipe read_recipe(const nlohmann::ordered_json& doc, const DemoWiring& wiring) {
  if (!doc.is_object()) throw WiringError("recipe: the document must be a map");
  Recipe r;
  r.name = doc.value("name", std::string("recipe"));
  // The cast drops a fraction: 2.9 becomes 2.
  r.batches = static_cast<int>(recipe_number(doc, "batches", "recipe", false, 1));
  r.mixing_time = recipe_number(doc, "mixing_time", "recipe", true);
  auto items = doc.find("materials");
  if (items == doc.end() || !items->is_array() || items->empty())
    throw WiringError("recipe: materials must list at least one {silo, target, tolerance}");
  for (const auto& j : *items) {
    if (!j.is_object() || !j.contains("silo") || !j["silo"].is_string())
      throw WiringError("recipe: every material needs a silo");
    RecipeItem item;
    item.silo = j["silo"].get<std::string>();
    const std::string where = "recipe: " + item.silo;
    // Called only for its exception, which rejects a silo the plant does not have.
    wiring.silo(item.silo);
    // Silo names must be unique because the controller keeps its allowances by silo.
    for (const auto& other : r.items)
      if (other.silo == item.silo) throw WiringError(where + ": listed twice");
    item.target = recipe_number(j, "target", where, true);
    item.tolerance = recipe_number(j, "tolerance", where, true);
    item.inflight = recipe_number(j, "inflight", where, false, 0);
    r.items.push_back(item);
  }
  return r;
}

}  // namespace zeb::demo
