/*
 * Builds the node registry from a plant description: nodes first, then the links between them,
 * then the Simulator. Wiring waits until the nodes are all there, because a link may name a node
 * described later.
 */
#include "zebsimulator/core/registry.h"

#include "zeblib/value/errors.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {

NodeMap instances_from_dicts(const Structure& structure, const ClassTable& table) {
  NodeMap objs;
  for (const auto& [key, description] : structure) {
    if (!description.is_map())
      throw StructureError(key + ": description must be a map, got " + description.repr());
    const Map& desc = description.as_map();
    const Value* type = desc.find("_type");
    if (!type || type->is_null())
      throw StructureError(key + ": key '_type' is missing");
    if (!type->is_str())
      throw StructureError(key + ": '_type' must be a class name, got " + type->repr());
    auto it = table.find(type->as_str());
    if (it == table.end())
      throw StructureError(key + ": unknown _type '" + type->as_str() + "'");
    std::unique_ptr<Node> node = it->second(key);
    // Runs after the class's constructor, so the description wins over the defaults set there.
    node->from_dict(desc);
    objs.put(std::move(node));
  }
  return objs;
}

namespace {

// Records each link at its target. An absent or empty link is skipped; one naming no node ends the
// build.
void wire(NodeMap& objs, std::string_view link) {
  for (const auto& node : objs) {
    const Value* target = node->d.find(link);
    if (!target || !target->truthy()) continue;
    if (!target->is_str())
      throw StructureError(node->name + ": " + std::string(link) + " must name a node, got " +
                           target->repr());
    Node* to = objs.find(target->as_str());
    if (!to)
      throw StructureError(node->name + ": " + std::string(link) + " '" + target->as_str() +
                           "' is not a node of the structure");
    Value& sources = to->d["_sources"];
    if (sources.is_null()) sources = Value(List{});
    if (!sources.is_list())
      throw StructureError(to->name + ": '_sources' must be a list, got " + sources.repr());
    // Appends without looking for duplicates: a node whose sink and scale name the same target is
    // listed there twice.
    sources.as_list().push_back(Value(node->name));
  }
}

}  // namespace

NodeMap add_sources(NodeMap objs) {
  wire(objs, "sink");
  wire(objs, "scale");
  return objs;
}

NodeMap make_objs(const Structure& structure, const ClassTable& table) {
  NodeMap objs = add_sources(instances_from_dicts(structure, table));
  auto sim = std::make_unique<Simulator>(objs);
  // Added after the wiring, so its own links are not recorded.
  objs.put(std::move(sim));
  return objs;
}

}  // namespace zeb
