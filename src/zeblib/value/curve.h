// Flow curves: the piecewise-linear characteristic of a metering outlet or a rotary feeder,
// flow (amount per second) as a function of the speed command. A curve is a list of at least
// two points in strictly increasing order of x; beyond its ends the end segments are extended.
// Plain functions on values; any thread.
#pragma once

#include <utility>
#include <vector>

#include "zeblib/value/value.h"

namespace zeb::curve {

// (x, y): speed command and flow at that command.
using Point = std::pair<double, double>;
using Curve = std::vector<Point>;

// The curve's value at x. Left of the first point the first segment's line is extended, right
// of the last point the last segment's. ValueError when the curve has fewer than two points.
double compute(const Curve& curve, double x);
// An x at which the curve has the value y: on the first segment whose ends enclose y (the
// middle of a flat one), else the x of the lowest or highest point (the earliest of equal ones).
double compute_inverse(const Curve& curve, double y);
// A corrected copy of the curve moved toward the observed point (x, y): the two points around
// x share `factor` of the error by their distance from x. With `keep_rising` the copy is then
// made non-decreasing away from the corrected point. The input is left unchanged.
Curve update(const Curve& curve, double x, double y, double factor = 0.5, bool keep_rising = false);
// A curve with the points (x, 0) for each x, in the order given.
Curve make_zero(const std::vector<double>& xs);

// A curve as a plant description writes it, [[0, 0], [1, 30]]. ValueError when it is not a
// list of at least two [x, y] number pairs in strictly increasing order of x.
Curve from_value(const Value& v);
// The list-of-pairs form, for node state and the monitor.
Value to_value(const Curve& curve);

}  // namespace zeb::curve
