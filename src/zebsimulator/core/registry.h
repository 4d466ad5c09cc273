// Turning a plant description into the running registry: the class table (type name ->
// node class), creating the instances, wiring each node's `_sources` from the others' `sink`
// and `scale`, and appending the Simulator pseudo-node. Runs once at start-up on the main
// thread; every failure names the node and key at fault and ends start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zeblib/structure.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

using NodeFactory = std::unique_ptr<Node> (*)(const std::string& name);
using ClassTable = std::map<std::string, NodeFactory, std::less<>>;

// Every equipment class the simulator knows, by the `_type` that names it.
const ClassTable& class_table();

// What a description key of a class must hold.
enum class KeyKind {
  kAny,      // whatever the class makes of it (texts, lists, maps, or a null default)
  kNumber,   // a number (or a truth value): the class computes with it
  kSignal,   // one signal name ("IORSH_DO_010", "!IORSH_DI_011"); empty or null: not wired
  kSignals,  // a list, possibly nested, of signal names
  kNode,     // the key of another node of the plant
};

// The description keys a class knows, in a fixed order, with what each must hold: the keys its
// constructor sets (a number default asks for a number), its override keys, the keys it reads
// when they are given, and `_type`, `sink`, `scale` and `_sources`. Empty for a type the table
// does not hold.
std::map<std::string, KeyKind, std::less<>> declared_keys(std::string_view type,
                                                          const ClassTable& table = class_table());

// New, unwired nodes in structure order: the class from `_type`, then from_dict.
// StructureError for a description that is not a map, lacks `_type` or names no known class.
NodeMap instances_from_dicts(const Structure& structure, const ClassTable& table);
// Fills each node's `_sources` in place: first the nodes whose `sink` names it, then those
// whose `scale` does, each group in registry order, appended to any list already given.
// StructureError when a sink or scale names no node.
NodeMap add_sources(NodeMap objs);
// The complete registry: the wired nodes, then the Simulator pseudo-node under "simulator".
NodeMap make_objs(const Structure& structure, const ClassTable& table = class_table());

}  // namespace zeb
