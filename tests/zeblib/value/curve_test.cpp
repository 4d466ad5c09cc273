/*
 * Checks curves held as lists of (x, y) points with rising x and straight lines between them. The
 * tests read y at an x, look up x for a y, and shift points toward a measured value. Conversion
 * from Value refuses malformed curves, and compute itself refuses a curve of one point.
 */
#include "zeblib/value/curve.h"

#include <gtest/gtest.h>

#include "zeblib/value/errors.h"

namespace zeb::curve {
namespace {

TEST(Curve, ComputeInterpolatesAndExtendsEndSegments) {
  // Outside the points the nearest end segment is extended. The last segment of the second curve
  // rises 4 per unit of x, so x = 2 gives 12 + 4 = 16; the third curve at 0 gives 5 - 2 = 3.
  struct {
    Curve curve;
    double x, expected;
  } cases[] = {
      {{{0, 0}, {1, 30}}, 0.5, 15},
      {{{0, 0}, {1, 30}}, 1.5, 45},
      {{{0, 0}, {1, 30}}, -1, -30},
      {{{0, 0}, {0.5, 10}, {1, 12}}, 0.75, 11},
      {{{0, 0}, {0.5, 10}, {1, 12}}, 0.5, 10},
      {{{0, 0}, {0.5, 10}, {1, 12}}, 2, 16},
      {{{1, 5}, {2, 7}, {4, 7}}, 0, 3},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(compute(c.curve, c.x), c.expected)
        << to_value(c.curve).repr() << " at " << c.x;
}

// A y outside the curve's range gives the first x at which the nearest extreme is reached: 12 on
// the curve topping out at 10 gives 1, not 2. A flat first segment that matches y gives its
// middle, 0.5.
TEST(Curve, ComputeInverseTakesFirstEnclosingSegmentElseEarliestExtreme) {
  struct {
    Curve curve;
    double y, expected;
  } cases[] = {
      {{{0, 0}, {1, 10}, {2, 10}}, 10, 1}, {{{0, 0}, {1, 10}, {2, 10}}, 12, 1},
      {{{0, 0}, {1, 10}, {2, 10}}, -5, 0}, {{{0, 0}, {1, 10}, {2, 10}}, 5, 0.5},
      {{{0, 5}, {1, 5}}, 5, 0.5},          {{{0, 10}, {1, 0}, {2, 0}}, 2.5, 0.75},
      {{{0, 10}, {1, 0}, {2, 0}}, -1, 1},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(compute_inverse(c.curve, c.y), c.expected)
        << to_value(c.curve).repr() << " for " << c.y;
}

// The error at x is shared between the two neighbours by closeness. At 0.5 the curve reads 5, so a
// target of 20 leaves 15 and each neighbour gains 7.5. With keep_rising, later points are then
// lifted to at least 17.5, or earlier ones lowered when the move is downward.
TEST(Curve, UpdateMovesNeighboursTowardThePointAndLeavesInputAlone) {
  const Curve in = {{0, 0}, {1, 10}, {2, 11}};
  struct {
    double x, y, factor;
    bool keep_rising;
    Curve expected;
  } cases[] = {
      {1, 0, 1, true, {{0, 0}, {1, 0}, {2, 11}}},
      {0.5, 20, 1, true, {{0, 7.5}, {1, 17.5}, {2, 17.5}}},
      {0.5, 20, 1, false, {{0, 7.5}, {1, 17.5}, {2, 11}}},
      {1, -10, 1, true, {{0, -10}, {1, -10}, {2, 11}}},
      {3, 14, 0.5, false, {{0, 0}, {1, 10}, {2, 12}}},    // beyond the last point
      {-1, -20, 1, false, {{0, -10}, {1, 10}, {2, 11}}},  // left of the first: weight clamped
  };
  for (const auto& c : cases) {
    Curve out = update(in, c.x, c.y, c.factor, c.keep_rising);
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i].first, c.expected[i].first) << c.x << "," << c.y << " point " << i;
      EXPECT_DOUBLE_EQ(out[i].second, c.expected[i].second) << c.x << "," << c.y << " point " << i;
    }
  }
  EXPECT_EQ(to_value(in), Value(List{List{0.0, 0.0}, List{1.0, 10.0}, List{2.0, 11.0}}));
  // Left out, the factor acts as 0.5: the error is 7 - 5 = 2, half of it is applied, and each end
  // gets half of that, 0.5.
  EXPECT_EQ(to_value(update({{0, 0}, {1, 10}}, 0.5, 7)), Value(List{List{0, 0.5}, List{1, 10.5}}));
}

TEST(Curve, MakeZero) {
  EXPECT_EQ(make_zero({0, 0.5, 2}), (Curve{{0, 0}, {0.5, 0}, {2, 0}}));
  EXPECT_TRUE(make_zero({}).empty());
}

TEST(Curve, FromValueRejectsWhatComputeCannotUse) {
  EXPECT_EQ(from_value(Value(List{List{0, 0}, List{1, 30}})), (Curve{{0, 0}, {1, 30}}));
  // Refused are null, a single point, equal x values, falling x values, text as a coordinate, and
  // a point of three numbers.
  const Value bad[] = {
      Value(),
      Value(List{List{0, 0}}),
      Value(List{List{0, 0}, List{0, 5}}),
      Value(List{List{1, 0}, List{0, 5}}),
      Value(List{List{0, 0}, List{1, "a"}}),
      Value(List{List{0, 0}, List{1, 2, 3}}),
  };
  for (const auto& v : bad) EXPECT_THROW(from_value(v), ValueError) << v.repr();
  EXPECT_THROW(compute({{0, 1}}, 0), ValueError);
}

}  // namespace
}  // namespace zeb::curve
