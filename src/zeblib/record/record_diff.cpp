// plant-record diff: compares two recordings of one recipe as a golden-run check. See
// record_tools.h for the rules; the comparison works on each name's whole series, so both
// recordings are held as compact series (time and number per change).
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "zeblib/link/signals.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_diff_run.h"
#include "zeblib/record/record_tools_detail.h"

namespace zeb {
// Named rather than anonymous: the library is built in unity batches.
namespace record_diffing {

// What a difference is about and where it starts.
struct Finding {
  double t;
  std::string name;  // a name, or "event"
  std::string text;
  bool event = false;
  Rank rank = Rank::kValues;
};

// What the longer recording shows after the shorter one ended: the first change of a compared
// name or a compared event, on the aligned axis.
struct Unseen {
  int side;  // 0 A, 1 B: the longer recording
  double t;
  std::string what;
};

struct Compared {
  std::vector<Finding> findings;
  std::vector<std::string> excluded;
  size_t compared = 0;
  // Set when one recording ends more than the time tolerance before the other and the other
  // still shows activity after that end.
  std::optional<Unseen> unseen;
};

std::string num(double v) {
  if (std::isnan(v)) return "nothing";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string edge_text(double v) {
  if (v == 1.0) return "rose";
  if (v == 0.0) return "fell";
  return "went to " + num(v);
}

// A time axis of the comparison: where each recording's time begins on it (seconds after the
// recording's start) and the times on it both recordings cover.
struct Axis {
  double shift[2] = {0.0, 0.0};
  double lo = 0.0, hi = 0.0;

  double at(const Series& s, int side, size_t i) const { return s.t[i] - shift[side]; }
  bool covers(double t) const { return t >= lo - 1e-9 && t <= hi + 1e-9; }
};

using Edges = std::vector<std::pair<double, double>>;  // time on the aligned axis, new value

// Pairs the edges of two recordings in time order, each with an edge to the same value within
// the time tolerance; notes every edge that finds none, and keeps the first such note.
struct EdgeMatch {
  EdgeMatch(const Edges& a, const Edges& b, double tol, double end)
      : a(a), b(b), tol(tol), end(end) {}

  const Edges& a;
  const Edges& b;
  double tol;
  double end;  // the end of the time both cover: an edge after it has no pair to miss
  size_t i = 0, j = 0;  // the next edge of each
  int64_t count = 0;    // edges without a pair
  std::optional<std::pair<double, std::string>> first;  // time and text of the first

  void run() {
    while (i < a.size() || j < b.size()) step();
  }

 private:
  void step() {
    if (i < a.size() && j < b.size()) {
      if (a[i].second == b[j].second) return same_value();
      if (same_moment()) return;
    }
    one_side();
  }

  // Both next edges go to the same value: a pair, an extra edge on one side, or a shift.
  void same_value() {
    const double dt = b[j].first - a[i].first;
    if (std::fabs(dt) <= tol) {
      ++i, ++j;
      return;
    }
    // One side may have an extra pair of edges before the matching one.
    if (dt > 0 && has_near(a, i + 1, b[j].first, b[j].second)) return only_in_a();
    if (dt < 0 && has_near(b, j + 1, a[i].first, a[i].second)) return only_in_b();
    note(std::min(a[i].first, b[j].first),
         edge_text(a[i].second) + " " + fmt_time(std::fabs(dt)) + " s " +
             (dt > 0 ? "later" : "earlier") + " in B (A " + fmt_time(a[i].first) + " s, B " +
             fmt_time(b[j].first) + " s)");
    ++i, ++j;
  }

  // The same moment, another value (when neither side has the other's edge close by).
  bool same_moment() {
    if (std::fabs(b[j].first - a[i].first) > tol || has_near(a, i + 1, b[j].first, b[j].second) ||
        has_near(b, j + 1, a[i].first, a[i].second))
      return false;
    note(std::min(a[i].first, b[j].first), "A " + edge_text(a[i].second) + ", B " +
                                               edge_text(b[j].second) + " (at " +
                                               fmt_time(a[i].first) + " s)");
    ++i, ++j;
    return true;
  }

  // The earlier of the next edges has no pair.
  void one_side() {
    const bool take_a = j >= b.size() || (i < a.size() && a[i].first <= b[j].first);
    if (take_a) return only_in_a();
    only_in_b();
  }

  void only_in_a() {
    note(a[i].first, edge_text(a[i].second) + " in A only (at " + fmt_time(a[i].first) + " s)");
    ++i;
  }
  void only_in_b() {
    note(b[j].first, edge_text(b[j].second) + " in B only (at " + fmt_time(b[j].first) + " s)");
    ++j;
  }

  bool has_near(const Edges& e, size_t from, double t, double v) const {
    for (size_t k = from; k < e.size() && e[k].first <= t + tol; ++k)
      if (e[k].second == v && std::fabs(e[k].first - t) <= tol) return true;
    return false;
  }

  void note(double t, std::string text) {
    if (t > end + 1e-9) return;
    ++count;
    if (!first) first.emplace(t, std::move(text));
  }
};

class Comparison {
 public:
  Comparison(const DiffOptions& options, const Run& a, const Run& b, double shift_a,
             double shift_b)
      : o_(options), a_(a), b_(b), shift_{shift_a, shift_b} {
    // Times both recordings cover, on the aligned axis; from the moment they are aligned on
    // (before it the plant ran on its own for a different while in each).
    lo_ = 0.0;
    hi_ = std::min(a.span - shift_a, b.span - shift_b);
    aligned_ = Axis{{shift_a, shift_b}, lo_, hi_};
  }

  Compared run() {
    Compared out;
    std::vector<std::string> names = a_.order;
    for (const std::string& n : b_.order)
      if (!a_.series.count(n)) names.push_back(n);
    for (const std::string& name : names) {
      if (!wanted(name)) continue;
      if (random_or_clock(name)) {
        out.excluded.push_back(labelled(name));
        continue;
      }
      ++out.compared;
      auto ia = a_.series.find(name), ib = b_.series.find(name);
      if (ia == a_.series.end() || ib == b_.series.end()) {
        const Series& s = ia == a_.series.end() ? ib->second : ia->second;
        const int side = ia == a_.series.end() ? 1 : 0;
        out.findings.push_back({s.t.front() - shift_[side], name,
                                labelled(name) + ": only in " + (side == 0 ? "A" : "B"), false});
        continue;
      }
      const Series& sa = ia->second;
      const Series& sb = ib->second;
      const bool digital = record_detail::digital_signal(name);
      std::optional<Finding> f = digital || (sa.all_bool && sb.all_bool)
                                     ? compare_edges(name, sa, sb)
                                     : compare_values(name, sa, sb);
      if (f) out.findings.push_back(std::move(*f));
    }
    compare_events(out.findings);
    out.unseen = unseen_activity(names);
    // The likely cause first: by rank, then by time.
    std::stable_sort(out.findings.begin(), out.findings.end(),
                     [](const Finding& x, const Finding& y) {
                       return x.rank != y.rank ? x.rank < y.rank : x.t < y.t;
                     });
    return out;
  }

  // Checks --only, --ignore and --tolerance against the names of both recordings: an exact name
  // that matches nothing is a slip (false, with the closest names on `err`); a pattern that
  // matches nothing is only warned about, so that a command line shared by several plants
  // keeps working.
  bool patterns_match(std::ostream& err) const {
    std::vector<std::string> known = a_.order;
    for (const std::string& n : b_.order)
      if (!a_.series.count(n)) known.push_back(n);
    std::vector<std::pair<std::string, std::string>> given;  // option, pattern
    for (const auto& p : o_.only) given.emplace_back("--only", p);
    for (const auto& p : o_.ignore) given.emplace_back("--ignore", p);
    for (const auto& [name, tol] : o_.tolerances) given.emplace_back("--tolerance", name);
    bool ok = true;
    for (const auto& [option, pattern] : given) {
      bool hit = false;
      for (const std::string& n : known)
        if ((hit = matches({pattern}, n))) break;
      if (hit) continue;
      if (pattern.find_first_of("*?[") != std::string::npos) {
        err << "plant-record: warning: " << option << " " << pattern << " matches no name\n";
        continue;
      }
      ok = false;
      err << "plant-record: " << option << " " << pattern << " names nothing in either recording";
      const std::vector<std::string> close = closest_names(pattern, known);
      if (!close.empty()) {
        err << "; closest names:";
        for (const auto& c : close) err << " " << c;
      }
      err << "\n";
    }
    return ok;
  }

  // "IORSH_DO_000 (AggregateSilo1.open)" for a wired signal, else the name.
  std::string labelled(const std::string& name) const {
    const Value* w = a_.wiring.find(name);
    if (!w) w = b_.wiring.find(name);
    return w && w->is_str() ? name + " (" + w->as_str() + ")" : name;
  }

 private:
  bool matches(const std::vector<std::string>& patterns, const std::string& name) const {
    const std::string label = labelled(name);
    for (const std::string& p : patterns)
      if (::fnmatch(p.c_str(), name.c_str(), 0) == 0 ||
          (label != name &&
           ::fnmatch(p.c_str(), label.substr(name.size() + 2, label.size() - name.size() - 3).c_str(),
                     0) == 0))
        return true;
    return false;
  }

  bool wanted(const std::string& name) const {
    if (!o_.names.empty() &&
        std::find(o_.names.begin(), o_.names.end(), name) == o_.names.end())
      return false;
    if (!o_.only.empty() && !matches(o_.only, name)) return false;
    return !matches(o_.ignore, name);
  }

  static bool random_class(const std::string& cls) {
    for (const char* c : kRandomClasses)
      if (cls == c) return true;
    return false;
  }

  // Whether node `node` is a noise source: by its class when the recording names it, else by
  // its name.
  bool random_node(const std::string& node) const {
    for (const Run* r : {&a_, &b_}) {
      if (const Value* cls = r->nodes.find(node); cls && cls->is_str())
        return random_class(cls->as_str());
    }
    for (const char* c : kRandomClasses)
      if (starts_with(node, c)) return true;
    return false;
  }

  bool random_or_clock(const std::string& name) const {
    if (o_.compare_all) return false;
    if (o_.names.end() != std::find(o_.names.begin(), o_.names.end(), name)) return false;
    for (const Run* r : {&a_, &b_})
      if (auto it = r->series.find(name); it != r->series.end() && it->second.clock) return true;
    const size_t dot = name.find('.');
    if (dot != std::string::npos) return random_node(name.substr(0, dot));
    // A signal driven by a noise source.
    const std::string label = labelled(name);
    if (label == name) return false;
    const std::string ends = label.substr(name.size() + 2, label.size() - name.size() - 3);
    size_t from = 0;
    while (from < ends.size()) {
      size_t to = ends.find(", ", from);
      if (to == std::string::npos) to = ends.size();
      std::string end = ends.substr(from, to - from);
      if (!end.empty() && end[0] == '!') end.erase(0, 1);
      if (random_node(end.substr(0, end.find('.')))) return true;
      from = to + 2;
    }
    return false;
  }

  double at(const Series& s, int side, size_t i) const { return aligned_.at(s, side, i); }

  // The value `s` holds at `t` on the aligned axis (its first value before it begins).
  double held(const Series& s, int side, double t) const {
    const float key = static_cast<float>(t + shift_[side]);
    const size_t k =
        static_cast<size_t>(std::upper_bound(s.t.begin(), s.t.end(), key) - s.t.begin());
    return s.v[k == 0 ? 0 : k - 1];
  }


  // The changes of a digital series after the start of the comparison and within it, and
  // those up to the time tolerance beyond its end: an edge just before the end of the shorter
  // recording pairs with the other's a little after it.
  Edges edges_of(const Series& s, int side) const {
    Edges out;
    for (size_t i = 1; i < s.t.size(); ++i) {
      const double t = at(s, side, i);
      if (t > lo_ && t <= hi_ + o_.time_tolerance + 1e-9) out.emplace_back(t, s.v[i]);
    }
    return out;
  }

  // Digital series as sequences of edges, each matched by an edge to the same value in the
  // other recording within the time tolerance.
  std::optional<Finding> compare_edges(const std::string& name, const Series& sa,
                                       const Series& sb) const {
    const std::string label = labelled(name);
    const double va = held(sa, 0, lo_), vb = held(sb, 1, lo_);
    if (!(va == vb) && !(std::isnan(va) && std::isnan(vb)))
      return Finding{lo_, name, label + ": reads " + num(va) + " in A, " + num(vb) + " in B at " +
                                    fmt_time(lo_) + " s",
                     false};
    const Edges ea = edges_of(sa, 0), eb = edges_of(sb, 1);
    EdgeMatch match(ea, eb, o_.time_tolerance, hi_);
    match.run();
    if (!match.first) return std::nullopt;
    Finding f{match.first->first, name, label + ": " + match.first->second, false};
    if (match.count > 1) f.text += " (" + std::to_string(match.count) + " edges differ)";
    return f;
  }

  // Lowest and highest value of `s` over [t0, t1] on the aligned axis; whether it was
  // "nothing" (NaN) there.
  struct Envelope {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool none = false;
    void add(double v) {
      if (std::isnan(v)) {
        none = true;
        return;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  };
  Envelope envelope(const Series& s, int side, double t0, double t1, const Axis& axis) const {
    Envelope e;
    // The value held at t0: the last change at or before it.
    const float key = static_cast<float>(t0 + axis.shift[side]);
    size_t k = static_cast<size_t>(std::upper_bound(s.t.begin(), s.t.end(), key) - s.t.begin());
    if (k > 0) e.add(s.v[k - 1]);
    for (; k < s.t.size() && axis.at(s, side, k) <= t1; ++k) e.add(s.v[k]);
    return e;
  }

  // Analog and node values. A value the plant moves by itself from the simulator's start (a
  // bin's pump running up) went through that start transient before the controller's first
  // output, or partly after it, at another point of the aligned axis in each run: its transient
  // is compared on the simulators' own axis (from each recording's start), and its further
  // course on the aligned axis as though the transient had ended at the start.
  std::optional<Finding> compare_values(const std::string& name, const Series& sa,
                                        const Series& sb) const {
    const size_t na = start_transient(sa, 0), nb = start_transient(sb, 1);
    if (na == 0 && nb == 0) return compare_tube(name, sa, sb, aligned_);
    const double own_end = std::min({std::max<double>(sa.t[na], sb.t[nb]), a_.span, b_.span});
    if (std::optional<Finding> f = compare_tube(name, sa, sb, Axis{{0.0, 0.0}, 0.0, own_end})) {
      f->text += " (its start transient, counted from the simulators' starts)";
      f->t -= shift_[0];
      return f;
    }
    return compare_tube(name, settled(sa, na), settled(sb, nb), aligned_);
  }

  // How many changes of `s` after its first value are its start transient: the unbroken run of
  // samples (none further apart than two sample intervals, as a sample may come a pass late)
  // that begins before the controller's first output, while the plant still ran on its own.
  // 0 when it has none, and always with --since (the runs there start from one state).
  size_t start_transient(const Series& s, int side) const {
    if (o_.since || s.t.size() < 2 || s.t[1] >= shift_[side]) return 0;
    const double step = 2.0 * (side == 0 ? a_ : b_).record_every;
    size_t n = 1;
    while (n + 1 < s.t.size() && s.t[n + 1] - s.t[n] <= step) ++n;
    return n;
  }

  // `s` with its first `n` changes left out: it holds from its start the value they ended at.
  static Series settled(const Series& s, size_t n) {
    if (n == 0) return s;
    Series out = s;
    out.v[0] = s.v[n];
    out.t.erase(out.t.begin() + 1, out.t.begin() + static_cast<ptrdiff_t>(n) + 1);
    out.v.erase(out.v.begin() + 1, out.v.begin() + static_cast<ptrdiff_t>(n) + 1);
    return out;
  }

  // Analog and node values as a tube: every value of one recording lies within the value
  // tolerance of a value the other held somewhere within the time tolerance.
  std::optional<Finding> compare_tube(const std::string& name, const Series& sa,
                                      const Series& sb, const Axis& axis) const {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const Series* s : {&sa, &sb})
      for (double v : s->v)
        if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    double vtol = hi > lo ? o_.relative_tolerance * (hi - lo) : 0.0;
    if (auto it = o_.tolerances.find(name); it != o_.tolerances.end()) vtol = it->second;
    vtol += 1e-9 * std::max(std::fabs(lo), std::fabs(hi));  // rounding of the recorded text
    const double tol = o_.time_tolerance;
    int64_t count = 0;
    std::optional<Finding> first;
    const Series* sides[2] = {&sa, &sb};
    for (int side = 0; side < 2; ++side) {
      const Series& x = *sides[side];
      const Series& y = *sides[1 - side];
      for (size_t i = 0; i < x.t.size(); ++i) {
        const double t = std::max(axis.at(x, side, i), axis.lo);
        if (!axis.covers(t)) continue;
        // Superseded before both run.
        if (i + 1 < x.t.size() && axis.at(x, side, i + 1) <= axis.lo) continue;
        const Envelope e = envelope(y, 1 - side, t - tol, t + tol, axis);
        const double v = x.v[i];
        const bool ok = std::isnan(v) ? e.none : (v >= e.lo - vtol && v <= e.hi + vtol);
        if (ok) continue;
        ++count;
        if (first && first->t <= t) continue;
        const char* mine = side == 0 ? "A" : "B";
        const char* other = side == 0 ? "B" : "A";
        std::string range = e.lo == e.hi || e.lo > e.hi ? num(e.lo > e.hi ? std::numeric_limits<double>::quiet_NaN() : e.lo)
                                                        : num(e.lo) + " to " + num(e.hi);
        first = Finding{t, name,
                        labelled(name) + ": " + mine + " reads " + num(v) + " at " + fmt_time(t) +
                            " s where " + other + " reads " + range + " within " +
                            fmt_time(tol) + " s (value tolerance " + num_short(vtol) + ")",
                        false};
      }
    }
    if (first && count > 1) first->text += " (" + std::to_string(count) + " values off)";
    return first;
  }

  static std::string num_short(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
  }

  // When one recording ends more than the time tolerance before the other: the first thing the
  // longer one shows after that end that the shorter could not have seen (an edge beyond the
  // time tolerance, within which it pairs with an edge before the end; a value's change; an
  // event). A longer recording that only idles on has none.
  std::optional<Unseen> unseen_activity(const std::vector<std::string>& names) const {
    const Run* runs[2] = {&a_, &b_};
    const double ends[2] = {a_.span - shift_[0], b_.span - shift_[1]};
    const int side = ends[0] > ends[1] ? 0 : 1;
    if (ends[side] <= hi_ + o_.time_tolerance) return std::nullopt;
    std::optional<Unseen> first;
    auto note = [&](double t, const std::string& what) {
      if (!first || t < first->t) first = Unseen{side, t, what};
    };
    for (const std::string& name : names) {
      if (!wanted(name) || random_or_clock(name)) continue;
      auto it = runs[side]->series.find(name);
      if (it == runs[side]->series.end()) continue;
      const Series& s = it->second;
      const bool edges = record_detail::digital_signal(name) || s.all_bool;
      const double after = hi_ + (edges ? o_.time_tolerance : 0.0);
      for (size_t i = 1; i < s.t.size(); ++i)
        if (at(s, side, i) > after + 1e-9) {
          note(at(s, side, i), labelled(name) + " changing");
          break;
        }
    }
    for (const Event& e : runs[side]->events)
      if (compared_event(e, side) && e.t - shift_[side] > hi_ + o_.time_tolerance + 1e-9)
        note(e.t - shift_[side], "event " + e.text);
    return first;
  }

  // Events paired by what they say, in order; those without a counterpart, or further apart
  // than the time tolerance, are the likely causes of what follows them.
  void compare_events(std::vector<Finding>& out) const {
    std::map<std::string, std::vector<double>> by_key[2];
    std::map<std::string, std::pair<std::string, Rank>> shown;
    const Run* runs[2] = {&a_, &b_};
    for (int side = 0; side < 2; ++side)
      for (const Event& e : runs[side]->events) {
        if (!compared_event(e, side)) continue;
        by_key[side][e.key].push_back(e.t - shift_[side]);
        shown.emplace(e.key, std::make_pair(e.text, e.rank));
      }
    for (const auto& [key, shown_as] : shown) {
      const auto& [text, rank] = shown_as;
      const auto& ta = by_key[0][key];
      const auto& tb = by_key[1][key];
      const size_t n = std::max(ta.size(), tb.size());
      for (size_t k = 0; k < n; ++k) {
        if (k >= ta.size() || k >= tb.size()) {
          const bool in_a = k < ta.size();
          const double t = in_a ? ta[k] : tb[k];
          out.push_back({t, "event", "event " + text + ": only in " + (in_a ? "A" : "B") +
                                         " (at " + fmt_time(t) + " s; likely cause)",
                         true, rank});
          continue;
        }
        const double dt = tb[k] - ta[k];
        if (std::fabs(dt) <= o_.time_tolerance) continue;
        out.push_back({std::min(ta[k], tb[k]), "event",
                       "event " + text + ": " + fmt_time(std::fabs(dt)) + " s " +
                           (dt > 0 ? "later" : "earlier") + " in B (likely cause)",
                       true, rank});
      }
    }
  }

  // Whether an event takes part: not of a kind left out, and with --since neither one of A
  // from before that time nor one of B standing at its start (both are in the state B
  // started from, an override set before that time among them).
  bool compared_event(const Event& e, int side) const {
    if (std::find(o_.ignore_kinds.begin(), o_.ignore_kinds.end(), e.name) != o_.ignore_kinds.end())
      return false;
    if (!o_.since) return true;
    return side == 0 ? e.t >= *o_.since - 1e-6 : e.t > 1e-3;
  }

  const DiffOptions& o_;
  const Run& a_;
  const Run& b_;
  double shift_[2];
  double lo_ = 0.0, hi_ = 0.0;
  Axis aligned_;  // shift_, lo_ and hi_ together
};

// Checks that the names asked for by name (and the one aligned on) are known to both
// recordings; prints the closest names of each unknown one.
bool asked_names_known(const Run& ra, const Run& rb, const DiffOptions& options,
                       const std::optional<std::string>& align, std::ostream& err) {
  bool names_ok = true;
  std::vector<std::string> asked = options.names;
  if (align) asked.push_back(*align);
  for (const Run* r : {&ra, &rb}) {
    std::vector<std::string> missing;
    for (const std::string& n : asked)
      if (!r->series.count(n)) missing.push_back(n);
    if (missing.empty()) continue;
    for (const std::string& n : missing) {
      err << "plant-record: " << n << " is not in " << r->fn;
      auto close = closest_names(n, r->order);
      if (!close.empty()) {
        err << "; closest names:";
        for (const auto& c : close) err << " " << c;
      }
      err << "\n";
    }
    names_ok = false;
  }
  return names_ok;
}

// Whether `t` (seconds after the start of `run`) lies within it; says why not on `err`.
bool time_in_run(double t, const Run& run, const char* option, std::ostream& err) {
  if (std::isfinite(t) && t >= 0 && t <= run.span + 5e-4) return true;
  err << "plant-record: " << option << " " << (std::isnan(t) ? std::string("nan") : fmt_time(t))
      << " lies outside " << run.fn << ", which covers 0 to " << fmt_time(run.span) << " s\n";
  return false;
}

// The kinds of events the diff compares, which --ignore-kind may leave out.
const std::vector<std::string>& event_kinds() {
  static const std::vector<std::string> kinds = {
      std::string(record::kOverrideSet), std::string(record::kOverrideCleared),
      std::string(record::kForceSet),    std::string(record::kForceCleared),
      std::string(record::kLinkDown),    std::string(record::kLinkUp),
      std::string(record::kScenario),    std::string(record::kSequenceErrors)};
  return kinds;
}

bool event_kinds_known(const std::vector<std::string>& kinds, std::ostream& err) {
  bool ok = true;
  for (const std::string& k : kinds) {
    if (std::find(event_kinds().begin(), event_kinds().end(), k) != event_kinds().end()) continue;
    err << "plant-record: --ignore-kind " << k << " is no kind of event; the kinds:";
    for (const auto& known : event_kinds()) err << " " << known;
    err << "\n";
    ok = false;
  }
  return ok;
}

// Where each recording's time axis begins for the comparison.
struct Alignment {
  double shift_a = 0, shift_b = 0;
  std::string aligned_on = "the start of each recording";
};

// The alignment the options ask for; nullopt (with the reason on `err`) when the name to align
// on never changes.
std::optional<Alignment> align_runs(const Run& ra, const Run& rb, const DiffOptions& options,
                                    const std::optional<std::string>& align, std::ostream& err) {
  Alignment out;
  if (!options.align || align) {
    if (align && (!ra.first_output || !rb.first_output)) {
      err << "plant-record: " << *align << " never changes in "
          << (!ra.first_output ? ra.fn : rb.fn) << ", so the recording cannot be aligned on it\n";
      return std::nullopt;
    }
    if (ra.first_output && rb.first_output) {
      out.shift_a = *ra.first_output;
      out.shift_b = *rb.first_output;
      out.aligned_on =
          (align ? "the first change of " + *align : std::string("the first output change")) +
          " (A " + fmt_time(out.shift_a) + " s, B " + fmt_time(out.shift_b) + " s)";
    }
  }
  if (options.since) {
    out.shift_a = *options.since;
    out.shift_b = 0;
    out.aligned_on = "A at " + fmt_time(out.shift_a) + " s and the start of B";
  }
  return out;
}

std::string one_decimal(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", t);
  return buf;
}

// Why a recording cannot stand for its whole run, each as "B is damaged after 8.0 s"; the
// first is the verdict's reason. Gaps, damage and dropped records of either come first, then
// a recording that ends more than the time tolerance before the other (on the aligned axis)
// while the other still shows activity after that end, then one without an end record.
std::vector<std::string> incomplete_reasons(const Run& ra, const Run& rb,
                                            const Alignment& alignment,
                                            const std::optional<Unseen>& unseen) {
  std::vector<std::string> out;
  const Run* runs[2] = {&ra, &rb};
  const double shift[2] = {alignment.shift_a, alignment.shift_b};
  const char* side[2] = {"A", "B"};
  for (int k = 0; k < 2; ++k) {
    const Run& r = *runs[k];
    if (r.gap_at)
      out.push_back(std::string(side[k]) + " has a gap at " + one_decimal(*r.gap_at - shift[k]) +
                    " s (" + std::to_string(r.lost) + " records lost to a failed write)");
    if (r.damaged)
      out.push_back(std::string(side[k]) + " is damaged after " +
                    one_decimal(r.span - shift[k]) + " s");
    if (r.dropped > 0)
      out.push_back(std::string(side[k]) + " dropped " + std::to_string(r.dropped) +
                    " records (the first by " + one_decimal(*r.dropped_at - shift[k]) + " s)");
  }
  if (unseen) {
    const int k = 1 - unseen->side;  // the shorter recording
    const double end[2] = {ra.span - shift[0], rb.span - shift[1]};
    out.push_back(std::string(side[k]) + " ends at " + one_decimal(end[k]) + " s, " +
                  side[1 - k] + " at " + one_decimal(end[1 - k]) + " s (" + side[1 - k] +
                  " shows " + unseen->what + " at " + one_decimal(unseen->t) + " s)");
  }
  for (int k = 0; k < 2; ++k)
    if (!runs[k]->ended)
      out.push_back(std::string(side[k]) + " has no end record (its run did not finish)");
  return out;
}

// Only what the recording itself says can make it incomplete while the runs differ in the time
// both cover: a run that finished early with an end record is a difference, not a loss.
bool lost_data(const Run& r) { return r.damaged || r.gap_at || r.dropped > 0 || !r.ended; }

// The verdict and its exit status: 0 match, 1 differ, 3 incomplete.
struct Verdict {
  const char* name;
  int status;
  std::string reason;  // why incomplete
  std::vector<std::string> more;  // further reasons
};

Verdict verdict_of(const Run& ra, const Run& rb, const Compared& result,
                   const Alignment& alignment) {
  std::vector<std::string> reasons = incomplete_reasons(ra, rb, alignment, result.unseen);
  if (reasons.empty() || (!result.findings.empty() && !lost_data(ra) && !lost_data(rb)))
    return result.findings.empty() ? Verdict{"match", 0, "", {}} : Verdict{"differ", 1, "", {}};
  std::string reason = reasons.front();
  reasons.erase(reasons.begin());
  return Verdict{"incomplete", 3, reason, reasons};
}

void print_json(const Compared& result, const Alignment& alignment, const DiffOptions& options,
                const Verdict& verdict, std::ostream& out) {
  const size_t n = result.findings.size();
  Map j;
  j.set("verdict", verdict.name);
  if (!verdict.reason.empty()) {
    j.set("reason", verdict.reason);
    List more;
    for (const auto& m : verdict.more) more.emplace_back(m);
    j.set("other_reasons", std::move(more));
  }
  j.set("compared", static_cast<int64_t>(result.compared));
  j.set("aligned", alignment.aligned_on);
  j.set("time_tolerance", options.time_tolerance);
  j.set("relative_tolerance", options.relative_tolerance);
  List excluded;
  for (const auto& e : result.excluded) excluded.emplace_back(e);
  j.set("excluded", std::move(excluded));
  List diffs;
  for (size_t i = 0; i < n; ++i) {
    const Finding& f = result.findings[i];
    diffs.emplace_back(Map{
        {"t", f.t}, {"name", f.name}, {"text", f.text}, {"event", f.event}, {"first", i == 0}});
  }
  j.set("differences", std::move(diffs));
  out << json_text(Value(std::move(j))) << "\n";
}

void print_verdict(const Compared& result, const Alignment& alignment, const DiffOptions& options,
                   const Verdict& verdict, std::ostream& out) {
  const size_t n = result.findings.size();
  if (verdict.status == 3) {
    out << "recordings incomplete: " << verdict.reason << "\n";
    for (const auto& m : verdict.more) out << "  also: " << m << "\n";
    out << "a recording that does not cover its whole run is no evidence that the runs match\n";
    if (n == 0) return;
    out << n << " difference" << (n == 1 ? "" : "s") << " in the time both cover (aligned on "
        << alignment.aligned_on << "):\n";
    const size_t shown = std::min<size_t>(n, static_cast<size_t>(options.differences_shown));
    for (size_t i = 0; i < shown; ++i)
      out << "  " << fmt_time(result.findings[i].t) << " s  " << result.findings[i].text << "\n";
    if (shown < n) out << "  ... " << n - shown << " more (--json lists them all)\n";
    return;
  }
  if (n == 0) {
    out << "recordings match (" << result.compared << " names compared, aligned on "
        << alignment.aligned_on << ")\n";
    return;
  }
  out << "recordings differ: " << n << " difference" << (n == 1 ? "" : "s") << " among "
      << result.compared << " names and the events; the first at "
      << fmt_time(result.findings.front().t) << " s: " << result.findings.front().text << "\n";
  out << "aligned on " << alignment.aligned_on << "; in order of first appearance:\n";
  const size_t shown = std::min<size_t>(n, static_cast<size_t>(options.differences_shown));
  for (size_t i = 0; i < shown; ++i) {
    const Finding& f = result.findings[i];
    out << (i == 0 ? "* " : "  ") << fmt_time(f.t) << " s  " << f.text << "\n";
  }
  if (shown < n) out << "  ... " << n - shown << " more (--json lists them all)\n";
}

// The names left out, the values of one node together: "AggregateMoisture1.* (14)".
void print_excluded(const std::vector<std::string>& excluded, std::ostream& out) {
  if (excluded.empty()) return;
  std::vector<std::pair<std::string, int>> groups;
  for (const auto& e : excluded) {
    const size_t dot = e.find('.');
    const size_t space = e.find(' ');
    const std::string node = dot < space ? e.substr(0, dot) : e;
    if (!groups.empty() && dot < space && groups.back().first == node) {
      ++groups.back().second;
    } else {
      groups.emplace_back(node, 1);
    }
  }
  out << "excluded (random by construction or a clock; --all compares them):";
  size_t k = 0;
  for (const auto& [node, n] : groups) {
    if (n > 2) {
      out << " " << node << ".* (" << n << ")";
    } else {
      for (int i = 0; i < n; ++i) out << " " << excluded[k + static_cast<size_t>(i)];
    }
    k += static_cast<size_t>(n);
  }
  out << "\n";
}

}  // namespace record_diffing

using namespace record_diffing;

int record_diff(const std::string& a, const std::string& b, const DiffOptions& options,
                std::ostream& out, std::ostream& err) {
  std::optional<std::string> align = options.align;
  if (align && *align == "start") align.reset();
  Run ra, rb;
  const bool ok_a = load_run(a, align, ra, err);
  const bool ok_b = load_run(b, align, rb, err);
  if (!ok_a || !ok_b) return 2;
  if (!asked_names_known(ra, rb, options, align, err)) return 2;
  if (options.since && !time_in_run(*options.since, ra, "--since", err)) return 2;
  if (!event_kinds_known(options.ignore_kinds, err)) return 2;
  const std::optional<Alignment> alignment = align_runs(ra, rb, options, align, err);
  if (!alignment) return 2;

  Comparison cmp(options, ra, rb, alignment->shift_a, alignment->shift_b);
  if (!cmp.patterns_match(err)) return 2;
  const Compared result = cmp.run();
  if (result.compared == 0) {
    // Nothing compared is no evidence that the runs match.
    err << "plant-record: no name left to compare (" << result.excluded.size()
        << " excluded); check --only and --ignore\n";
    return 2;
  }
  const Verdict verdict = verdict_of(ra, rb, result, *alignment);
  if (verdict.status == 3)
    err << "plant-record: the comparison is incomplete: " << verdict.reason << "\n";
  if (options.json) {
    print_json(result, *alignment, options, verdict, out);
    return verdict.status;
  }
  print_verdict(result, *alignment, options, verdict, out);
  print_excluded(result.excluded, out);
  return verdict.status;
}

}  // namespace zeb
