/*
 * Looks nodes up by name through index_, which maps each name to a position in nodes_; a
 * replacement keeps the old position.
 */
#include "zebsimulator/node_map.h"

#include "zeblib/errors.h"

namespace zeb {

Node* NodeMap::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : nodes_[it->second].get();
}

Node& NodeMap::at(std::string_view key) const {
  Node* node = find(key);
  if (!node) throw StructureError("'" + std::string(key) + "' is not a node of the structure");
  return *node;
}

void NodeMap::put(std::unique_ptr<Node> node) {
  auto it = index_.find(node->name);
  if (it != index_.end()) {
    nodes_[it->second] = std::move(node);
    return;
  }
  // Must run before the move below, which empties node; the size is the position it will take.
  index_.emplace(node->name, nodes_.size());
  nodes_.push_back(std::move(node));
}

}  // namespace zeb
