// What the operator page learns from the monitor about each class: its group along the material
// path, the keys it keeps while it runs and the units of its keys, and the signal name blocks.
#include "zebsimulator/monitor/class_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zeblib/link/signal_memory.h"

namespace zeb {
namespace {

TEST(PageClasses, EveryClassOfTheTableStandsInTheGroupThePageShowsItIn) {
  // Parsing the body tests the JSON text that is served, and ordered_json keeps its keys in the
  // order they were written.
  const nlohmann::ordered_json answer = nlohmann::ordered_json::parse(classes_answer().body);
  std::vector<std::string> group_ids;
  for (const auto& g : answer.at("groups")) group_ids.push_back(g.at("id"));
  // The ids are compared as a list because their order is part of the answer: it follows the
  // material from the silos to the discharge, with sensors and plant at the end.
  EXPECT_EQ(group_ids, (std::vector<std::string>{"silos", "dosing", "transport", "mixer",
                                                 "discharge", "sensors", "plant"}));
  EXPECT_EQ(answer.at("groups")[1].at("title"), "Bins, scales and meters");

  // Written out by hand, so it does not depend on the code under test. A class added to the class
  // table fails below until it gets a row here.
  const std::map<std::string, std::string> expected = {
      {"Silo", "silos"},         {"FlowSilo", "silos"},          {"Screw", "silos"},
      {"SBMBin", "dosing"},      {"Bin", "dosing"},              {"Scale", "dosing"},
      {"Flowmeter", "dosing"},   {"Funnel", "dosing"},           {"Reservoir", "dosing"},
      {"Conveyer", "transport"}, {"Conveyer3", "transport"},     {"Cart", "transport"},
      {"Lift", "transport"},     {"Mixer", "mixer"},             {"LiftedMixer", "mixer"},
      {"Chute", "discharge"},    {"Final", "discharge"},         {"MoistureProbe", "sensors"},
      {"Thermometer", "sensors"}, {"General", "plant"},          {"Horn", "plant"},
      {"Other", "plant"},        {"Semaphore", "plant"},         {"Compressor", "plant"},
  };
  const auto& classes = answer.at("classes");
  for (const auto& [type, make] : class_table()) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(classes.contains(type));
    ASSERT_TRUE(expected.contains(type)) << "a class the page has no group for";
    EXPECT_EQ(classes.at(type).at("group"), expected.at(type));
  }
  // Each class of the table was found in the answer above, so equal sizes mean that the answer
  // holds no others.
  EXPECT_EQ(classes.size(), class_table().size());
}

// Being live and having a unit are independent: self_weight of Lift has a unit but is not live,
// while material of Silo is live without a unit.
TEST(PageClasses, LiveKeysAndUnitsOfAClassAreThoseOfItsDeclaredKeys) {
  const nlohmann::ordered_json classes = page_classes().at("classes");
  struct Case {
    const char* type;
    const char* key;
    bool live;
    const char* unit;  // nullptr: no unit given
  };
  for (const Case& c : std::vector<Case>{
           {"Bin", "open", true, "%"},
           {"Bin", "amount", true, "kg"},
           {"Bin", "contents", true, nullptr},
           {"Bin", "close_speed", false, "/s"},
           {"Bin", "sig_open", false, nullptr},
           {"Scale", "out_raw", true, "raw"},
           {"Scale", "tare", true, "kg"},
           {"Conveyer", "is_running", true, "on/off"},
           {"Conveyer", "horn_duration", false, "s"},
           {"Silo", "material", true, nullptr},
           {"Lift", "self_weight", false, "kg"},
           {"Mixer", "_contents", true, nullptr},
           {"Mixer", "is_safety_on", true, "on/off"},
           {"General", "pc", true, "on/off"},
           {"Thermometer", "value", true, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.type) + "." + c.key);
    const auto& cls = classes.at(c.type);
    const auto& live = cls.at("live");
    EXPECT_EQ(std::find(live.begin(), live.end(), c.key) != live.end(), c.live);
    // A key without a unit must be absent from units, not listed with an empty string. In the
    // other branch value() has a default, so a missing key fails the comparison instead of
    // throwing.
    if (c.unit) {
      EXPECT_EQ(cls.at("units").value(c.key, ""), c.unit);
    } else {
      EXPECT_FALSE(cls.at("units").contains(c.key));
    }
  }
  // A class shows as live only keys it declares.
  const auto& final_live = classes.at("Final").at("live");
  EXPECT_EQ(std::find(final_live.begin(), final_live.end(), "open"), final_live.end());
}

// The unit comes from the name alone. A leading path is ignored, so x.amount is kg like amount,
// but an entry under contents is kg whatever the material. Near misses get no unit: is_2 has no
// word after is_, and speed_min does not end in speed.
TEST(PageClasses, KeyUnitsFollowTheKeysName) {
  for (const auto& [key, unit] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"is_open", "on/off"},     {"d.is_cover_open", "on/off"}, {"running", "on/off"},
           {"is_2", ""},              {"is_", ""},                   {"automat", "on/off"},
           {"amount", "kg"},          {"x.amount", "kg"},            {"contents.cement", "kg"},
           {"_contents.cement", ""},  {"contents", ""},              {"_amount", "kg"},
           {"level", "%"},            {"go_to_position", "%"},       {"output_flap2", "%"},
           {"open_speed", "/s"},      {"speed", "/s"},               {"speed_min", ""},
           {"start_duration", "s"},   {"length_sec", "s"},           {"out_accum_raw", "raw"},
           {"material", ""},          {"contentsx", ""},
       }) {
    EXPECT_EQ(key_unit(key), unit) << key;
  }
}

TEST(PageClasses, UnitRulesAreServedInTheOrderTheyApply) {
  const nlohmann::ordered_json rules = page_classes().at("unit_rules");
  ASSERT_EQ(rules.size(), unit_rules().size());
  std::vector<std::string> units;
  for (const auto& r : rules) units.push_back(r.at("unit"));
  // Where two rules could fit a key the order decides, so it is compared too. A rule inserted
  // among the first three also shifts the fixed indexes used below.
  EXPECT_EQ(units, (std::vector<std::string>{"on/off", "kg", "%", "s", "/s", "raw"}));
  EXPECT_EQ(rules[0].at("state_prefixes"), nlohmann::ordered_json::array({"is_"}));
  // The maps entry is what gives contents.cement its kg, while contents itself has no unit.
  EXPECT_EQ(rules[1].at("maps"), nlohmann::ordered_json::array({"contents"}));
  // The % rule has no suffixes, and the key is then left out rather than served as an empty array.
  EXPECT_FALSE(rules[2].contains("suffixes"));
}

TEST(PageClasses, SignalBlocksGiveKindAndThePrefixOfEveryName) {
  const nlohmann::ordered_json blocks = page_classes().at("signal_blocks");
  // Indexing a const JSON array past its end is undefined, so a wrong size has to end the test
  // before the loop.
  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& [i, block, kind, first] :
       std::vector<std::tuple<size_t, std::string, std::string, std::string>>{
           {0, "DI", "digital", di_name(11)},
           {1, "DO", "digital", do_name(11)},
           {2, "AI", "analog", ai_name(11)},
           {3, "AO", "analog", ao_name(11)}}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(blocks[i].at("block"), block);
    EXPECT_EQ(blocks[i].at("kind"), kind);
    const std::string prefix = blocks[i].at("prefix");
    // Taking the prefix off must leave digits only: from a name "X_011" the prefix "X_" leaves
    // "011" and passes, while "X" leaves "_011" and fails. An empty rest fails too, since no
    // signal number would be left.
    EXPECT_TRUE(first.starts_with(prefix) && first.size() > prefix.size() &&
                first.substr(prefix.size()).find_first_not_of("0123456789") == std::string::npos)
        << first;
  }
}

}  // namespace
}  // namespace zeb
