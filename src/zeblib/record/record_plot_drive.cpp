// The tools that turn a recording into something else: a plot page and a replay to a simulator.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "zeblib/link/io_client.h"
#include "zeblib/link/signals.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_tools_detail.h"
#include "zeblib/record/whole_file.h"
#include "zeblib/value/errors.h"

namespace zeb {

using namespace record_detail;

// ---------------------------------------------------------------------------------------------
// plot

namespace {

std::string read_text_file(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  if (!in) throw FileError("cannot read " + fn, fn);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// JSON inside a script element: "</" would end the element.
std::string script_json(const Value& v) {
  std::string s = json_text(v);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      out += "\\u003c";
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kPlotScript = R"JS(
(function () {
  var rows = data.rows.map(function (r) { return r.map(function (v) {
    return v === true ? 1 : v === false ? 0 : v; }); });
  // One axis per group of units: node values (in the plant's units) on the left; switches, or
  // else raw analog counts, on the right, so that each stays readable beside the other.
  var groups = data.groups;
  var right = groups.indexOf("switch") >= 0 && groups.some(function (g) { return g !== "switch"; })
      ? "switch"
      : groups.indexOf("counts") >= 0 && groups.indexOf("value") >= 0 ? "counts" : "";
  var series = {};
  data.labels.forEach(function (n, i) {
    series[n] = {stepPlot: data.steps[i], axis: groups[i] === right ? "y2" : "y"};
  });
  var axes = {};
  if (right === "switch") axes = {y2: {valueRange: [-0.1, 1.3], independentTicks: true}};
  if (right === "counts") axes = {y2: {independentTicks: true}};
  var g = new Dygraph(document.getElementById("plot"), rows, {
    labels: ["t"].concat(data.labels),
    series: series,
    axes: axes,
    ylabel: right === "" ? "" : "values",
    y2label: right === "switch" ? "switches" : right === "counts" ? "raw counts" : "",
    connectSeparatedPoints: true,
    showRangeSelector: true,
    legend: "always",
    labelsSeparateLines: true,
    labelsDiv: document.getElementById("legend"),
    xlabel: "seconds since the start of the recording",
    underlayCallback: function (ctx, area, graph) {
      ctx.save();
      ctx.strokeStyle = "rgba(200, 40, 40, 0.6)";
      data.events.forEach(function (e) {
        var x = graph.toDomXCoord(e[0]);
        if (x < area.x || x > area.x + area.w) return;
        ctx.beginPath(); ctx.moveTo(x, area.y); ctx.lineTo(x, area.y + area.h); ctx.stroke();
      });
      ctx.restore();
    }
  });
  window.plantRecordPlot = g;
})();
)JS";

// The charting library's script and style, without their source map references (the maps are
// not embedded; a reference would only make the browser look). FileError when missing.
void read_charting(const std::string& dir, std::string& js, std::string& css) {
  js = read_text_file(dir + "/dygraph.min.js");
  css = read_text_file(dir + "/dygraph.min.css");
  for (std::string* text : {&js, &css})
    if (auto at = text->find("sourceMappingURL"); at != std::string::npos) {
      const size_t line = text->rfind('\n', at);
      if (line != std::string::npos) text->erase(line);
    }
}

// The plot's rows from change `c` on: one per moment a chosen name changes, its time first,
// then a row at the end of the recording so that every line runs on to it. Marks a name
// holding booleans as changing in steps.
List plot_rows(ChangeReader& changes, std::optional<Change> c,
               const std::vector<std::string>& names, std::vector<bool>& step) {
  std::unordered_map<std::string, size_t> column;
  for (size_t i = 0; i < names.size(); ++i) column.emplace(names[i], i);
  List rows;
  List row;
  double row_t = -1, last_t = 0;
  std::vector<Value> last(names.size());
  auto flush_row = [&] {
    if (row.empty()) return;
    rows.push_back(Value(std::move(row)));
    row.clear();
  };
  for (; c; c = changes.next()) {
    last_t = c->t;
    auto it = column.find(c->name);
    if (it == column.end()) continue;
    if (c->t != row_t) {
      flush_row();
      row_t = c->t;
      row.assign(names.size() + 1, Value());
      row[0] = Value(c->t);
    }
    if (c->value.is_bool()) step[it->second] = true;
    row[it->second + 1] = c->value;
    last[it->second] = c->value;
  }
  flush_row();
  if (!rows.empty() && last_t > row_t) {
    List end_row{Value(last_t)};
    for (const Value& v : last) end_row.push_back(v);
    rows.push_back(Value(std::move(end_row)));
  }
  return rows;
}

// What the page's script draws: each signal labelled with the nodes wired to it, as the
// recording's start names them.
Map plot_data(const std::string& fn, const std::vector<std::string>& chosen,
              const std::vector<bool>& step, const Map& start, List rows, const List& events) {
  const Value* wiring = start.find(record::kWiring);
  List names, labels, steps, groups;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const std::string& name = chosen[i];
    names.push_back(Value(name));
    const Value* w = wiring && wiring->is_map() ? wiring->as_map().find(name) : nullptr;
    labels.push_back(Value(w && w->is_str() ? name + " (" + w->as_str() + ")" : name));
    steps.push_back(Value(static_cast<bool>(step[i])));
    groups.push_back(Value(step[i] && !is_counter_name(name) ? "switch"
                           : analog_signal(name) || is_counter_name(name) ? "counts"
                                                                          : "value"));
  }
  Map data;
  data.set("file", fn);
  data.set("names", Value(std::move(names)));
  data.set("labels", Value(std::move(labels)));
  data.set("groups", Value(std::move(groups)));
  data.set("steps", Value(std::move(steps)));
  data.set("rows", Value(std::move(rows)));
  data.set("events", Value(events));
  return data;
}

std::string plot_page(const std::string& fn, const std::string& js, const std::string& css,
                      const Map& data, const List& events) {
  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>"
       << html_escape(fn) << "</title>\n<style>\n" << css << "\n"
       << "body{font-family:sans-serif;margin:1em}#plot{width:100%;height:480px}"
          "#events{font-size:90%}\n</style>\n</head><body>\n<h1>" << html_escape(fn)
       << "</h1>\n<p>Drag to zoom, shift-drag to pan, double-click to zoom out. Red lines mark "
          "events.</p>\n<div id=\"plot\"></div>\n<div id=\"legend\"></div>\n"
       << "<h2>Events</h2>\n<table id=\"events\">\n";
  for (const Value& e : events)
    page << "<tr><td>" << fmt_time(e.as_list()[0].as_real()) << "</td><td>"
         << html_escape(e.as_list()[1].as_str()) << "</td></tr>\n";
  page << "</table>\n<script>\n" << js << "\n</script>\n<script>\nvar data = " << script_json(Value(data))
       << ";\n" << kPlotScript << "</script>\n</body></html>\n";
  return page.str();
}

}  // namespace

int record_plot(const std::string& fn, const PlotOptions& options, std::ostream& out,
                std::ostream& err) {
  if (options.names.empty()) {
    err << "plant-record: plot needs at least one name\n";
    return 2;
  }
  std::string js, css;
  try {
    read_charting(options.charting_dir, js, css);
  } catch (const FileError& e) {
    err << "plant-record: " << e.what() << " (the charting library, Debian package libjs-dygraphs)\n";
    return 2;
  }
  ChangeReader changes(fn);
  List events;
  changes.on_event = [&events](const Map& e) {
    std::string label = value_text(e.get(record::kEvent, Value(e.get(record::kKind, Value("?")))));
    for (std::string_view key : record::kDescribingFields)
      if (const Value* v = e.find(key)) label += " " + value_text(*v);
    events.push_back(Value(List{e.at(record::kTime), Value(label)}));
  };
  std::optional<Change> c = changes.next();
  if (!c && changes.reader().records() == 0 && !changes.reader().stop_reason().empty()) {
    report_stop(changes.reader(), err);
    return 2;
  }
  if (!check_names(options.names, changes.start(), fn, err)) return 2;
  // Switches and pulse counts change in steps.
  std::vector<bool> step(options.names.size());
  for (size_t i = 0; i < options.names.size(); ++i)
    step[i] = digital_signal(options.names[i]) || is_counter_name(options.names[i]);
  List rows = plot_rows(changes, std::move(c), options.names, step);
  report_stop(changes.reader(), err);
  const Map data = plot_data(fn, options.names, step, changes.start(), std::move(rows), events);
  // Whole or not at all: an old page stays as it was when the new one cannot be written.
  try {
    replace_file(options.output, plot_page(fn, js, css, data, events));
  } catch (const FileError& e) {
    err << "plant-record: " << e.what() << "\n";
    return 2;
  }
  out << "wrote " << options.output << " (" << options.names.size() << " names, "
      << events.size() << " events)\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// drive

namespace {

// Puts a recorded output change into the packet; false for a name that is no output the
// controller sends (a name of the file that is no address is passed over).
bool apply_output(OutPacket2& packet, const Change& ch) {
  if (!ch.value.is_number()) return false;
  const std::optional<SignalAddress> a = parse_signal_name(ch.name);
  if (!a || a->index >= exchanged_count(a->kind)) return false;
  const size_t i = static_cast<size_t>(a->index);
  if (a->kind == SignalKind::kDigitalOutput) {
    set_digital_bit(packet.digital, i, ch.value.truthy());
    return true;
  }
  if (a->kind == SignalKind::kAnalogOutput) {
    packet.analog[i] = static_cast<int16_t>(ch.value.as_int());
    return true;
  }
  return false;
}

// The replay of a recording's outputs to a simulator, change by change at their times.
class Replay {
 public:
  using Clock = std::chrono::steady_clock;

  Replay(ChangeReader& changes, const DriveOptions& options, IoClient& link, std::ostream& out)
      : changes_(changes), o_(options), link_(link), out_(out),
        wait_(std::chrono::milliseconds(static_cast<int>(options.period * 1000 / 2) + 1)) {}

  // The outputs as they stood at `since` make the first packet; times count from there.
  // Returns the time the recording reaches while skipping (its end when `since` lies past it).
  double skip_to_since(std::optional<Change>& c) {
    const double since = o_.since.value_or(0.0);
    double reached = 0.0;
    changes_.on_event = [&reached](const Map& e) {
      reached = std::max(reached, record::time_of(e));
    };
    for (; c && c->t < since; c = changes_.next()) {
      reached = std::max(reached, c->t);
      if (apply_output(packet_, *c)) ++applied_;
    }
    changes_.on_event = nullptr;
    if (c) reached = std::max(reached, c->t);
    if (c && o_.since) c->t -= since;
    started_ = Clock::now();
    return reached;
  }

  // A plant started from a saved state stands as saved until its first packet and its clock
  // starts there: the replay's times count from the first packet the plant answers, so a
  // late start of either program shifts nothing. That packet (the outputs at `since`) goes
  // out at once and again until it is answered. Its answer is waited for long: an answer a
  // busy plant gives late still belongs to that packet, where the plant's clock started,
  // and a packet sent meanwhile would count the replay from a later moment. False when no
  // answer came in time.
  bool wait_for_first_answer() {
    const auto give_up = Clock::now() + o_.first_answer_wait;
    const auto try_wait = std::min(o_.first_answer_wait, std::chrono::milliseconds(1000));
    for (;;) {
      if (stopped()) return true;
      const auto sent_at = Clock::now();
      OutPacket2 p = packet_;
      ++sent_;
      if (link_.exchange(p, try_wait)) {
        ++answered_;
        started_ = sent_at;
        return true;
      }
      if (Clock::now() >= give_up) return false;
    }
  }

  // Sends the changes from `c` on at their times.
  void run(std::optional<Change>& c) {
    while (c) {
      if (stopped()) break;
      const double t = c->t;
      keep_alive_until(t);
      for (; c && c->t == t;) {
        if (apply_output(packet_, *c)) ++applied_;
        c = changes_.next();
        if (c && o_.since) c->t -= *o_.since;
      }
      std::this_thread::sleep_until(at(t));
      now_t_ = t;
      send();
      if (t >= next_progress_) {
        out_ << "drive: " << fmt_time(t) << " s replayed, " << sent_ << " packets\n" << std::flush;
        next_progress_ = t + 10.0;
      }
    }
  }

  void print_summary() const {
    out_ << "drove " << applied_ << " recorded output changes over " << fmt_time(now_t_)
         << " s to " << link_.peer() << ": " << sent_ << " packets, " << answered_
         << " answered\n";
  }

 private:
  // Until the next change, a packet every period, as a controller keeps its link alive.
  void keep_alive_until(double t) {
    while (now_t_ + o_.period < t) {
      now_t_ += o_.period;
      std::this_thread::sleep_until(at(now_t_));
      if (stopped()) break;
      send();
    }
  }

  void send() {
    OutPacket2 p = packet_;
    if (link_.exchange(p, wait_)) ++answered_;
    ++sent_;
  }

  Clock::time_point at(double t) const {
    return started_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
  }

  bool stopped() const { return o_.stop && o_.stop->load(); }

  ChangeReader& changes_;
  const DriveOptions& o_;
  IoClient& link_;
  std::ostream& out_;
  const std::chrono::milliseconds wait_;  // for each packet's answer
  OutPacket2 packet_;                     // the outputs as replayed so far
  Clock::time_point started_;             // where the replay's time 0 is
  int64_t applied_ = 0, sent_ = 0, answered_ = 0;
  double next_progress_ = 10.0;  // replay time of the next progress line
  double now_t_ = 0;             // replay time of the latest packet
};

}  // namespace

int record_drive(const std::string& fn, const DriveOptions& options, std::ostream& out,
                 std::ostream& err) {
  if (options.since && !(*options.since >= 0 && std::isfinite(*options.since))) {
    err << "plant-record: --since " << (std::isnan(*options.since) ? std::string("nan")
                                                                   : fmt_time(*options.since))
        << " lies outside " << fn << "; give a time from 0 to the end of the recording\n";
    return 2;
  }
  ChangeReader changes(fn);
  std::optional<Change> c = changes.next();
  if (!c && changes.reader().records() == 0 && !changes.reader().stop_reason().empty()) {
    report_stop(changes.reader(), err);
    return 2;
  }
  std::unique_ptr<IoClient> link;
  try {
    link = std::make_unique<IoClient>(options.host, options.port);
  } catch (const std::exception& e) {
    err << "plant-record: " << e.what() << "\n";
    return 2;
  }
  Replay replay(changes, options, *link, out);
  const double reached = replay.skip_to_since(c);
  if (options.since && *options.since > reached + 5e-4) {
    err << "plant-record: --since " << fmt_time(*options.since) << " lies outside " << fn
        << ", which covers 0 to " << fmt_time(reached) << " s\n";
    return 2;
  }
  if (options.since && !replay.wait_for_first_answer()) {
    err << "plant-record: no simulator answered at " << link->peer() << " within "
        << fmt_time(static_cast<double>(options.first_answer_wait.count()) / 1000)
        << " s; start the simulator from the state first (simulator --initial-state)\n";
    return 2;
  }
  replay.run(c);
  report_stop(changes.reader(), err);
  replay.print_summary();
  return 0;
}

}  // namespace zeb
