#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zeblib/config/hjson.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/scenario/condition.h"

#include "cement_line_plant.h"

namespace zeb {
namespace {

// A silo over a weighed bin: enough for every kind of name a condition or step reads.
const char* const kConditionPlant = kCementLinePlant;

// The plant after one pass, with a few signals set for the tables below: IORSH_AI_05 = 7,
// IORSH_DI_003 true, IORSH_AI_06 NaN and IORSH_AI_07 null. No water reaches the bin, so
// CementBin1.contents.Water is a known name without a value.
struct ConditionPlant {
  ConditionPlant()
      : objs(make_objs(value_from_json(parse_hjson(kConditionPlant, "plant")).as_map(), class_table())) {
    mem_init(mem);
    tick_all(objs, 0.0, 0.125, mem);
    mem.set("IORSH_AI_05", Value(7));
    mem.set("IORSH_DI_003", Value(true));
    mem.set("IORSH_AI_06", Value(std::numeric_limits<double>::quiet_NaN()));
    mem.set("IORSH_AI_07", Value());
  }
  NodeMap objs;
  SignalMemory mem;
};

bool holds(ConditionPlant& plant, const std::string& text, std::vector<std::string>* missing) {
  Condition cond(text);
  cond.bind(plant.objs, plant.mem);
  const bool result = cond.holds(2.0);
  if (missing) *missing = cond.missing();
  return result;
}

TEST(ScenarioCondition, GrammarTable) {
  ConditionPlant plant;
  struct {
    const char* text;
    bool holds;
  } cases[] = {
      {"IORSH_AI_05 == 7", true},
      {"IORSH_AI_05 != 7", false},
      {"IORSH_AI_05 > 6 && IORSH_AI_05 < 8", true},
      {"IORSH_AI_05 >= 8 || IORSH_AI_05 <= 6", false},
      {"IORSH_AI_05 > 6 and not IORSH_DI_003", false},
      {"!IORSH_DI_003 or IORSH_AI_05 >= 7", true},
      {"(IORSH_AI_05 + 3) * 2 / 4 == 5", true},
      {"IORSH_AI_05 - 10 < -2", true},
      {"IORSH_DI_003 == true and IORSH_DI_003 != false", true},
      {"IORSH_DI_003 + IORSH_DI_003 == 2", true},
      {"1 or 0 and 0", true},  // and binds tighter than or
      {"not (1 or 0) and 0", false},
      // not binds looser than a comparison and tighter than and: (not (7 == 1)) and ...
      {"not IORSH_AI_05 == 1", true},
      {"not 0 and 0", false},
      {"not IORSH_AI_05 > 6 or IORSH_DI_003", true},
      {"t < 1e3 and t > 1.5e0 and 2E-1 == .2", true},  // exponents are numbers, not names
      {"CementSilo1._type == \"Silo\"", true},
      {"CementSilo1._type == 'Bin'", false},
      {"CementSilo1._type != 'Bin'", true},
      {"CementSilo1._type == 5", false},                  // text and a number are never equal
      {"CementBin1.d.sig_open == 'IORSH_DO_005'", true},  // further dots go into nested maps
      {"CementBin1.sig_open == 'IORSH_DO_005'", true},    // a key of d when info lacks it
      {"CementScale1.amount == 0", true},                 // a key of the info map
      {"t > 1.5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(plant, c.text, nullptr), c.holds) << c.text;
}

// A missing value or NaN is unknown: no comparison with it holds, whichever way it is turned,
// and the names that had no value are told.
TEST(ScenarioCondition, MissingValuesAndNaNNeverHoldTable) {
  ConditionPlant plant;
  const std::string m = "CementBin1.contents.Water";  // no water in a cement bin
  struct {
    std::string text;
    bool holds;
    std::vector<std::string> missing;
  } cases[] = {
      {m + " != 5", false, {m}},
      {m + " == 5", false, {m}},
      {m + " < 5", false, {m}},
      {m + " >= 5", false, {m}},
      {m, false, {m}},
      {"not " + m, false, {m}},
      {"!" + m, false, {m}},
      {"not not " + m, false, {m}},
      {"not (" + m + " == 5)", false, {m}},
      {"not (" + m + " != 5)", false, {m}},
      {m + " or false", false, {m}},
      {m + " and true", false, {m}},
      {m + " and false", false, {m}},
      {m + " or true", true, {m}},  // decided without it, but still told
      {m + " == " + m, false, {m}},
      {m + " + 1 > 0", false, {m}},
      {m + " * 0 == 0", false, {m}},
      {"IORSH_AI_07 == 0", false, {"IORSH_AI_07"}},  // null
      {"IORSH_AI_07 != 0", false, {"IORSH_AI_07"}},
      {"IORSH_AI_06 == IORSH_AI_06", false, {"IORSH_AI_06"}},  // NaN
      {"IORSH_AI_06 != IORSH_AI_06", false, {"IORSH_AI_06"}},
      {"IORSH_AI_06 > 0 or IORSH_AI_06 <= 0", false, {"IORSH_AI_06"}},
      {"0/0", false, {}},
      {"0/0 == 0/0", false, {}},
      {"not (0/0 == 1)", false, {}},
      {"1/0 > 5", false, {}},  // a division by zero has no number
      {"1/0 < 5", false, {}},
      {"-1/0 < 5", false, {}},
      {"IORSH_AI_05 == 7", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> missing;
    EXPECT_EQ(holds(plant, c.text, &missing), c.holds) << c.text;
    EXPECT_EQ(missing, c.missing) << c.text;
  }
  Condition cond(m + " > 1 and IORSH_AI_05 == 7");
  cond.bind(plant.objs, plant.mem);
  cond.holds(0);
  EXPECT_EQ(cond.seen_values(), m + " = missing, IORSH_AI_05 = 7");
}

TEST(ScenarioCondition, BadConditionsQuoteTheUsersTextTable) {
  ConditionPlant plant;
  struct {
    const char* text;
    const char* error;  // the whole message
  } cases[] = {
      {"IORSH_AI_05 = 7", "'=' (compare with ==) at position 13 in \"IORSH_AI_05 = 7\""},
      {"(IORSH_AI_05 + ", "a value is missing at position 16 in \"(IORSH_AI_05 + \""},
      {"t < 1e3 +", "a value is missing at position 10 in \"t < 1e3 +\""},
      {"(t > 1", "')' is missing at position 7 in \"(t > 1\""},
      {"'abc == 1", "unterminated string at position 1 in \"'abc == 1\""},
      {"IORSH_AI_05 ^ 2", "unexpected '^' at position 13 in \"IORSH_AI_05 ^ 2\""},
      {"t > 1 and", "a value is missing at position 10 in \"t > 1 and\""},
      {"1 < t < 3", "comparisons do not chain (join them with and) at position 7 in \"1 < t < 3\""},
      {"'a' < 'b'", "text compares with == and != only, not < at position 5 in \"'a' < 'b'\""},
      {"'a' + 1 == 2", "text cannot be added or subtracted at position 1 in \"'a' + 1 == 2\""},
      {"not 'a'", "text is not true or false at position 5 in \"not 'a'\""},
      {"12abc > 1", "unexpected 'a' after a number at position 3 in \"12abc > 1\""},
      {"Mixer9.weight > 1", "unknown node 'Mixer9' in \"Mixer9.weight > 1\""},
      {"CementSilo1.colour > 1", "unknown key 'CementSilo1.colour' in \"CementSilo1.colour > 1\""},
      {"IORSH_QQ_1 > 1", "unknown signal 'IORSH_QQ_1' in \"IORSH_QQ_1 > 1\""},
  };
  for (const auto& c : cases) {
    try {
      Condition cond(c.text);
      cond.bind(plant.objs, plant.mem);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ConditionError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.text;
    }
  }
  // Nesting is bounded (evaluating and freeing a condition goes down as deep): 10,000
  // parentheses, 'not's or signs, or a chain of 20,000 'or', are refused when read.
  const std::string too_deep = "nests deeper than 256 levels (split it into simpler conditions)";
  auto repeat = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  for (const std::string& text :
       {repeat("(", 10000) + "t" + repeat(")", 10000), repeat("not ", 10000) + "t",
        repeat("-", 10000) + "t > 0", "t" + repeat(" or t", 20000)}) {
    try {
      Condition deep(text);
      ADD_FAILURE() << text.substr(0, 20) << " was accepted";
    } catch (const ConditionError& e) {
      EXPECT_NE(std::string(e.what()).find(too_deep), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 300u);
    }
  }
  Condition deep_enough(repeat("(", 200) + "t >= 0" + repeat(")", 200) + repeat(" or t < 0", 200));
  deep_enough.bind(plant.objs, plant.mem);
  EXPECT_TRUE(deep_enough.holds(0));

  // Text read from the plant cannot be ordered either: found when evaluated.
  Condition by_size("CementSilo1._type > CementSilo1.sig_open");
  by_size.bind(plant.objs, plant.mem);
  EXPECT_THROW(by_size.holds(0), ConditionError);
}

}  // namespace
}  // namespace zeb
