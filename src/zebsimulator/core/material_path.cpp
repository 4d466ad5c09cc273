/*
 * Resolves the nodes that material flows between, hands material on to a node's sink, and stops
 * hand-overs that run in a circle.
 */
#include "zebsimulator/core/material_path.h"

#include <string>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/sink.h"

namespace zeb {

Node& linked_node(const NodeMap& objs, const Node& from, std::string_view key,
                  const Value& target) {
  if (!target.truthy())
    throw StructureError(from.name + ": key '" + std::string(key) + "' is missing");
  if (!target.is_str())
    throw StructureError(from.name + ": key '" + std::string(key) + "' must name a node, got " +
                         target.repr());
  Node* node = from.linked(objs, target.as_str());
  if (!node)
    throw StructureError(from.name + ": " + std::string(key) + " '" + target.as_str() +
                         "' is not a node of the structure");
  return *node;
}

// Tries the link lookup of `from` first and falls back on the registry's own `at`.
Node& node_named(const NodeMap& objs, const Node& from, const std::string& name) {
  Node* node = from.linked(objs, name);
  return node ? *node : objs.at(name);
}

Contents hand_over(NodeMap& objs, const Node& from, const Contents& offer, double t, double dt) {
  return sink_node(from, objs).add_contents(objs, offer, t, dt);
}

// The flag outlives the guard, so a nested entry finds it set: if A passes to B and B back to A,
// the second guard on A throws, leaving the flag as the first one set it.
PassOnGuard::PassOnGuard(bool& passing, const Node& node) : passing_(passing) {
  if (passing_)
    throw StructureError(node.name + ": material passed on comes back to " + node.name +
                         "; its sink or overflow leads round in a circle");
  passing_ = true;
}

}  // namespace zeb
