/*
 * Evaluates, inverts and corrects piecewise-linear curves held as plain vectors of points.
 * from_value() checks the order of x once, and the other functions rely on it without testing
 * again; compute(), compute_inverse() and update() do recheck that there are two points. update()
 * measures its error with compute() and returns a new curve, so a caller has to keep the result
 * for the correction to last.
 */
#include "zeblib/value/curve.h"

#include <string>

#include "zeblib/value/errors.h"

namespace zeb::curve {

namespace {

// The two x values must differ, which strictly increasing points guarantee.
double slope(const Point& a, const Point& b) { return (b.second - a.second) / (b.first - a.first); }

void require_segment(const Curve& curve) {
  if (curve.size() < 2)
    throw ValueError("a flow curve needs at least two points, got " + std::to_string(curve.size()));
}

}  // namespace

double compute(const Curve& curve, double x) {
  require_segment(curve);
  bool found = false;
  double result = 0;
  // The last segment, in list order, whose left end lies at or below x decides.
  for (size_t i = 0; i + 1 < curve.size(); ++i) {
    const Point& a = curve[i];
    // There is no early exit, so later segments overwrite earlier results. On [[0, 0], [1, 30],
    // [2, 40]], x = 1.5 first gives 45, then 35 from the second segment.
    if (x >= a.first) {
      result = a.second + (x - a.first) * slope(a, curve[i + 1]);
      found = true;
    }
  }
  if (found) return result;
  // Left of the first point: the first segment's line, through its right point.
  const Point& b = curve[1];
  return b.second + (x - b.first) * slope(curve[0], b);
}

double compute_inverse(const Curve& curve, double y) {
  require_segment(curve);
  Point lowest = curve[0];
  Point highest = curve[0];
  for (size_t i = 0; i + 1 < curve.size(); ++i) {
    const Point& a = curve[i];
    const Point& b = curve[i + 1];
    // The extremes are complete once the loop ends without a match, the one case that uses them.
    // Unlike compute(), nothing is extended: on the curve above, y = 50 gives x = 2.
    for (const Point& p : {a, b}) {
      if (p.second < lowest.second) lowest = p;
      if (p.second > highest.second) highest = p;
    }
    if ((a.second <= y && y <= b.second) || (a.second >= y && y >= b.second)) {
      double s = slope(a, b);
      // A flat segment encloses y only when y equals its height, and dividing by its slope would
      // fail.
      if (s == 0) return a.first + (b.first - a.first) / 2;
      return a.first + (y - a.second) / s;
    }
  }
  return y < lowest.second ? lowest.first : highest.first;
}

Curve update(const Curve& curve, double x, double y, double factor, bool keep_rising) {
  require_segment(curve);
  size_t left = 0;
  // For x before the first point, left stays 0 and the weight is clamped to 0, so that point takes
  // the whole correction. Past the last point there is no right neighbour and the last point takes
  // it.
  for (size_t i = 0; i < curve.size() && curve[i].first <= x; ++i) left = i;
  bool has_right = left + 1 < curve.size();

  double diff = y - compute(curve, x);
  double w = 0;  // weight of the right point, by x's distance from the left point
  if (has_right) {
    w = (x - curve[left].first) / (curve[left + 1].first - curve[left].first);
    if (w < 0) w = 0;
    if (w > 1) w = 1;
  }

  Curve out = curve;
  // On [[0, 0], [1, 30]], observing 11.5 at x = 0.25 gives an error of 4. With factor 0.5 the left
  // point rises by 1.5 and the right by 0.5.
  out[left].second += diff * factor * (1 - w);
  if (has_right) out[left + 1].second += diff * factor * w;

  if (keep_rising) {
    // Points to the right are raised and points to the left lowered, so the left corrected point
    // itself stays put. Heights 0, 15, 12 with left = 1 become 0, 15, 15.
    for (size_t i = left + 1; i < out.size(); ++i)
      if (out[i].second < out[i - 1].second) out[i].second = out[i - 1].second;
    for (size_t i = left; i-- > 0;)
      if (out[i].second > out[i + 1].second) out[i].second = out[i + 1].second;
  }
  return out;
}

Curve make_zero(const std::vector<double>& xs) {
  Curve out;
  out.reserve(xs.size());
  for (double x : xs) out.emplace_back(x, 0.0);
  return out;
}

Curve from_value(const Value& v) {
  if (!v.is_list())
    throw ValueError("a flow curve must be a list of [x, y] points, got " + v.repr());
  const List& points = v.as_list();
  Curve out;
  out.reserve(points.size());
  for (const Value& p : points) {
    if (!p.is_list() || p.as_list().size() != 2 || !p.as_list()[0].is_number() ||
        !p.as_list()[1].is_number())
      throw ValueError("a flow curve point must be a pair of numbers [x, y], got " + p.repr());
    double x = p.as_list()[0].as_real();
    // Written as a negated comparison so that a NaN x is rejected too.
    if (!out.empty() && !(x > out.back().first))
      throw ValueError("flow curve points must have strictly increasing x, got " + v.repr());
    out.emplace_back(x, p.as_list()[1].as_real());
  }
  require_segment(out);
  return out;
}

Value to_value(const Curve& curve) {
  List out;
  out.reserve(curve.size());
  for (const auto& [x, y] : curve) out.emplace_back(List{x, y});
  return out;
}

}  // namespace zeb::curve
