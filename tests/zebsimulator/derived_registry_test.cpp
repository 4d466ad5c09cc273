// Derived plants built into registries: every node created by its class, wired, in the derived
// order. Node types whose classes this build does not have yet make the test skip.
#include "zebsimulator/core/derived_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeblib/derive/derive.h"
#include "zebsimulator/core/node.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/equipment/final.h"

namespace zeb {
namespace {

const std::string kData = ZEB_TEST_DATA_DIR;

struct Config {
  const char* name;
  std::string base, parameters, settings;
};

std::vector<Config> configs() {
  const std::string cfg = kData + "/config/", d = kData + "/derive/";
  return {
      {"realistic", cfg + "base.ini", cfg + "parameters.ini", cfg + "settings.ini"},
      {"conveyer plant", d + "conveyer_plant/base.ini", d + "conveyer_plant/parameters.ini",
       d + "conveyer_plant/settings.ini"},
      {"weighing conveyer", d + "weighing_conveyer/base.ini",
       d + "weighing_conveyer/parameters.ini", d + "weighing_conveyer/settings.ini"},
  };
}

// The node types of `stru` that the class table lacks, as "Type (Node)" texts.
std::string missing_classes(const Structure& stru) {
  std::string missing;
  for (const auto& [key, d] : stru) {
    const std::string type = d.as_map().at("_type").as_str();
    if (!class_table().contains(type) && missing.find(type + " ") == std::string::npos) {
      missing += type + " ";
    }
  }
  return missing;
}

TEST(DerivedRegistry, BuildsInTheDerivedOrder) {
  for (const Config& c : configs()) {
    const Structure stru = structure_from_base_ini_pre(c.base, c.parameters, c.settings);
    const std::string missing = missing_classes(stru);
    if (!missing.empty()) {
      GTEST_SKIP() << c.name << ": the equipment classes " << missing
                   << "are not in this build yet";
    }
    std::vector<std::string> want;
    for (const auto& [key, d] : stru) want.push_back(key);

    const NodeMap nodes = structure_from_base_ini(c.base, c.parameters, c.settings, class_table());
    std::vector<std::string> got;
    for (const auto& n : nodes) got.push_back(n->name);
    EXPECT_EQ(got, want) << c.name;

    const NodeMap objs = make_objs(stru, class_table());
    want.push_back("simulator");
    got.clear();
    for (const auto& n : objs) got.push_back(n->name);
    EXPECT_EQ(got, want) << c.name;
  }
}

// Every type built as a plain sink node, so that the wiring of a derived plant is checked
// whatever equipment classes exist.
ClassTable stand_in_table(const Structure& stru) {
  ClassTable table;
  for (const auto& [key, d] : stru) {
    table[d.as_map().at("_type").as_str()] = [](const std::string& name) -> std::unique_ptr<Node> {
      return std::make_unique<Final>(name);
    };
  }
  return table;
}

TEST(DerivedRegistry, EverySinkAndScaleOfADerivedPlantIsWired) {
  const std::string cfg = kData + "/config/";
  const Structure stru =
      structure_from_base_ini_pre(cfg + "base.ini", cfg + "parameters.ini", cfg + "settings.ini");
  const NodeMap nodes = structure_from_base_ini(cfg + "base.ini", cfg + "parameters.ini",
                                                cfg + "settings.ini", stand_in_table(stru));
  ASSERT_EQ(nodes.size(), stru.size());
  EXPECT_EQ(nodes.at("Lift1").d.at("_sources").repr(),
            "['AggregateSilo1', 'AggregateSilo2', 'AggregateSilo3', 'AggregateSilo4']");
  EXPECT_EQ(nodes.at("AggregateScale1").d.at("_sources").repr(), "['Lift1']");
  EXPECT_EQ(nodes.at("Mixer1").d.at("_sources").repr(),
            "['Lift1', 'AdmixtureBin1', 'AdmixtureBin2', 'CementBin1', 'WaterFlowmeter1', "
            "'WaterAdditionalFlowmeter']");
  EXPECT_EQ(nodes.at("Chute1").d.at("_sources").repr(), "['Mixer1']");
  EXPECT_EQ(nodes.at("Final").d.at("_sources").repr(), "['Chute1']");
}

}  // namespace
}  // namespace zeb
