/*
 * Keeps the nodes in order in a vector and finds them by name through an index of positions.
 * Versions come from one counter for all registries, so a version remembered by Node::linked()
 * cannot match another registry's.
 */
#include "zebsimulator/core/node_map.h"

#include <atomic>

#include "zeblib/value/errors.h"

namespace zeb {

uint64_t NodeMap::next_version() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

NodeMap::NodeMap(NodeMap&& o) noexcept
    : nodes_(std::move(o.nodes_)), index_(std::move(o.index_)), version_(o.version_) {
  o.nodes_.clear();
  o.index_.clear();
  o.version_ = next_version();
}

NodeMap& NodeMap::operator=(NodeMap&& o) noexcept {
  if (this == &o) return *this;
  nodes_ = std::move(o.nodes_);
  index_ = std::move(o.index_);
  version_ = o.version_;
  o.nodes_.clear();
  o.index_.clear();
  o.version_ = next_version();
  return *this;
}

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
  version_ = next_version();
  // The replacement takes the old position, so the index entry still holds.
  if (it != index_.end()) {
    nodes_[it->second] = std::move(node);
    return;
  }
  // Done before the push_back, while size() is the new position and `node` still owns the name.
  index_.emplace(node->name, nodes_.size());
  nodes_.push_back(std::move(node));
}

}  // namespace zeb
