// Finding the node that takes a node's material: the one named by the `sink` key of its
// description. Shared by every piece of equipment that hands material on. Simulation thread.
#pragma once

#include "zebsimulator/core/material_path.h"
#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

// The node named by `node`'s `sink`. StructureError naming the node and the key when the key is
// absent, null, empty or not text, or names no node of the registry.
inline Node& sink_node(const Node& node, NodeMap& objs) {
  const Value* sink = node.state("sink"_key);
  return linked_node(objs, node, "sink", sink ? *sink : Value());
}

}  // namespace zeb
