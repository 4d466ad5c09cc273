// Shared vocabulary of the skip-lift and mixer tests: a sink that records what reached it, a
// plant built with it in the class table, and a capture of the program log.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "zebsimulator/core/registry.h"

namespace zeb::testing {

// Takes every offer whole and keeps count: what arrived in all, how often it was offered
// something, and the last offer.
class Collector : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Collector"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double, double) override {
    received = dict_add_dict(received, offer);
    last_offer = offer;
    ++offers;
    return offer;
  }
  Contents received;
  Contents last_offer;
  int offers = 0;
};

// The simulator's class table plus "Collector".
inline const ClassTable& table_with_collector() {
  static const ClassTable table = [] {
    ClassTable t = class_table();
    t.emplace("Collector", [](const std::string& name) -> std::unique_ptr<Node> {
      return std::make_unique<Collector>(name);
    });
    return t;
  }();
  return table;
}

// A Plant whose structure may use "Collector" nodes.
inline std::unique_ptr<Plant> plant_with_collector(const Structure& structure) {
  auto p = std::make_unique<Plant>(Structure{});
  p->objs = make_objs(structure, table_with_collector());
  return p;
}

}  // namespace zeb::testing
