/*
 * Reads a recording back and reports on it as text, either as a summary or as a list of changes.
 * RecordingReader yields the usable records and remembers damaged lines and read failures;
 * ChangeReader sits on top of it and splits records into single named changes, with times counted
 * from the first record. record_info() feeds whole records to InfoTally and prints once the file
 * is read through, while record_show() prints changes as they come. Both leave the messages about
 * damage to report_stop(), which tells only of what its reader has met so far.
 */
#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_tools_detail.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "zeblib/link/io_client.h"
#include "zeblib/link/signals.h"
#include "zeblib/record/file_helpers.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_writer.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/text.h"

namespace zeb {
namespace record_detail {

// Searching backwards from position 0 allows a match only at the very start, so the rest of the
// string is not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A name that is no signal at all is neither digital nor analog, so this is not the opposite of
// analog_signal().
bool digital_signal(const std::string& name) {
  const std::optional<SignalKind> kind = signal_kind(name);
  return kind && is_digital(*kind);
}
bool analog_signal(const std::string& name) {
  const std::optional<SignalKind> kind = signal_kind(name);
  return kind && !is_digital(*kind);
}

std::string fmt_time(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", t);
  return buf;
}

// Strings come out bare, without the quotes JSON would put around them; every other value is given
// as JSON.
std::string value_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  return json_text(v);
}

// A null becomes an empty cell. Text holding a comma, a quote or a line feed is wrapped in quotes
// with inner quotes doubled, so a"b becomes "a""b".
std::string csv_cell(const Value& v) {
  if (v.is_null()) return "";
  std::string s = value_text(v);
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}


// Checks the names asked for against the recording; prints the closest names of each
// unknown one. False when any is unknown.
bool check_names(const std::vector<std::string>& names, const Map& start, const std::string& fn,
                 std::ostream& err) {
  // The vector keeps the recorded order, which decides between equally close names; the set
  // answers whether a name is known and keeps duplicates out of the vector.
  std::vector<std::string> known = recorded_names(start);
  std::set<std::string> known_set(known.begin(), known.end());
  // Names that first appear after the start (a material reaching a bin) are looked for in
  // the whole recording, once, and only when one is asked for.
  bool all_known = true;
  for (const auto& name : names) all_known = all_known && known_set.count(name) > 0;
  if (!all_known) {
    // A second reader starts again from the beginning of the file, so the position of the caller's
    // own reader is not disturbed.
    ChangeReader reader(fn);
    while (auto c = reader.next())
      if (known_set.insert(c->name).second) known.push_back(c->name);
  }
  bool ok = true;
  for (const auto& name : names) {
    if (known_set.count(name)) continue;
    ok = false;
    err << "plant-record: " << name << " is not in " << fn;
    auto close = closest_names(name, known);
    if (!close.empty()) {
      err << "; closest names:";
      for (const auto& c : close) err << " " << c;
    }
    err << "\n";
  }
  return ok;
}

// Reports where a damaged recording stopped; true when nothing at all could be read.
bool report_stop(RecordingReader& reader, std::ostream& err) {
  if (reader.damaged() > 0) {
    err << "plant-record: " << reader.file() << ": " << reader.damaged()
        << " damaged line(s) skipped";
    // The reader keeps at most ten line numbers but counts all damage, including records that have
    // no line number to give. With 12 damaged lines the list shows ten and ends in ", ...)"; with
    // no numbers the brackets are left out.
    const auto& lines = reader.damaged_lines();
    for (size_t i = 0; i < lines.size(); ++i) err << (i == 0 ? " (line " : ", ") << lines[i];
    if (!lines.empty()) err << (static_cast<int64_t>(lines.size()) < reader.damaged() ? ", ...)" : ")");
    err << "\n";
  }
  if (reader.stop_reason().empty()) return false;
  err << "plant-record: " << reader.file() << ": read " << reader.records()
      << " records, stopped: " << reader.stop_reason() << "\n";
  // Damage alone does not give true, and neither does a stop after some records: what was read
  // before it is still worth printing.
  return reader.records() == 0;
}

}  // namespace record_detail

using namespace record_detail;

// ---------------------------------------------------------------------------------------------

RecordingReader::RecordingReader(const std::string& fn) : fn_(fn) {
  // A ValueError goes to the caller, while any other failure to open becomes the stop reason. The
  // stream then stays empty, so next() reports the end at once and report_stop() tells why.
  try {
    stream_.emplace(read_records(fn));
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    stop_reason_ = e.what();
  }
}

std::optional<Value> RecordingReader::next() {
  while (stream_) {
    std::optional<Value> r;
    try {
      r = stream_->next();
    } catch (const DecodeError& e) {
      // A JSON line that does not decode is skipped; reading goes on with the next line.
      if (e.line() > 0 && damaged_ < kMaxDamagedLines) {
        ++damaged_;
        if (damaged_lines_.size() < 10) damaged_lines_.push_back(e.line());
        continue;
      }
      stop_reason_ = e.what();
      // Dropping the stream makes the end final: the loop condition fails on later calls, and the
      // failing source is not asked again.
      stream_.reset();
      return std::nullopt;
    } catch (const std::exception& e) {
      stop_reason_ = e.what();
      stream_.reset();
      return std::nullopt;
    }
    if (!r) {
      stream_.reset();
      return std::nullopt;
    }
    // The null marker for a damaged line lands here, as does a map without a time. Callers can
    // therefore use as_map() and read the time without checking.
    if (!r->is_map() || !r->as_map().contains(record::kTime)) {
      ++damaged_;
      continue;
    }
    ++records_;
    return r;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

ChangeReader::ChangeReader(const std::string& fn) : reader_(fn) {}

// Moves on to the next record that holds changes and points parts_ at its maps; false at the end
// of the recording. Events and the end record are handled on the way and yield no changes.
bool ChangeReader::load() {
  for (;;) {
    std::optional<Value> r = reader_.next();
    if (!r) return false;
    Map& m = r->as_map();
    const double t = record::time_of(m);
    const std::string kind(record::kind_of(m));
    // The first usable record sets the zero of time whatever its kind. start_ stays empty when
    // that record is not a start record, and it is filled only once the first change has been
    // asked for.
    if (!started_) {
      started_ = true;
      t0_ = t;
      if (kind == record::kStart) start_ = m;
    }
    t_ = t - t0_;
    // The pointers refer into current_, which is replaced below, so they are cleared first and
    // taken again only after the move.
    parts_.clear();
    if (kind == record::kEvent || kind == record::kEnd) {
      if (kind == record::kEnd) {
        ended_ = true;
        end_ = m;
      }
      if (on_event) {
        // The listener gets a copy with the relative time, while end_ keeps the time as recorded.
        // It is called while the next change is being looked for, so events arrive in file order
        // between the changes.
        Map e = m;
        e.set(record::kTime, t_);
        on_event(e);
      }
      continue;
    }
    initial_ = kind == record::kStart;
    current_ = std::move(*r);
    const Map& cm = current_.as_map();
    for (std::string_view key : {record::kSignals, record::kValues}) {
      const Value* part = cm.find(key);
      if (part && part->is_map() && !part->as_map().empty()) parts_.push_back(&part->as_map());
    }
    // Records without signals or values, such as the state records, are passed over.
    if (parts_.empty()) continue;
    part_ = 0;
    item_ = 0;
    return true;
  }
}

// Walks the maps of the current record by part and item, and loads another record when both are
// used up. A record with two signals and one value gives three changes with the same time, signals
// first.
std::optional<Change> ChangeReader::next() {
  for (;;) {
    if (part_ < parts_.size()) {
      const Map& m = *parts_[part_];
      if (item_ < m.size()) {
        auto it = m.begin() + static_cast<ptrdiff_t>(item_++);
        return Change{t_, it->first, it->second, initial_};
      }
      ++part_;
      item_ = 0;
      continue;
    }
    if (!load()) return std::nullopt;
  }
}

std::vector<std::string> recorded_names(const Map& start) {
  std::vector<std::string> names;
  for (std::string_view key : {record::kSignals, record::kValues}) {
    const Value* part = start.find(key);
    if (part && part->is_map())
      for (const auto& [name, v] : part->as_map()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> closest_names(const std::string& name,
                                       const std::vector<std::string>& known, size_t n) {
  std::vector<std::pair<size_t, size_t>> scored;  // distance, position
  for (size_t i = 0; i < known.size(); ++i) scored.emplace_back(edit_distance(name, known[i], true), i);
  // The stable sort keeps names at equal distance in recorded order: distances 3, 1, 1 with n = 2
  // give the second and third name.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(known[scored[i].second]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// info

namespace {

// What `info` tells of a recording, gathered record by record.
class InfoTally {
 public:
  void add(const Map& m) {
    const double t = record::time_of(m);
    if (first_) {
      t0_ = t;
      first_ = false;
    }
    // The maximum keeps the span from shrinking when a record carries an earlier time than one
    // before it.
    t_last_ = std::max(t_last_, t);
    const Value kv = m.get(record::kKind, Value());
    const std::string kind = kv.is_str() ? kv.as_str() : "?";
    ++kinds_[kind];
    if (kind == record::kStart) {
      start_ = m;
    } else if (kind == record::kEnd) {
      end_ = m;
    } else if (kind == record::kSignals || kind == record::kValues) {
      count_changes(m, kind);
    } else if (kind == record::kEvent) {
      add_event(m, t);
    }
  }

  void print(const std::string& fn, int64_t records, std::ostream& out) const {
    out << "file: " << fn << "\n";
    print_head(records, out);
    print_names(out);
    print_events(out);
    print_tail(out);
  }

 private:
  // The kind is also the key of the map that holds the changes. A name counts once for each record
  // it appears in, and the values in the start record are not counted because its kind differs.
  void count_changes(const Map& m, const std::string& kind) {
    const Value* part = m.find(kind);
    if (!part || !part->is_map()) return;
    for (const auto& [name, v] : part->as_map())
      ++(kind == record::kSignals ? signal_changes_ : value_changes_)[name];
  }

  void add_event(const Map& m, double t) {
    const Value ev = m.get(record::kEvent, Value("?"));
    const std::string name = ev.is_str() ? ev.as_str() : ev.repr();
    ++events_[name];
    // Each event gives a running total, so the highest is kept instead of a sum: totals 5, 9, 9
    // mean 9 dropped. This comes before the limit on printed lines so that later events still
    // count.
    if (name == record::kDropped) {
      const Value total = m.get(record::kTotal, Value(0));
      if (total.is_number()) dropped_ = std::max<int64_t>(dropped_, total.as_int());
    }
    if (event_lines_.size() >= 20) return;
    std::string line = "  " + fmt_time(t - t0_) + "  " + name;
    for (const auto& [key, v] : m)
      if (key != record::kTime && key != record::kKind && key != record::kEvent)
        line += "  " + key + "=" + value_text(v);
    event_lines_.push_back(line);
  }

  void print_head(int64_t records, std::ostream& out) const {
    if (!start_.empty()) {
      out << "version: " << value_text(start_.get(record::kVersion, Value("?"))) << "\n";
    } else {
      out << "no start record: the recording does not begin at the start of a run\n";
    }
    out << "start: " << fmt_time(t0_) << " (POSIX seconds)\n";
    out << "span: " << humanize_dt(t_last_ - t0_) << " (" << fmt_time(t_last_ - t0_) << " s)\n";
    out << "records: " << records;
    for (const auto& [kind, n] : kinds_) out << ", " << kind << " " << n;
    out << "\n";
  }

  void print_names(std::ostream& out) const {
    if (const Value* nodes = start_.find(record::kNodes); nodes && nodes->is_map()) {
      out << "nodes: " << nodes->as_map().size() << "\n";
      for (const auto& [key, type] : nodes->as_map())
        out << "  " << key << "  " << value_text(type) << "\n";
    }
    out << "signals changed: " << signal_changes_.size() << "\n";
    for (const auto& [name, n] : signal_changes_) out << "  " << name << "  " << n << " changes\n";
    out << "values changed: " << value_changes_.size() << "\n";
    for (const auto& [name, n] : value_changes_) out << "  " << name << "  " << n << " changes\n";
  }

  void print_events(std::ostream& out) const {
    int64_t n_events = 0;
    for (const auto& [name, n] : events_) n_events += n;
    out << "events: " << n_events;
    for (const auto& [name, n] : events_) out << ", " << name << " " << n;
    out << "\n";
    for (const auto& line : event_lines_) out << line << "\n";
    // The counts cover all events but the lines only the first 20, so 23 events end with "... 3
    // more".
    if (n_events > static_cast<int64_t>(event_lines_.size()))
      out << "  ... " << n_events - static_cast<int64_t>(event_lines_.size()) << " more\n";
  }

  void print_tail(std::ostream& out) const {
    // The end record may give a higher total than the last event did, so the larger of the two is
    // printed.
    int64_t dropped = dropped_;
    if (const Value* d = end_.find(record::kDropped); d && d->is_number())
      dropped = std::max<int64_t>(dropped, d->as_int());
    out << "dropped: " << dropped << "\n";
    if (!end_.empty()) {
      out << "end: " << value_text(end_.get(record::kReason, Value("?"))) << "\n";
    } else {
      out << "end: none (the recording was not closed cleanly)\n";
    }
  }

  std::map<std::string, int64_t> kinds_, events_, signal_changes_, value_changes_;
  std::vector<std::string> event_lines_;  // the first 20 events as printed
  Map start_, end_;
  double t0_ = 0, t_last_ = 0;  // POSIX seconds of the first and the latest record
  bool first_ = true;
  int64_t dropped_ = 0;  // the highest "dropped" total an event gave
};

}  // namespace

int record_info(const std::string& fn, std::ostream& out, std::ostream& err) {
  RecordingReader reader(fn);
  InfoTally tally;
  while (auto r = reader.next()) tally.add(r->as_map());
  // Reached only after the whole file has been read. A recording that broke off after some records
  // still gets its summary and a result of 0, with the reason on err.
  if (report_stop(reader, err)) return 2;
  if (reader.records() == 0) {
    err << "plant-record: " << fn << " holds no records\n";
    return 2;
  }
  tally.print(fn, reader.records(), out);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// show

int record_show(const std::string& fn, const ShowOptions& options, std::ostream& out,
                std::ostream& err) {
  ChangeReader changes(fn);
  // The first change is pulled before anything else because that fills start(), which
  // check_names() needs. A recording with records but no changes goes on and prints just the
  // header.
  std::optional<Change> c = changes.next();
  if (!c && changes.reader().records() == 0 && !changes.reader().stop_reason().empty()) {
    report_stop(changes.reader(), err);
    return 2;
  }
  if (!options.names.empty() && !check_names(options.names, changes.start(), fn, err)) return 2;
  std::unordered_map<std::string, size_t> column;
  for (size_t i = 0; i < options.names.size(); ++i) column.emplace(options.names[i], i);
  const bool all = options.names.empty();
  // Holds the latest value of each asked-for name; a name without a value so far is null and gives
  // an empty cell.
  std::vector<Value> row(options.names.size());
  if (options.csv && all) {
    out << "t,name,value\n";
  } else if (options.csv) {
    out << "t";
    for (const auto& n : options.names) out << "," << csv_cell(Value(n));
    out << "\n";
  } else {
    out << "t\tname\tvalue\n";
  }

  double row_t = -1;
  bool row_dirty = false;
  // Writes the collected row once its time is over. Rows before since are not printed, but their
  // values stay in row, so the first printed row shows what was in force by then.
  auto emit_row = [&] {
    if (!row_dirty) return;
    row_dirty = false;
    if (options.since && row_t < *options.since) return;
    out << fmt_time(row_t);
    for (const Value& v : row) out << "," << csv_cell(v);
    out << "\n";
  };
  for (; c; c = changes.next()) {
    // Changes come in time order, so nothing after this one can lie within the bound and the rest
    // of the file is not read.
    if (options.till && c->t > *options.till) break;
    if (all) {
      // Without names, the start record's thousands of values would drown the changes.
      if (c->initial || (options.since && c->t < *options.since)) continue;
      if (options.csv) {
        out << fmt_time(c->t) << "," << csv_cell(Value(c->name)) << "," << csv_cell(c->value)
            << "\n";
      } else {
        out << fmt_time(c->t) << "\t" << c->name << "\t" << value_text(c->value) << "\n";
      }
      continue;
    }
    auto it = column.find(c->name);
    if (it == column.end()) continue;
    if (options.csv) {
      // Changes at one time share a row, which goes out when the time moves on. With a=1 and b=2
      // at 0 and a=3 at 5, the rows are 0.000,1,2 and 5.000,3,2.
      if (c->t != row_t) emit_row();
      row_t = c->t;
      row[it->second] = c->value;
      row_dirty = true;
    } else if (!options.since || c->t >= *options.since) {
      out << fmt_time(c->t) << "\t" << c->name << "\t" << value_text(c->value) << "\n";
    }
  }
  // The last row has no later change to push it out. In the other output forms row_dirty is never
  // set and this does nothing.
  emit_row();
  report_stop(changes.reader(), err);
  return 0;
}

}  // namespace zeb
