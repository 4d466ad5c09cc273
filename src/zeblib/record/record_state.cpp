#include "zeblib/record/record_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <ostream>

#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_tools_detail.h"
#include "zeblib/value/value_json.h"

namespace zeb {

namespace {

// The entries of `after` that differ from `before`, and the keys `before` had that `after` lacks.
void map_changes(const Map& before, const Map& after, Map& changed, List& removed) {
  for (const auto& [k, v] : after) {
    const Value* old = before.find(k);
    if (!old || !(*old == v)) changed.set(k, v);
  }
  for (const auto& [k, v] : before)
    if (!after.contains(k)) removed.push_back(Value(k));
}

const Map& map_at(const Map& m, std::string_view key) {
  static const Map kEmpty;
  const Value* v = m.find(key);
  return v && v->is_map() ? v->as_map() : kEmpty;
}

// A list that moves on as a queue (the loads on a belt) as the change from `before`: the
// entries dropped from its front, how many stay, and those added after them.
Map list_changes(const List& before, const List& after) {
  size_t drop = before.size();
  if (!after.empty())
    for (size_t i = 0; i < before.size(); ++i)
      if (before[i] == after.front()) {
        drop = i;
        break;
      }
  size_t keep = 0;
  while (drop + keep < before.size() && keep < after.size() && before[drop + keep] == after[keep])
    ++keep;
  List added(after.begin() + static_cast<ptrdiff_t>(keep), after.end());
  return Map{{"drop", static_cast<long long>(drop)},
             {"keep", static_cast<long long>(keep)},
             {"add", Value(std::move(added))}};
}

// The list `before` moved on by list_changes().
Value moved_list(const Value& before, const Map& changes) {
  const List empty;
  const List& old = before.is_list() ? before.as_list() : empty;
  const auto count = [&](const char* key) {
    const Value v = changes.get(key, Value(0));
    return v.is_int() && v.as_int() > 0 ? static_cast<size_t>(v.as_int()) : size_t{0};
  };
  const size_t drop = std::min(count("drop"), old.size());
  const size_t keep = std::min(count("keep"), old.size() - drop);
  List out(old.begin() + static_cast<ptrdiff_t>(drop),
           old.begin() + static_cast<ptrdiff_t>(drop + keep));
  if (const Value* add = changes.find("add"); add && add->is_list())
    out.insert(out.end(), add->as_list().begin(), add->as_list().end());
  return Value(std::move(out));
}

// Applies one node's changes to its entry.
void apply_node_changes(Map& entry, const Map& changes) {
  for (const char* part : {"d", "overrides"}) {
    Value& target = entry[part];
    if (!target.is_map()) target = Value(Map{});
    Map& m = target.as_map();
    for (const auto& [k, v] : map_at(changes, part)) m.set(k, v);
    if (const Value* removed = changes.find(std::string(part) + "_removed");
        removed && removed->is_list())
      for (const Value& k : removed->as_list())
        if (k.is_str()) m.erase(k.as_str());
  }
  if (const Value* moved = changes.find("held_moved"); moved && moved->is_map())
    entry.set("held", moved_list(entry.get("held", Value()), moved->as_map()));
  if (const Value* held = changes.find("held")) {
    if (held->is_null())
      entry.erase("held");
    else
      entry.set("held", *held);
  }
}

}  // namespace

void add_state_map_changes(const char* part, const Map& before, const Map& after, Map& node) {
  if (before == after) return;
  Map changed;
  List removed;
  map_changes(before, after, changed, removed);
  if (!changed.empty()) node.set(part, Value(std::move(changed)));
  if (!removed.empty()) node.set(std::string(part) + "_removed", Value(std::move(removed)));
}

void add_state_held_changes(const Value& before, const Value& after, Map& node) {
  if (after == before) return;
  if (after.is_list() && before.is_list())
    node.set("held_moved", list_changes(before.as_list(), after.as_list()));
  else
    node.set("held", after);
}

bool state_keeps_signal(const Value& written) {
  return !(written.is_number() && written.as_real() == 0);
}

std::string plant_state_json(const Value& state) { return value_to_json(state).dump(1) + "\n"; }

Map plant_state_changes(const Value& before, const Value& after) {
  Map out;
  const Map& b = before.as_map();
  const Map& a = after.as_map();
  Map nodes;
  const Map& before_nodes = map_at(b, "nodes");
  for (const auto& [key, entry] : map_at(a, "nodes")) {
    const Value* old = before_nodes.find(key);
    if (old && *old == entry) continue;
    const Map& e = entry.as_map();
    static const Map kNone;
    const Map& o = old && old->is_map() ? old->as_map() : kNone;
    Map node;
    for (const char* part : {"d", "overrides"})
      add_state_map_changes(part, map_at(o, part), map_at(e, part), node);
    add_state_held_changes(o.get("held", Value()), e.get("held", Value()), node);
    if (!node.empty()) nodes.set(key, Value(std::move(node)));
  }
  if (!nodes.empty()) out.set("nodes", Value(std::move(nodes)));
  Map signals;
  const Map& before_signals = map_at(b, "signals");
  const Map& after_signals = map_at(a, "signals");
  for (const auto& [name, v] : after_signals) {
    const Value* old = before_signals.find(name);
    if (!old || !(*old == v)) signals.set(name, v);
  }
  for (const auto& [name, v] : before_signals)
    if (!after_signals.contains(name)) signals.set(name, 0);
  if (!signals.empty()) out.set("signals", Value(std::move(signals)));
  for (const char* whole : {"forces", "counters"}) {
    const Value now = a.get(whole, Value());
    if (!(now == b.get(whole, Value()))) out.set(whole, now);
  }
  return out;
}

void apply_plant_state_changes(Value& state, const Map& changes) {
  Map& doc = state.as_map();
  if (const Value* nodes = changes.find("nodes"); nodes && nodes->is_map()) {
    Value& all = doc["nodes"];
    if (!all.is_map()) all = Value(Map{});
    for (const auto& [key, c] : nodes->as_map()) {
      Value& entry = all.as_map()[key];
      if (!entry.is_map()) entry = Value(Map{});
      if (c.is_map()) apply_node_changes(entry.as_map(), c.as_map());
    }
  }
  if (const Value* signals = changes.find("signals"); signals && signals->is_map()) {
    Value& all = doc["signals"];
    if (!all.is_map()) all = Value(Map{});
    std::map<std::string, Value> by_name;
    for (const auto& [name, v] : all.as_map()) by_name[name] = v;
    // A signal back at 0 is left out, as in a state taken from the plant; names stay sorted.
    for (const auto& [name, v] : signals->as_map()) {
      if (v.is_number() && v.as_real() == 0)
        by_name.erase(name);
      else
        by_name[name] = v;
    }
    Map sorted;
    for (auto& [name, v] : by_name) sorted.set(name, std::move(v));
    all = Value(std::move(sorted));
  }
  for (const char* whole : {"forces", "counters"})
    if (const Value* v = changes.find(whole)) doc.set(whole, *v);
}

// Half the last printed digit of a time: two times that print alike are one.
constexpr double kPrintedTime = 5e-4;

int record_state(const std::string& fn, double at, const std::string& output, std::ostream& out,
                 std::ostream& err) {
  RecordingReader reader(fn);
  std::optional<Value> first = reader.next();
  if (!first) {
    if (!record_detail::report_stop(reader, err))
      err << "plant-record: " << fn << " holds no records (an empty file)\n";
    return 2;
  }
  const Map& start = first->as_map();
  const Value* state_v = start.find("state");
  if (start.get("kind", Value()) != Value("start") || !state_v || !state_v->is_map()) {
    err << "plant-record: " << fn
        << " holds no plant state (it was recorded before recordings carried one); record the "
           "run again to take states from it\n";
    return 2;
  }
  const double t0 = start.at("t").as_real();
  Value state = *state_v;
  double taken = 0.0, span = 0.0;
  while (std::optional<Value> r = reader.next()) {
    const Map& m = r->as_map();
    const Value& tv = m.get("t", Value());
    if (!tv.is_number()) continue;
    const double t = tv.as_real() - t0;
    span = std::max(span, t);
    // Times are chosen as the tools print them (to the millisecond): --at 4.0 takes the
    // sample printed as 4.000 s though its time is 4.0000043.
    if (t >= at + kPrintedTime) break;
    const Value* changes = m.find("state");
    if (m.get("kind", Value()) == Value("state") && changes && changes->is_map()) {
      apply_plant_state_changes(state, changes->as_map());
      taken = t;
    }
  }
  if (record_detail::report_stop(reader, err) && span < at) return 2;
  if (!(at >= 0) || !(span + kPrintedTime > at)) {
    err << "plant-record: --at " << (std::isnan(at) ? std::string("nan") : record_detail::fmt_time(at))
        << " lies outside " << fn
        << ", which covers 0 to " << record_detail::fmt_time(span) << " s\n";
    return 2;
  }
  // The run's clock at `at`, so that clock times in the state keep their distance to it.
  if (const Value* clock = state.as_map().find("clock"); clock && clock->is_number())
    state.as_map().set("clock", clock->as_real() + at);
  const std::string text = plant_state_json(state);
  if (output.empty()) {
    out << text << std::flush;
  } else {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
      err << "plant-record: cannot write " << output << "\n";
      return 2;
    }
  }
  err << "plant state at " << record_detail::fmt_time(at) << " s (its last recorded change at "
      << record_detail::fmt_time(taken) << " s)\n";
  return 0;
}

}  // namespace zeb
