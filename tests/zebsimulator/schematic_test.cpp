// The plant as a picture: the material path read from the registry, laid out top to bottom
// (by graphviz and by the layered fallback), and written as JSON and SVG.
#include "zebsimulator/monitor/schematic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "zeblib/config/structure.h"
#include "zeblib/derive/derive.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "test_support.h"

namespace zeb {
namespace {

using testing::demo_plant;

const std::string kSchematicData = ZEB_TEST_DATA_DIR;

std::map<std::string, const PlacedNode*> by_key(const Schematic& s) {
  std::map<std::string, const PlacedNode*> out;
  for (const auto& n : s.nodes) out[n.key] = &n;
  return out;
}

bool boxes_overlap(const PlacedNode& a, const PlacedNode& b) {
  return std::abs(a.x - b.x) < (a.w + b.w) / 2 && std::abs(a.y - b.y) < (a.h + b.h) / 2;
}

// Every node inside the drawing, none on top of another.
void expect_tidy(const Schematic& s, const std::string& what) {
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const PlacedNode& a = s.nodes[i];
    EXPECT_GE(a.x - a.w / 2, 0) << what << " " << a.key;
    EXPECT_GE(a.y - a.h / 2, 0) << what << " " << a.key;
    EXPECT_LE(a.x + a.w / 2, s.width) << what << " " << a.key;
    EXPECT_LE(a.y + a.h / 2, s.height) << what << " " << a.key;
    for (size_t j = i + 1; j < s.nodes.size(); ++j) {
      EXPECT_FALSE(boxes_overlap(a, s.nodes[j]))
          << what << ": " << a.key << " and " << s.nodes[j].key;
    }
  }
}

TEST(Schematic, DemoPlantPathFollowsEverySinkScaleAndProbe) {
  NodeMap objs = demo_plant();
  PathGraph g = path_graph(objs);
  ASSERT_EQ(g.nodes.size(), objs.size() - 1);  // all but the pseudo-node
  auto has = [&](const char* from, const char* to, const char* kind) {
    return std::find(g.edges.begin(), g.edges.end(), PathEdge{from, to, kind}) != g.edges.end();
  };
  for (const auto& node : objs) {
    const Value* sink = node->d.find("sink");
    if (sink && sink->is_str()) {
      EXPECT_TRUE(has(node->name.c_str(), sink->as_str().c_str(), "sink")) << node->name;
    }
  }
  EXPECT_TRUE(has("AggregateBin1", "AggregateScale1", "scale"));
  EXPECT_TRUE(has("AggregateSilo1", "AggregateMoisture1", "probe"));
  // The scale's `_sources` name the bin again: one link, not two.
  EXPECT_EQ(std::count_if(g.edges.begin(), g.edges.end(),
                          [](const PathEdge& e) { return e.from == "CementBin1"; }),
            2);
  auto node_of = [&](const char* key) {
    return *std::find_if(g.nodes.begin(), g.nodes.end(),
                         [&](const PathNode& n) { return n.key == key; });
  };
  EXPECT_EQ(node_of("AggregateSilo1").shape, "silo");
  EXPECT_EQ(node_of("WaterMeter1").shape, "meter");
  EXPECT_EQ(node_of("Final").shape, "final");
  EXPECT_EQ(node_of("General").signals,
            (std::vector<std::pair<std::string, std::string>>{
                {"sig_pc", "IORSH_DI_000"},
                {"sigs_freeze", "!IORSH_DI_001"},
                {"sigs_freeze", "!IORSH_DI_002"}}));
}

// Silos above bins, bins above their scales and the belt, all above the mixer, the mixer above
// the chute, the truck meter and the final node; unlinked nodes stand beside the path.
TEST(Schematic, DemoPlantIsLaidOutTopToBottomByEitherEngine) {
  NodeMap objs = demo_plant();
  PathGraph g = path_graph(objs);
  for (const Schematic& s : {lay_out(g), lay_out_layered(g)}) {
    const std::string what = s.engine;
    ASSERT_EQ(s.nodes.size(), g.nodes.size()) << what;
    auto n = by_key(s);
    auto above = [&](const char* a, const char* b) {
      EXPECT_LT(n.at(a)->y, n.at(b)->y) << what << ": " << a << " above " << b;
      EXPECT_LT(n.at(a)->layer, n.at(b)->layer) << what << ": " << a << " above " << b;
    };
    for (const char* silo : {"AggregateSilo1", "AggregateSilo2", "CementSilo1", "WaterSilo1"})
      above(silo, "Mixer1");
    above("AggregateSilo1", "AggregateBin1");
    above("CementSilo1", "CementBin1");
    above("AggregateBin1", "AggregateScale1");
    above("AggregateBin1", "Conveyer1");
    above("CementBin1", "CementScale1");
    above("AggregateScale1", "Mixer1");
    above("Conveyer1", "Mixer1");
    above("WaterMeter1", "Mixer1");
    above("Mixer1", "Chute1");
    above("Chute1", "TruckMeter");
    above("TruckMeter", "Final");
    for (const auto& node : s.nodes) {
      EXPECT_LE(node.y, n.at("Final")->y) << what << node.key;
    }
    double path_right = 0;
    for (const auto& node : s.nodes)
      if (node.layer >= 0) path_right = std::max(path_right, node.x + node.w / 2);
    for (const char* side : {"General", "Other", "TruckChangeHorn", "Semaphore1", "Thermometer1"}) {
      EXPECT_EQ(n.at(side)->layer, -1) << what << side;
      EXPECT_GT(n.at(side)->x - n.at(side)->w / 2, path_right) << what << side;
    }
    expect_tidy(s, what);
    // Each link runs from its source's box to its target's box.
    ASSERT_EQ(s.edges.size(), g.edges.size()) << what;
    for (const auto& e : s.edges) {
      ASSERT_GE(e.points.size(), 4u) << what << e.from;
      EXPECT_EQ((e.points.size() - 1) % 3, 0u) << what << e.from;
      auto near = [](const PlacedNode& b, std::pair<double, double> p) {
        return std::abs(p.first - b.x) <= b.w / 2 + 2 && std::abs(p.second - b.y) <= b.h / 2 + 2;
      };
      EXPECT_TRUE(near(*n.at(e.from), e.points.front())) << what << " " << e.from << "->" << e.to;
      EXPECT_TRUE(near(*n.at(e.to), e.points.back())) << what << " " << e.from << "->" << e.to;
    }
  }
  EXPECT_EQ(lay_out(g).engine, "dot");
}

// The plant derived from a realistic controller configuration: every node placed, none on
// another, and a plant made three times as big still laid out by dot.
TEST(Schematic, DerivedPlantIsLaidOutWhole) {
  const std::string cfg = kSchematicData + "/config/";
  Structure stru =
      structure_from_base_ini_pre(cfg + "base.ini", cfg + "parameters.ini", cfg + "settings.ini");
  NodeMap objs = make_objs(stru, class_table());
  PathGraph g = path_graph(objs);
  Schematic s = lay_out(g);
  EXPECT_EQ(s.engine, "dot");
  EXPECT_EQ(s.nodes.size(), objs.size() - 1);
  expect_tidy(s, "derived");
  for (const auto& e : s.edges) {
    EXPECT_FALSE(e.points.empty()) << e.from << "->" << e.to;
  }
}

// Links that lead round in a circle, name no node or name the node itself neither hang nor
// break the layout.
TEST(Schematic, CircularAndDanglingLinksAreLaidOut) {
  Structure stru;
  stru.set("A", Value(Map{{"_type", Value("Conveyer3")}, {"sink", Value("B")}}));
  stru.set("B", Value(Map{{"_type", Value("Conveyer3")}, {"sink", Value("A")}}));
  stru.set("C", Value(Map{{"_type", Value("Conveyer3")}, {"sink", Value("C")},
                          {"overflows_to", Value("Nowhere")}}));
  NodeMap objs = instances_from_dicts(stru, class_table());
  PathGraph g = path_graph(objs);
  EXPECT_EQ(g.edges.size(), 2u);
  for (const Schematic& s : {lay_out(g), lay_out_layered(g)}) {
    EXPECT_EQ(s.nodes.size(), 3u) << s.engine;
    EXPECT_EQ(by_key(s).at("C")->layer, -1) << s.engine;
    expect_tidy(s, s.engine);
  }
}

// Beyond 400 linked nodes dot would keep the first page waiting for seconds: plain layers.
TEST(Schematic, BigPlantsGetTheLayeredLayout) {
  Structure stru;
  stru.set("Final", Value(Map{{"_type", Value("Final")}}));
  for (int i = 0; i < 210; ++i) {
    const std::string n = std::to_string(i);
    stru.set("Belt" + n, Value(Map{{"_type", Value("Conveyer3")}, {"sink", Value("Final")}}));
    stru.set("Feeder" + n, Value(Map{{"_type", Value("Conveyer3")}, {"sink", Value("Belt" + n)}}));
  }
  NodeMap objs = instances_from_dicts(stru, class_table());
  Schematic s = lay_out(path_graph(objs));
  EXPECT_EQ(s.engine, "layered");
  ASSERT_EQ(s.nodes.size(), 421u);
  auto n = by_key(s);
  EXPECT_LT(n.at("Feeder7")->y, n.at("Belt7")->y);
  EXPECT_LT(n.at("Belt7")->y, n.at("Final")->y);
  expect_tidy(s, "big");
}

TEST(Schematic, JsonAndSvgCarryEveryNodeAndLink) {
  Structure stru;
  stru.set("CementSilo <1> & \"2\"", Value(Map{{"_type", Value("Silo")}, {"sink", Value("Final")},
                                         {"sig_open", Value("IORSH_DO_000")}}));
  stru.set("Final", Value(Map{{"_type", Value("Final")}}));
  NodeMap objs = make_objs(stru, class_table());
  Schematic s = lay_out(path_graph(objs));

  auto j = nlohmann::json::parse(schematic_json(s));
  ASSERT_EQ(j["nodes"].size(), 2u);
  EXPECT_EQ(j["nodes"][0]["key"], "CementSilo <1> & \"2\"");
  EXPECT_EQ(j["nodes"][0]["shape"], "silo");
  EXPECT_EQ(j["nodes"][0]["signals"][0][1], "IORSH_DO_000");
  EXPECT_EQ(j["edges"][0]["from"], "CementSilo <1> & \"2\"");
  EXPECT_EQ(j["edges"][0]["kind"], "sink");
  EXPECT_GT(j["width"].get<double>(), 0);

  std::string svg = schematic_svg(s);
  EXPECT_NE(svg.find("data-key=\"CementSilo &lt;1&gt; &amp; &quot;2&quot;\""), std::string::npos);
  EXPECT_EQ(svg.find("<1>"), std::string::npos);
  EXPECT_NE(svg.find("class=\"lamp\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"edge sink\""), std::string::npos);
  EXPECT_NE(svg.find("class=\"fill\""), std::string::npos);
  EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
}

}  // namespace
}  // namespace zeb
