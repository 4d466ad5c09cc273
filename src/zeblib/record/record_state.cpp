#include "zeblib/record/record_state.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <ostream>

#include "zeblib/record/record_format.h"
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
// How long after records were dropped the writer has noted them at the latest: a recording
// without whole states is read this far past the time asked for.
constexpr double kDropNoteDelay = 10.0;

namespace {

// Follows a recording's plant state up to a time: the start record's whole state, brought
// forward by every state record and replaced by every whole one, and whether records that
// could have carried changes are missing before that time (lost to a failed write, dropped,
// or damaged) with no whole state after them. Times are seconds after the recording's start.
class StateRebuild {
 public:
  StateRebuild(Value start_state, double t0, double at)
      : state_(std::move(start_state)), t0_(t0), until_(at + kPrintedTime) {}

  // Takes the next record; false once nothing after it can change the answer.
  bool take(const Map& m, int64_t damaged) {
    const Value& tv = m.get(record::kTime, Value());
    if (!tv.is_number()) return true;
    const double t = tv.as_real() - t0_;
    span_ = std::max(span_, t);
    if (damaged > damaged_) {
      damaged_ = damaged;
      lost_from(after_last(), "damaged");
    }
    // Times are chosen as the tools print them (to the millisecond): --at 4.0 takes the
    // sample printed as 4.000 s though its time is 4.0000043.
    const bool after = t >= until_;
    const std::string_view kind = record::kind_of(m);
    if (kind == record::kWholeState) {
      if (const Value* since = m.find(record::kSince); since && since->is_number())
        lost_from(since->as_real() - t0_, "dropped or lost");
      if (after) {
        whole_after_ = t;
        return false;
      }
      if (const Value* doc = m.find(record::kStateField); doc && doc->is_map()) {
        state_ = *doc;
        clock_base_ = t;
        taken_ = restored_ = t;
        const Value dropped = m.get(record::kDropped, Value(0));
        dropped_covered_ = dropped.is_number() ? dropped.as_int() : 0;
        loss_.reset();
      }
    } else if (kind == record::kState && !after) {
      if (const Value* changes = m.find(record::kStateField); changes && changes->is_map()) {
        apply_plant_state_changes(state_, changes->as_map());
        taken_ = t;
      }
    } else if (kind == record::kEvent) {
      note_loss_event(m, record::event_of(m));
    }
    last_t_ = t;
    return !after || t < until_ + kDropNoteDelay;
  }

  Value& state() { return state_; }
  double span() const { return span_; }
  double taken() const { return taken_; }
  // Where the state's clock was read (0 the start, else the last whole state's time).
  double clock_base() const { return clock_base_; }
  // The time records may be missing from, when that is before the time asked for.
  std::optional<double> loss() const {
    return loss_ && *loss_ < until_ ? loss_ : std::nullopt;
  }
  const std::string& loss_kind() const { return loss_kind_; }
  // The first whole state after the time asked for, when one was met.
  std::optional<double> whole_after() const { return whole_after_; }

 private:
  void note_loss_event(const Map& m, std::string_view event) {
    if (event == record::kGap) return lost_from(after_last(), "lost to a failed write");
    if (event != record::kDropped) return;
    const Value total = m.get(record::kTotal, Value(0));
    if (total.is_number() && total.as_int() <= dropped_covered_) return;
    // Without the time of the first drop (recordings made before it was noted), anything
    // since the last whole state may be missing.
    const Value since = m.get(record::kSince, Value());
    lost_from(since.is_number() ? std::max(since.as_real() - t0_, restored_) : restored_,
              "dropped");
  }

  // Just after the last record read: the first time records before a gap or damage may have
  // held (that record itself is whole, and the state at its printed time with it).
  double after_last() const { return last_t_ + 2 * kPrintedTime; }

  void lost_from(double t, const char* kind) {
    if (loss_ && *loss_ <= t) return;
    loss_ = t;
    loss_kind_ = kind;
  }

  Value state_;
  double t0_;
  double until_;
  double span_ = 0.0, taken_ = 0.0, last_t_ = 0.0;
  double clock_base_ = 0.0;
  double restored_ = 0.0;  // the last whole state taken (the start at first)
  int64_t dropped_covered_ = 0;
  int64_t damaged_ = 0;
  std::optional<double> loss_;
  std::string loss_kind_;
  std::optional<double> whole_after_;
};

std::string time_text(double t) {
  return std::isnan(t) ? std::string("nan") : record_detail::fmt_time(t);
}

}  // namespace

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
  StateRebuild rebuild(*state_v, start.at("t").as_real(), at);
  while (std::optional<Value> r = reader.next())
    if (!rebuild.take(r->as_map(), reader.damaged())) break;
  const double span = rebuild.span();
  if (record_detail::report_stop(reader, err) && span < at) return 2;
  if (!(at >= 0) || !(span + kPrintedTime > at)) {
    err << "plant-record: --at " << time_text(at) << " lies outside " << fn
        << ", which covers 0 to " << record_detail::fmt_time(span) << " s\n";
    return 2;
  }
  if (const std::optional<double> loss = rebuild.loss()) {
    // The nearest times whose state is whole: just before the loss, or the next whole state.
    std::optional<double> nearest;
    if (*loss >= 2 * kPrintedTime) nearest = *loss - 2 * kPrintedTime;
    if (const auto w = rebuild.whole_after(); w && (!nearest || *w - at < at - *nearest))
      nearest = *w;
    err << "plant-record: the plant state at " << time_text(at) << " s cannot be rebuilt exactly "
        << "from " << fn << ": records from " << record_detail::fmt_time(*loss) << " s on were "
        << rebuild.loss_kind() << " and no whole state follows them before it";
    if (nearest) err << "; the nearest time that can be rebuilt is " << record_detail::fmt_time(*nearest) << " s";
    err << "\n";
    return 2;
  }
  Value& state = rebuild.state();
  const double taken = rebuild.taken();
  // The run's clock at `at`, so that clock times in the state keep their distance to it.
  if (const Value* clock = state.as_map().find("clock"); clock && clock->is_number())
    state.as_map().set("clock", clock->as_real() + at - rebuild.clock_base());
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
