/*
 * Checks the arithmetic on material amounts, the limit and flatten helpers, and the conversion of
 * amounts to and from Value. The arithmetic helpers return new objects, so the tests reuse their
 * operands from line to line. A stored entry of zero counts as a difference in comparisons, which
 * is why the expected results spell zeros out.
 */
#include "zeblib/value/contents.h"

#include <gtest/gtest.h>

#include "zeblib/value/errors.h"

namespace zeb {
namespace {

TEST(Contents, ContentsToGoKeepsTheMixAndNeverMovesMoreThanHeld) {
  Contents c{{"Cement", 30}, {"Water", 10}};
  // The total is 40, so moving 8 takes a fifth of each material: 6 of 30 and 2 of 10.
  EXPECT_EQ(contents_to_go(c, 8), (Contents{{"Cement", 6}, {"Water", 2}}));
  EXPECT_EQ(contents_to_go(c, 100), c);
  // With a total of zero there is no mix to share out, so the result has no entries at all, not
  // even zero ones.
  EXPECT_TRUE(contents_to_go({}, 5).empty());
  EXPECT_TRUE(contents_to_go(Contents{{"Water", 0}}, 5).empty());
}

TEST(Contents, AddAndSubtractKeepZeroEntries) {
  Contents a{{"Water", 5}};
  Contents b{{"Water", 5}, {"Cement", 2}};
  EXPECT_EQ(dict_sub_dict(a, Contents{{"Water", 5}}), (Contents{{"Water", 0}}));
  // A material missing on the left counts as 0, so the result may go negative: 0 - 2 gives -2.
  EXPECT_EQ(dict_sub_dict(a, b), (Contents{{"Water", 0}, {"Cement", -2}}));
  EXPECT_EQ(dict_add_dict(a, b), (Contents{{"Water", 10}, {"Cement", 2}}));
  EXPECT_EQ(dict_mult(b, 0.5), (Contents{{"Water", 2.5}, {"Cement", 1}}));
  EXPECT_EQ(add_(a, "Sand", 3), (Contents{{"Water", 5}, {"Sand", 3}}));
  EXPECT_EQ(a, (Contents{{"Water", 5}})) << "arguments are never changed";
}

TEST(Contents, AddToStateMap) {
  Map m{{"n", 1}};
  EXPECT_EQ(add_(m, "n", 2).at("n"), Value(3));
  EXPECT_EQ(add_(m, "k", 0.5).at("k"), Value(0.5));
}

TEST(Contents, LimitReturnsTheBoundAsGiven) {
  // Value equality treats 1 and 1.0 as equal, so the kind is checked to show that the integer
  // bound itself comes back.
  EXPECT_EQ(limit(Value(1.7), Value(0), Value(1)).kind(), Value::Kind::kInt);
  EXPECT_EQ(limit(Value(-0.2), Value(0), Value(1)), Value(0));
  EXPECT_EQ(limit(Value(0.4), Value(0), Value(1)), Value(0.4));
  // A null bound sets no limit on that side.
  EXPECT_EQ(limit(Value(9), Value(), Value()), Value(9));
  EXPECT_EQ(limit(Value(9000), Value(-8192), Value(8191)), Value(8191));
}

TEST(Contents, FlattenOpensNestedListsDepthFirst) {
  List l{"a", List{"b", List{"c"}}, "d", Map{{"k", 1}}};
  EXPECT_EQ(flatten(l), (List{"a", "b", "c", "d", Map{{"k", 1}}}));
}

TEST(Contents, ValueRoundTrip) {
  Contents c{{"Aggregate", 1.5}, {"Water", 0}};
  EXPECT_EQ(Contents::from_value(c.to_value()), c);
  EXPECT_THROW(Contents::from_value(Value(Map{{"Water", "x"}})), ValueError);
}

TEST(Contents, StoredInPlaceEqualsTheMapForm) {
  const Contents c{{"Aggregate", 1.5}, {"Water", 0}};
  const Value other_order(Map{{"Water", 2}, {"Aggregate", 1}});
  // The slots cover null, a number, an empty map, too few keys, the same keys in another order,
  // the same keys in order, and a differing key. Whatever was there, nothing of it may survive.
  for (const Value& before : {Value(), Value(3), Value(Map{}), Value(Map{{"Aggregate", 9}}),
                              other_order, Value(Map{{"Aggregate", 7}, {"Water", 8}}),
                              Value(Map{{"Aggregate", 7}, {"Cement", 8}})}) {
    Value slot = before;
    c.store_in(slot);
    EXPECT_EQ(slot, c.to_value()) << before.repr();
    // Map equality ignores key order, so the order needs its own check.
    EXPECT_TRUE(slot.as_map().begin()->first == "Aggregate") << before.repr();
    EXPECT_TRUE(slot.as_map().begin()->second.is_real()) << before.repr();
  }
}

}  // namespace
}  // namespace zeb
