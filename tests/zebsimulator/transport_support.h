// Stand-ins and helpers for the conveyer, screw, cart, compressor and chute tests: a source
// that pours from a stock, a tank that keeps (or takes part of) what it is offered, a plant
// built with them next to the real classes, and a capture of the log lines.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "zebsimulator/core/sink.h"

namespace zeb::testing {

// Pours into its `sink` every tick: `rate` per second of its `stock` (a Contents map; without
// one it offers `rate`·dt of "Aggregate" from an endless supply). Keeps what was refused.
class Feeder : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Feeder"; }
  void from_dict(const Map& description) override {
    Node::from_dict(description);
    if (const Value* s = d.find("stock")) stock = Contents::from_value(*s);
  }
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory&) override {
    const double rate = d.get("rate", Value(0)).as_real();
    Contents offer =
        d.contains("stock") ? contents_to_go(stock, rate * dt) : Contents{{"Aggregate", rate * dt}};
    Contents taken = sink_node(*this, objs).add_contents(objs, offer, t, dt);
    stock = dict_sub_dict(stock, taken);
    poured = dict_add_dict(poured, taken);
    return {};
  }
  double get_amount() override { return stock.total(); }
  Contents stock, poured;
};

// Keeps what it takes: all of every offer, or the share `take` (0..1) of it when given.
class Tank : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Tank"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap&, const Contents& offer, double t, double) override {
    ++offers;
    Contents taken = d.contains("take") ? dict_mult(offer, d.at("take").as_real()) : offer;
    if (first_arrival < 0 && taken.total() > 0) first_arrival = t;
    contents = dict_add_dict(contents, taken);
    return taken;
  }
  double get_amount() override { return contents.total(); }
  Contents contents;
  int offers = 0;
  double first_arrival = -1;  // t of the first offer with material in it
};

// Passes every offer on to its `sink` and counts what the sink took.
class Meter : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Meter"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt) override {
    Contents taken = sink_node(*this, objs).add_contents(objs, offer, t, dt);
    if (first_passed < 0 && taken.total() > 0) first_passed = t;
    passed = dict_add_dict(passed, taken);
    return taken;
  }
  Contents passed;
  double first_passed = -1;  // t of the first offer of which anything was taken
};

template <typename T>
std::unique_ptr<Node> make_node(const std::string& name) {
  return std::make_unique<T>(name);
}

inline const ClassTable& transport_table() {
  static const ClassTable table = [] {
    ClassTable t = class_table();
    t.emplace("Feeder", &make_node<Feeder>);
    t.emplace("Tank", &make_node<Tank>);
    t.emplace("Meter", &make_node<Meter>);
    return t;
  }();
  return table;
}

// A Plant that also knows the stand-ins.
struct Line : Plant {
  explicit Line(const Structure& s) : Plant(Structure{}) { objs = make_objs(s, transport_table()); }
  template <typename T>
  T& get(const std::string& key) {
    return dynamic_cast<T&>(objs.at(key));
  }
};

}  // namespace zeb::testing
