// Turning a plant description into the running registry: creating the instances from a class
// table (type name -> node class; the simulator's own is equipment/class_table.h), wiring each node's `_sources` from the others' `sink`
// and `scale`, and appending the Simulator pseudo-node. Runs once at start-up on the main
// thread; every failure names the node and key at fault and ends start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zeblib/config/structure.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

using NodeFactory = std::unique_ptr<Node> (*)(const std::string& name);
using ClassTable = std::map<std::string, NodeFactory, std::less<>>;

// New, unwired nodes in structure order: the class from `_type`, then from_dict.
// StructureError for a description that is not a map, lacks `_type` or names no known class.
NodeMap instances_from_dicts(const Structure& structure, const ClassTable& table);
// Fills each node's `_sources` in place: first the nodes whose `sink` names it, then those
// whose `scale` does, each group in registry order, appended to any list already given.
// StructureError when a sink or scale names no node.
NodeMap add_sources(NodeMap objs);
// The complete registry: the wired nodes, then the Simulator pseudo-node under "simulator".
NodeMap make_objs(const Structure& structure, const ClassTable& table);

}  // namespace zeb
