#include "zeblib/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zeblib/value/errors.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

TEST(Value, TruthTest) {
  struct Case {
    const char* name;
    Value v;
    bool truth;
  } cases[] = {
      {"null", Value(), false},         {"false", Value(false), false},
      {"0", Value(0), false},           {"0.0", Value(0.0), false},
      {"empty text", Value(""), false}, {"empty list", Value(List{}), false},
      {"empty map", Value(Map{}), false}, {"true", Value(true), true},
      {"-1", Value(-1), true},          {"0.1", Value(0.1), true},
      {"text 0", Value("0"), true},     {"text False", Value("False"), true},
      {"list [0]", Value(List{0}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truth) << c.name;
}

TEST(Value, ArithmeticKinds) {
  struct Case {
    const char* name;
    Value result;
    Value expected;
    Value::Kind kind;
  } cases[] = {
      {"int + int", Value(2) + Value(3), Value(5), Value::Kind::kInt},
      {"int - int", Value(2) - Value(3), Value(-1), Value::Kind::kInt},
      {"int * int", Value(4) * Value(3), Value(12), Value::Kind::kInt},
      {"int / int is real", Value(6) / Value(3), Value(2.0), Value::Kind::kReal},
      {"7 / 2", Value(7) / Value(2), Value(3.5), Value::Kind::kReal},
      {"int + real", Value(1) + Value(0.5), Value(1.5), Value::Kind::kReal},
      {"bool + int", Value(true) + Value(1), Value(2), Value::Kind::kInt},
      {"bool * real", Value(true) * Value(2.5), Value(2.5), Value::Kind::kReal},
      {"-7 % 3", Value(-7) % Value(3), Value(2), Value::Kind::kInt},
      {"7 % -3", Value(7) % Value(-3), Value(-2), Value::Kind::kInt},
      {"-7.5 % 2", Value(-7.5) % Value(2), Value(0.5), Value::Kind::kReal},
      {"-7 // 2", floordiv(Value(-7), Value(2)), Value(-4), Value::Kind::kInt},
      {"text + text", Value("ab") + Value("c"), Value("abc"), Value::Kind::kStr},
      {"unary minus", -Value(3), Value(-3), Value::Kind::kInt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, c.expected) << c.name << ": " << c.result.repr();
    EXPECT_EQ(c.result.kind(), c.kind) << c.name;
  }
}

TEST(Value, ConversionsTruncateAndRoundHalfToEven) {
  EXPECT_EQ(Value(2.9).as_int(), 2);
  EXPECT_EQ(Value(-2.9).as_int(), -2);
  EXPECT_EQ(Value(true).as_int(), 1);
  struct {
    double x;
    int64_t r;
  } rounds[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.6, 3}, {-2.4, -2}};
  for (const auto& c : rounds) EXPECT_EQ(round_half_even(c.x), c.r) << c.x;
}

TEST(Value, EqualityAcrossKinds) {
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(false), Value(0.0));
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_FALSE(Value() == Value(0));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_EQ(Value(List{1, "a"}), Value(List{1.0, "a"}));
  EXPECT_EQ(Value(Map{{"a", 1}, {"b", 2}}), Value(Map{{"b", 2}, {"a", 1}}));
  EXPECT_TRUE(Value(true) < Value(2));
  EXPECT_TRUE(Value("a") < Value("b"));
}

TEST(Value, NullOrTextInArithmeticOrOrderingRaises) {
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* message;
  } cases[] = {
      {"null + int", [] { (void)(Value() + Value(1)); },
       "unsupported operand kinds for +: null None and int 1"},
      {"text * int", [] { (void)(Value("a") * Value(2)); },
       "unsupported operand kinds for *: text 'a' and int 2"},
      {"int < null", [] { (void)(Value(1) < Value()); },
       "unsupported operand kinds for <: int 1 and null None"},
      {"text >= real", [] { (void)(Value("x") >= Value(1.5)); },
       "unsupported operand kinds for >=: text 'x' and real 1.5"},
      {"division by zero", [] { (void)(Value(1) / Value(0)); }, "division by zero: 1 / 0"},
      {"as_real of text", [] { (void)Value("5").as_real(); }, "expected a number, got text '5'"},
      {"int overflow", [] { (void)(Value(INT64_MAX) + Value(1)); }, "integer overflow in +"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Value, TextForm) {
  Map m{{"a", 1}, {"b", List{true, Value(), 0.5, "x"}}, {"c", 2.0}};
  EXPECT_EQ(Value(m).repr(), "{'a': 1, 'b': [True, None, 0.5, 'x'], 'c': 2.0}");
  EXPECT_EQ(Value("it's").repr(), "\"it's\"");
  EXPECT_EQ(Value("a").str(), "a");
}

// A copy of a text shares it; a copy of a list or map is its own, so that changing one in place
// leaves the other as it was. A value moved from is null, and assigning a value its own part
// (a list's item, a map's value) keeps that part intact.
TEST(Value, TextIsSharedListsAndMapsAreCopiedDeeply) {
  static_assert(sizeof(Value) == 16);
  const Value text(std::string(100, 't'));
  Value copy = text;
  EXPECT_EQ(&copy.as_str(), &text.as_str());
  copy = Value("other");
  EXPECT_EQ(text.as_str(), std::string(100, 't'));
  EXPECT_EQ(copy.as_str(), "other");

  Value list(List{1, "a", List{2}});
  Value list_copy = list;
  list_copy.as_list()[2].as_list().push_back(3);
  list_copy.as_list()[1] = 7;
  EXPECT_EQ(list.repr(), "[1, 'a', [2]]");
  EXPECT_EQ(list_copy.repr(), "[1, 7, [2, 3]]");

  Value map(Map{{"k", List{1}}, {"t", "x"}});
  Value map_copy;
  map_copy = map;
  map_copy.as_map().at("k").as_list().push_back(2);
  map_copy.as_map().set("t", "y");
  EXPECT_EQ(map.repr(), "{'k': [1], 't': 'x'}");
  EXPECT_EQ(map_copy.repr(), "{'k': [1, 2], 't': 'y'}");

  Value moved = std::move(map_copy);
  EXPECT_TRUE(map_copy.is_null());  // NOLINT: the state after a move is what is tested
  EXPECT_EQ(moved.repr(), "{'k': [1, 2], 't': 'y'}");

  Value nested(List{List{"inner", 1}, 2});
  nested = std::move(nested.as_list()[0]);
  EXPECT_EQ(nested.repr(), "['inner', 1]");
  Value holder(Map{{"m", Map{{"x", "deep"}}}});
  holder = holder.as_map().at("m");
  EXPECT_EQ(holder.repr(), "{'x': 'deep'}");
  Value& self = holder;
  holder = self;
  EXPECT_EQ(holder.repr(), "{'x': 'deep'}");
}

TEST(Value, FormatRealIsShortestAndReadsBack) {
  struct {
    double x;
    const char* text;
  } cases[] = {{1.0, "1.0"},       {0.1, "0.1"},     {-2.5, "-2.5"},   {1e-05, "1e-05"},
               {0.0001, "0.0001"}, {1e16, "1e+16"},  {123456789.0, "123456789.0"},
               {1.5e300, "1.5e+300"}, {0.30000000000000004, "0.30000000000000004"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_real(c.x), c.text);
    EXPECT_EQ(std::stod(format_real(c.x)), c.x) << c.text;
  }
}

TEST(Map, KeepsInsertionOrderAndReplacesInPlace) {
  Map m;
  m.set("b", 1);
  m.set("a", 2);
  m.set("b", 3);
  m["c"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), Value(3));
  EXPECT_TRUE(m.at("c").is_null());
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.contains("a"));
  EXPECT_THROW(m.at("a"), ValueError);
}

// Maps of node state hold dozens of keys and are found through a table once they grow: every
// change (append, erase, copy, clear) must keep finding what a plain scan would.
TEST(Map, LargeMapFindsEveryKeyThroughAppendsErasesAndCopies) {
  Map m;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("key_" + std::to_string(i));
    m.set(keys.back(), i);
  }
  m["key_7"] = Value("seven");  // in place
  for (int i = 0; i < 200; i += 3) EXPECT_TRUE(m.erase(keys[static_cast<size_t>(i)]));
  Map copy = m;
  Map moved = std::move(copy);
  for (const Map* map : {&m, &moved}) {
    for (int i = 0; i < 200; ++i) {
      const Value* v = map->find(keys[static_cast<size_t>(i)]);
      if (i % 3 == 0) {
        EXPECT_EQ(v, nullptr) << i;
      } else {
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i == 7 ? Value("seven") : Value(i));
      }
    }
    EXPECT_EQ(map->find("key_200"), nullptr);
    std::vector<std::string> order;
    for (const auto& [k, v] : *map) order.push_back(k);
    ASSERT_EQ(order.size(), 133U);
    EXPECT_EQ(order.front(), "key_1");
    EXPECT_EQ(order.back(), "key_199");
  }
  // Shrunk below the table's threshold by erasing, then grown again.
  for (int i = 0; i < 200; ++i) m.erase(keys[static_cast<size_t>(i)]);
  EXPECT_TRUE(m.empty());
  for (int i = 0; i < 30; ++i) m.set(keys[static_cast<size_t>(i)], i);
  EXPECT_EQ(m.at("key_29"), Value(29));
  m.clear();
  m.set("key_1", 1);
  EXPECT_EQ(m.at("key_1"), Value(1));
  EXPECT_EQ(m.find("key_2"), nullptr);
}

// A loop over a map may change values in place, never keys: the map finds values by their
// keys (and nodes remember where keys sit), so a key rewritten behind its back would be lost.
static_assert(std::is_const_v<std::remove_reference_t<decltype(std::declval<Map::iterator>()->first)>>);
static_assert(std::is_const_v<std::remove_reference_t<decltype((*std::declval<Map&>().begin()).first)>>);
static_assert(!std::is_const_v<std::remove_reference_t<decltype(std::declval<Map::iterator>()->second)>>);

TEST(Map, LoopsChangeValuesInPlaceAndKeepKeysAndOrder) {
  Map m;
  for (int i = 0; i < 20; ++i) m.set("k" + std::to_string(i), i);
  const uint64_t layout = m.layout();
  for (auto& [k, v] : m) v = v * 2;
  for (auto it = m.begin(); it != m.end(); ++it) it->second = it->second + 1;
  EXPECT_EQ(m.layout(), layout);
  int i = 0;
  for (const auto& [k, v] : std::as_const(m)) {
    EXPECT_EQ(k, "k" + std::to_string(i));
    EXPECT_EQ(v, Value(2 * i + 1));
    EXPECT_EQ(m.find(k), &v);  // the value a loop shows is the one the map finds by key
    ++i;
  }
  EXPECT_EQ(i, 20);
  Map::const_iterator c = m.begin();  // a loop over a map as it may change, read-only
  EXPECT_EQ(c->first, "k0");
}

// Positions found under a layout hold while it lasts; it grows with every change of the keys,
// never with a change of a value alone.
TEST(Map, LayoutGrowsWithEveryChangeOfTheKeysOnly) {
  Map m{{"a", 1}, {"b", 2}};
  const uint64_t first = m.layout();
  m.set("a", 5);
  m["b"] = 6;
  EXPECT_EQ(m.layout(), first);
  EXPECT_EQ(m.value_at(static_cast<size_t>(m.position("b"))), Value(6));
  EXPECT_EQ(m.position("c"), -1);
  std::vector<uint64_t> seen{m.layout()};
  auto changed = [&](const char* what) {
    EXPECT_GT(m.layout(), seen.back()) << what;
    seen.push_back(m.layout());
  };
  m.set("c", 3);
  changed("append");
  m.erase("a");
  changed("erase");
  Map other{{"x", 1}};
  m = other;
  changed("copy assignment");
  m = Map{{"y", 1}, {"z", 2}};
  changed("move assignment");
  Map taken = std::move(m);
  changed("moved from");
  EXPECT_TRUE(m.empty());
  m.clear();
  changed("clear");
  EXPECT_EQ(taken.value_at(static_cast<size_t>(taken.position("z"))), Value(2));
  // A value that held a map and was moved from reads as an empty map.
  Value v(Map{{"k", 1}});
  Value w = std::move(v);
  EXPECT_EQ(w.as_map().at("k"), Value(1));
}

// Regression: a saved state nested 20,000 levels deep ended start-up with a segmentation fault.
// Lists and maps read from outside nest at most as deep as a plant file may.
TEST(ValueJson, NestingBeyondTheLimitIsRefusedNotOverflowed) {
  auto nested = [](size_t depth) {
    return nlohmann::ordered_json::parse(std::string(depth, '[') + std::string(depth, ']'));
  };
  EXPECT_NO_THROW(value_from_json(nested(kMaxValueDepth)));
  for (size_t depth : {kMaxValueDepth + 1, size_t{20000}}) {
    try {
      value_from_json(nested(depth));
      ADD_FAILURE() << depth << " levels taken";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "a value nested deeper than 512 levels");
    }
  }
}

}  // namespace
}  // namespace zeb
