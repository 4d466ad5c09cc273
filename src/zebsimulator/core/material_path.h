// How material finds its way between nodes: the node a link key (`sink`, `overflows_to`) names,
// the hand-over of an offer to a node's sink, and a guard that stops an offer which a chain of
// pass-on nodes would send round in a circle. Simulation thread only.
#pragma once

#include <string_view>

#include "zebsimulator/core/node.h"

namespace zeb {

// The node that `from`'s link `key` names, `target` being the link's value (from d or an
// override). StructureError naming node and key when the link is empty, not a node key, or
// names no node of the registry.
Node& linked_node(const NodeMap& objs, const Node& from, std::string_view key, const Value& target);

// The node of `objs` named `name`, as `from` remembers it (Node::linked); StructureError as
// NodeMap::at when there is none.
Node& node_named(const NodeMap& objs, const Node& from, const std::string& name);

// Offers `offer` to the node d's `sink` names and returns what that node took.
Contents hand_over(NodeMap& objs, const Node& from, const Contents& offer, double t, double dt);

// Held by a node while it passes an offer on (to its sink or its overflow). An offer that comes
// back to the same node before the first has been answered would go round forever, so it ends
// the pass with a StructureError naming the node instead.
class PassOnGuard {
 public:
  PassOnGuard(bool& passing, const Node& node);
  ~PassOnGuard() { passing_ = false; }
  PassOnGuard(const PassOnGuard&) = delete;
  PassOnGuard& operator=(const PassOnGuard&) = delete;

 private:
  bool& passing_;
};

}  // namespace zeb
