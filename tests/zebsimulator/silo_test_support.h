// Stand-ins and a rig for testing silos, flow silos and SBM bins without the classes they pour
// into: a recording sink that takes a set share of each offer, and a moisture probe that only
// keeps what it is told.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "zebsimulator/equipment/flowsilo.h"
#include "zebsimulator/equipment/sbmbin.h"
#include "zebsimulator/equipment/moistureprobe.h"
#include "zebsimulator/equipment/silo.h"

namespace zeb::testing {

// Takes the share d["take"] (default all) of every offer; keeps the last offer, the sum offered
// and the contents taken. Its amount is what it took, so it can stand in for a weighed bin.
class Recorder : public Node {
 public:
  explicit Recorder(std::string name) : Node(std::move(name)) { d.set("take", 1); }
  std::string_view type_name() const override { return "Recorder"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double, double) override {
    last_offer = offer;
    offered += offer.total();
    ++offers;
    Contents part = dict_mult(offer, d.at("take").as_real());
    held = dict_add_dict(held, part);
    return part;
  }
  double get_amount() override { return held.total(); }

  Contents last_offer;
  Contents held;
  double offered = 0;
  int offers = 0;
};

template <typename T>
std::unique_ptr<Node> make_node(const std::string& name) {
  return std::make_unique<T>(name);
}

inline const ClassTable& rig_table() {
  static const ClassTable table = {{"Silo", &make_node<Silo>},
                                   {"FlowSilo", &make_node<FlowSilo>},
                                   {"SBMBin", &make_node<SBMBin>},
                                   {"Recorder", &make_node<Recorder>},
                                   {"MoistureProbe", &make_node<MoistureProbe>}};
  return table;
}

// A Plant built with the stand-ins in the class table.
struct Rig : Plant {
  explicit Rig(const Structure& s) : Plant(Structure{}) { objs = make_objs(s, rig_table()); }
  Recorder& recorder(const std::string& key) { return dynamic_cast<Recorder&>(node(key)); }
};

}  // namespace zeb::testing
