// The node registry: node key -> node, in the order of the plant description, which is the
// order nodes are ticked and listed. It owns the nodes; pointers into it stay valid for its
// lifetime. Built once at start-up, then only read (under the plant mutex, see app/plant_session.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zebsimulator/core/node.h"

namespace zeb {

class NodeMap {
 public:
  NodeMap() = default;
  // The nodes move with their version; the emptied registry gets a new one.
  NodeMap(NodeMap&& o) noexcept;
  NodeMap& operator=(NodeMap&& o) noexcept;

  // The node under `key`, or nullptr.
  Node* find(std::string_view key) const;
  // The node under `key`; StructureError naming the key when there is none.
  Node& at(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Adds the node under its name; a node already under that name is replaced in its place.
  void put(std::unique_ptr<Node> node);

  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  // Nodes in registry order.
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  auto begin() const { return nodes_.begin(); }
  auto end() const { return nodes_.end(); }

  // Differs between registries and changes whenever one changes: a node found by name may be
  // remembered while the version stays the same (see Node::linked).
  uint64_t version() const { return version_; }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  // Finds a key given as any text without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;  // key -> position
  static uint64_t next_version();
  uint64_t version_ = next_version();
};

}  // namespace zeb
