// Finding the node that takes a node's material: the one named by the `sink` key of its
// description. Shared by every piece of equipment that hands material on. Simulation thread.
#pragma once

#include <string>

#include "zeblib/errors.h"
#include "zebsimulator/node.h"
#include "zebsimulator/node_map.h"

namespace zeb {

// The node named by `node`'s `sink`. StructureError naming the node and the key when the key is
// absent, null, empty or not text, or names no node of the registry.
inline Node& sink_node(const Node& node, NodeMap& objs) {
  const Value* sink = node.d.find("sink");
  if (!sink || !sink->truthy()) throw StructureError(node.name + ": key 'sink' is missing");
  if (!sink->is_str())
    throw StructureError(node.name + ": key 'sink' must name a node, got " + sink->repr());
  Node* target = objs.find(sink->as_str());
  if (!target)
    throw StructureError(node.name + ": sink '" + sink->as_str() +
                         "' is not a node of the structure");
  return *target;
}

}  // namespace zeb
