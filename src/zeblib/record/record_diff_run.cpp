// plant-record diff: reading one recording into the series and events the comparison works on.
#include "zeblib/record/record_diff_run.h"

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
#include "zeblib/record/record_tools_detail.h"

namespace zeb {
namespace record_diffing {

using record_detail::starts_with;
using record_detail::value_text;

// Booleans become 1 or 0, so they share one numeric series with numbers. Text, null and other
// kinds become NaN, which load_run has to test for explicitly because NaN never equals itself.
double number_of(const Value& v) {
  if (v.is_bool()) return v.truthy() ? 1.0 : 0.0;
  if (v.is_number()) return v.as_real();
  return std::numeric_limits<double>::quiet_NaN();
}

// Replaces each number, with the dots in or after it, by a single '#': "wait 12.5 s" and "wait 3
// s" both give "wait # s". A minus sign stays, so "-5" gives "-#".
std::string fold_digits(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can be.
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i + 1 < s.size() &&
             (std::isdigit(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '.'))
        ++i;
      out += '#';
    } else {
      out += s[i];
    }
  }
  return out;
}

Event make_event(const Map& m) {
  const Value ev = m.get(record::kEvent, Value("?"));
  const std::string name = ev.is_str() ? ev.as_str() : ev.repr();
  std::string text = name;
  if (const Value* node = m.find(record::kNode)) {
    text += " " + value_text(*node);
    if (const Value* key = m.find(record::kKey)) text += "." + value_text(*key);
    // A null value is left out, so a cleared override reads as node and key alone.
    if (const Value* v = m.find(record::kValue); v && !v->is_null()) text += " = " + value_text(*v);
  } else if (const Value* signal = m.find(record::kSignal)) {
    text += " " + value_text(*signal);
    if (const Value* v = m.find(record::kValue)) text += " = " + value_text(*v);
  } else if (const Value* line = m.find(record::kLine)) {
    text += " \"" + value_text(*line) + "\"";
  }
  if (name == record::kSequenceErrors)  // paired by their occurrence, not their counts
    return Event{record::time_of(m), name, name, name, Rank::kSequenceErrors};
  // Only scenario lines are folded for pairing. Other events keep their numbers in the key, so
  // overrides of one key to 1 and to 2 have different keys.
  return Event{record::time_of(m), name, name == record::kScenario ? fold_digits(text) : text,
               text};
}

// Notes a gap or dropped records the event `m` reports.
void note_loss(const Map& m, std::string_view event, Run& run) {
  const double t = record::time_of(m);
  if (event == record::kGap) {
    if (!run.gap_at) run.gap_at = t;
    const Value lost = m.get(record::kLost, Value(0));
    // Losses of separate gaps add up, while gap_at keeps the first gap's time.
    if (lost.is_number()) run.lost += lost.as_int();
  } else if (event == record::kDropped) {
    if (!run.dropped_at) run.dropped_at = t;
    const Value total = m.get(record::kTotal, Value(0));
    // The total is a running one, so the largest is kept: totals 3 and then 8 mean 8 dropped, not
    // 11.
    if (total.is_number()) run.dropped = std::max<int64_t>(run.dropped, total.as_int());
  }
}

// Reads a whole recording into series; false (with the reason on `err`) when nothing of it
// could be read.
bool load_run(const std::string& fn, const std::optional<std::string>& align, Run& run,
              std::ostream& err) {
  ChangeReader reader(fn);
  run.fn = fn;
  reader.on_event = [&run](const Map& m) {
    const std::string_view event = record::event_of(m);
    if (record::is_action_event(event) || event == record::kSequenceErrors)
      run.events.push_back(make_event(m));
    note_loss(m, event, run);
    if (const Value* tv = m.find(record::kTime); tv && tv->is_number())
      run.span = std::max(run.span, tv->as_real());
  };
  std::optional<double> aligned;
  double start_posix = 0.0;
  bool first = true;
  while (auto c = reader.next()) {
    // The start record's fields are taken with the first change; a recording without changes keeps
    // the defaults of Run.
    if (first) {
      first = false;
      start_posix = reader.start_time();
      if (const Value* n = reader.start().find(record::kNodes); n && n->is_map())
        run.nodes = n->as_map();
      if (const Value* w = reader.start().find(record::kWiring); w && w->is_map())
        run.wiring = w->as_map();
      if (const Value* e = reader.start().find(record::kRecordEvery); e && e->is_number())
        run.record_every = e->as_real();
    }
    auto [it, fresh] = run.series.try_emplace(c->name);
    if (fresh) run.order.push_back(c->name);
    Series& s = it->second;
    const double x = number_of(c->value);
    // Only real changes are stored: 5, 5, 6 leaves two points. Two NaNs in a row count as a repeat
    // too, so a change from one text to another adds nothing.
    if (!s.v.empty() && (s.v.back() == x || (std::isnan(x) && std::isnan(s.v.back())))) continue;
    s.t.push_back(static_cast<float>(c->t));
    s.v.push_back(x);
    if (!c->value.is_bool()) s.all_bool = false;
    // The start must exceed 1e8 to count as POSIX time; with a start near 0, ordinary small values
    // would fall within the window. With a start of 1.7e9, a value 500 above it marks a clock.
    if (start_posix > kClockWindow * 10 && std::fabs(x - start_posix) < kClockWindow) s.clock = true;
    // Looks only after the last dot, so "time" in a node's name does not count; without a dot,
    // npos + 1 wraps to 0 and the whole name is searched.
    if (fresh) s.time_key = c->name.find("time", c->name.rfind('.') + 1) != std::string::npos;
    // A "..._time" key holding more seconds than the run has lasted reads a clock.
    if (s.time_key && x > c->t + 1.0) s.clock = true;
    run.span = std::max(run.span, c->t);
    // Initial values are stored above but are not changes, so they cannot set the first output or
    // the alignment.
    if (c->initial) continue;
    if (!run.first_output) {
      const std::optional<SignalKind> kind = signal_kind(c->name);
      if (kind && !is_input(*kind)) run.first_output = c->t;
    }
    // Needs an earlier stored value: a name that first appears mid-run aligns only on its second
    // distinct value.
    if (align && !aligned && c->name == *align && s.v.size() > 1) aligned = c->t;
  }
  if (record_detail::report_stop(reader.reader(), err)) return false;
  if (reader.reader().records() == 0) {
    err << "plant-record: " << fn << " holds no records (an empty file)\n";
    return false;
  }
  run.ended = reader.ended();
  run.damaged = reader.reader().damaged() > 0 || !reader.reader().stop_reason().empty();
  if (const Value* d = reader.end_record().find(record::kDropped); d && d->is_number() && d->as_int() > 0) {
    run.dropped = std::max<int64_t>(run.dropped, d->as_int());
    // Without a dropped event the moment is unknown, so the end of the run stands in.
    if (!run.dropped_at) run.dropped_at = run.span;
  }
  // Replaces the detected output even when the name never changed, leaving first_output empty.
  if (align) run.first_output = aligned;
  return true;
}

}  // namespace record_diffing
}  // namespace zeb
