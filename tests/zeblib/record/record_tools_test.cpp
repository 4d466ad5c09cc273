// plant-record's commands on small hand-made recordings: diff on a table of cases, show as a
// table and as CSV, plot by content (and in a headless browser when one is installed), and
// damaged files and unknown names.
#include "zeblib/record/record_tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "zeblib/link/packet.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_state.h"
#include "zeblib/record/record_writer.h"
#include "zeblib/record/whole_file.h"

namespace zeb::record_tools_test {
namespace {

// A recording that starts at POSIX 1000 with a gate switch, an analog reading and a weight,
// then holds the given changes: {seconds after start, name, value}.
struct Step {
  double t;
  const char* name;
  Value v;
};

// Extras of a hand-made recording: start record fields, events {t after start, fields}, and
// the POSIX time it starts at.
struct Extras {
  Map start;
  std::vector<std::pair<double, Map>> events;
  double t0 = 1000.0;
  std::optional<double> end;  // seconds after the start of the end record, by default past the
                              // last step
  bool no_end = false;        // a killed run: no end record
};

std::string make_recording(const std::string& fn, const std::vector<Step>& steps,
                           bool with_weight = true, const Extras& extras = {}) {
  RecordWriter w(fn);
  Map signals{{"IORSH_DI_001", 0}, {"IORSH_AI_00", 0}, {"IORSH_DO_002", 0}};
  Map values;
  if (with_weight) values.set("Bin1.amount", 0.0);
  const double t0 = extras.t0;
  Map start{{"t", t0}, {"kind", "start"}, {"version", "7.15"},
            {"nodes", Map{{"Bin1", "Bin"}}}, {"signals", signals}, {"values", values}};
  for (const auto& [key, v] : extras.start) start.set(key, v);
  w.write(start);
  size_t e = 0;
  for (const Step& s : steps) {
    for (; e < extras.events.size() && extras.events[e].first <= s.t; ++e) {
      Map ev{{"t", t0 + extras.events[e].first}, {"kind", "event"}};
      for (const auto& [key, v] : extras.events[e].second) ev.set(key, v);
      w.write(ev);
    }
    const bool is_value = std::string(s.name).find('.') != std::string::npos;
    if (is_value && !with_weight) continue;
    w.write(Map{{"t", t0 + s.t},
                {"kind", is_value ? "values" : "signals"},
                {is_value ? "values" : "signals", Map{{s.name, s.v}}}});
  }
  for (; e < extras.events.size(); ++e) {
    Map ev{{"t", t0 + extras.events[e].first}, {"kind", "event"}};
    for (const auto& [key, v] : extras.events[e].second) ev.set(key, v);
    w.write(ev);
  }
  const double end = extras.end.value_or(std::floor(steps.empty() ? 0 : steps.back().t) + 2);
  if (!extras.no_end)
    w.write(Map{{"t", t0 + end}, {"kind", "end"}, {"reason", "end"}, {"records", 0},
                {"dropped", 0}});
  w.close();
  return fn;
}

std::string read_file(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& fn, const std::string& bytes) {
  std::ofstream(fn, std::ios::binary | std::ios::trunc) << bytes;
}

Value json_parse(const std::string& text) {
  std::istringstream in(text);
  RecordStream records = read_jsons_raw(in);
  std::optional<Value> v = records.next();
  return v ? *v : Value();
}

const std::vector<Step> kGolden = {
    {1.0, "IORSH_DO_002", 1}, {1.2, "IORSH_DI_001", 1},  {2.0, "IORSH_AI_00", 4000},
    {2.5, "Bin1.amount", 100.0}, {3.0, "IORSH_DO_002", 0}, {3.3, "IORSH_DI_001", 0},
};

struct DiffCase {
  const char* label;
  std::vector<Step> other;
  bool with_weight;
  int status;
  const char* shows;  // a text the output must hold
};

// Each case against the golden recording, both counted from their starts.
TEST(RecordDiff, TableOfCases) {
  auto shifted = [](double by) {
    std::vector<Step> s = kGolden;
    for (Step& x : s) x.t += by;
    return s;
  };
  auto with = [](size_t i, Value v) {
    std::vector<Step> s = kGolden;
    s[i].v = std::move(v);
    return s;
  };
  std::vector<Step> extra = kGolden;
  extra.push_back({5.0, "IORSH_DO_002", 1});
  std::vector<Step> ramp = kGolden;  // a ramp sampled at other moments
  ramp.insert(ramp.begin() + 3, {2.4, "Bin1.amount", 99.5});
  // A glitch before the real edges: the later edges still pair with their counterparts.
  std::vector<Step> glitch = kGolden;
  glitch.insert(glitch.begin(), {{0.3, "IORSH_DO_002", 1}, {0.4, "IORSH_DO_002", 0}});

  const std::vector<DiffCase> cases = {
      {"equal", kGolden, true, 0, "recordings match"},
      {"shifted within tolerance", shifted(0.4), true, 0, "recordings match"},
      {"shifted beyond tolerance", shifted(0.8), true, 1,
       "* 1.000 s  IORSH_DO_002: rose 0.800 s later in B"},
      {"digital value off", with(1, Value(2)), true, 1, "IORSH_DI_001: A rose, B went to 2 (at 1.200 s)"},
      {"analog within 3 % of its range", with(2, Value(4100)), true, 0, "recordings match"},
      {"analog beyond 3 % of its range", with(2, Value(4200)), true, 1,
       "IORSH_AI_00: B reads 4200 at 2.000 s where A reads 0 to 4000"},
      {"weight within 3 %", with(3, Value(102.5)), true, 0, "recordings match"},
      {"weight off", with(3, Value(110.0)), true, 1, "Bin1.amount: B reads 110"},
      {"a ramp sampled elsewhere", ramp, true, 0, "recordings match"},
      {"a name missing", kGolden, false, 1, "Bin1.amount: only in A"},
      {"an extra change", extra, true, 1, "IORSH_DO_002: rose in B only (at 5.000 s)"},
      {"a glitch", glitch, true, 1, "IORSH_DO_002: rose in B only (at 0.300 s) (2 edges differ)"},
  };
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  DiffOptions from_start;
  from_start.align = "start";
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string b = make_recording(dir / "b.jsonl.xz", c.other, c.with_weight);
    std::ostringstream out, err;
    EXPECT_EQ(record_diff(a, b, from_start, out, err), c.status) << out.str() << err.str();
    EXPECT_NE(out.str().find(c.shows), std::string::npos) << out.str();
    if (c.status == 1) {
      EXPECT_EQ(out.str().rfind("recordings differ: ", 0), 0u) << out.str();
    }
  }
}

TEST(RecordDiff, ToleranceByNameNamesAndPatterns) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::vector<Step> off = kGolden;
  off[2].v = Value(4500);
  const std::string b = make_recording(dir / "b.msgpack", off);
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, b, DiffOptions{}, out, err), 1) << out.str();
  DiffOptions loose;
  loose.tolerances["IORSH_AI_00"] = 600;
  EXPECT_EQ(record_diff(a, b, loose, out, err), 0) << out.str();
  DiffOptions gates;
  gates.names = {"IORSH_DO_002", "IORSH_DI_001"};
  EXPECT_EQ(record_diff(a, b, gates, out, err), 0) << out.str();
  DiffOptions ignored;
  ignored.ignore = {"IORSH_AI_*"};
  EXPECT_EQ(record_diff(a, b, ignored, out, err), 0) << out.str();
  DiffOptions only;
  only.only = {"IORSH_A?_00", "Bin1.*"};
  EXPECT_EQ(record_diff(a, b, only, out, err), 1) << out.str();
  only.only = {"Bin1.*"};
  EXPECT_EQ(record_diff(a, b, only, out, err), 0) << out.str();
}

// By default both recordings count from the controller's first output change.
TEST(RecordDiff, AlignedOnTheFirstOutputChangeOrAName) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::vector<Step> late = kGolden;
  for (Step& x : late) x.t += 2.0;
  const std::string b = make_recording(dir / "b.jsonl", late);
  std::ostringstream out, err;
  DiffOptions o;
  EXPECT_EQ(record_diff(a, b, o, out, err), 0) << out.str();
  EXPECT_NE(out.str().find("aligned on the first output change (A 1.000 s, B 3.000 s)"),
            std::string::npos)
      << out.str();
  o.align = "start";
  EXPECT_EQ(record_diff(a, b, o, out, err), 1);
  o.align = "IORSH_DI_001";
  EXPECT_EQ(record_diff(a, b, o, out, err), 0) << out.str();
  o.align = "IORSH_DO_003";
  EXPECT_EQ(record_diff(a, b, o, out, err), 2);
  EXPECT_NE(err.str().find("IORSH_DO_003 is not in"), std::string::npos) << err.str();
}

// Noise sources and clocks are left out and listed; an override in one run only is named
// first, before the gate it made late, with the node wired to that gate.
TEST(RecordDiff, ExcludesNoiseAndClocksAndNamesTheCauseFirst) {
  testing::TempDir dir;
  Extras ex;
  ex.t0 = 1.7e9;
  ex.start.set("nodes", Map{{"Bin1", "Bin"}, {"T1", "Thermometer"}, {"Mixer1", "Mixer"}});
  ex.start.set("wiring", Map{{"IORSH_DO_002", "Silo1.open"}, {"IORSH_AI_00", "T1.value"}});
  std::vector<Step> a_steps = kGolden, b_steps = kGolden;
  a_steps.push_back({4.0, "T1.value", 19.93});
  b_steps.push_back({4.0, "T1.value", 20.41});
  a_steps.push_back({4.1, "Mixer1.start_time", 1.7e9 + 4.1});
  b_steps.push_back({4.1, "Mixer1.start_time", 1.7e9 + 4.12});
  b_steps[2].v = Value(6000);  // the thermometer's input differs by noise
  a_steps.push_back({9.0, "Bin1.amount", 0.0});
  b_steps.push_back({9.0, "Bin1.amount", 0.0});
  const std::string a = make_recording(dir / "a.jsonl", a_steps, true, ex);
  const std::string b0 = make_recording(dir / "b0.jsonl", b_steps, true, ex);
  std::ostringstream out, err;
  DiffOptions from_start;
  from_start.align = "start";
  EXPECT_EQ(record_diff(a, b0, from_start, out, err), 0) << out.str();
  EXPECT_NE(out.str().find("excluded (random by construction or a clock; --all compares them): "
                           "IORSH_AI_00 (T1.value) T1.value Mixer1.start_time"),
            std::string::npos)
      << out.str();
  DiffOptions by_node = from_start;  // a signal chosen by the node wired to it
  by_node.only = {"Silo1.open"};
  by_node.compare_all = true;
  std::ostringstream out_node;
  EXPECT_EQ(record_diff(a, b0, by_node, out_node, err), 0) << out_node.str();
  EXPECT_NE(out_node.str().find("recordings match (1 names compared"), std::string::npos)
      << out_node.str();
  DiffOptions all = from_start;
  all.compare_all = true;
  EXPECT_EQ(record_diff(a, b0, all, out, err), 1);

  // The override slowed the silo: its gate closed 2.86 s later.
  b_steps[4].t += 2.86;
  b_steps[5].t += 2.86;
  ex.events = {{0.5, Map{{"event", "override_set"}, {"node", "Silo1"}, {"key", "speed"},
                         {"value", 30}}}};
  const std::string b1 = make_recording(dir / "b1.jsonl.xz", b_steps, true, ex);
  std::ostringstream out1;
  EXPECT_EQ(record_diff(a, b1, DiffOptions{}, out1, err), 1);
  const std::string text = out1.str();
  EXPECT_EQ(text.rfind("recordings differ: ", 0), 0u) << text;
  EXPECT_NE(text.find("* -0.500 s  event override_set Silo1.speed = 30: only in B"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IORSH_DO_002 (Silo1.open): fell 2.860 s later in B"), std::string::npos)
      << text;

  DiffOptions json;
  json.json = true;
  std::ostringstream out2;
  EXPECT_EQ(record_diff(a, b1, json, out2, err), 1);
  const Value j = json_parse(out2.str());
  EXPECT_EQ(j.as_map().at("verdict"), Value("differ"));
  const List& diffs = j.as_map().at("differences").as_list();
  ASSERT_GE(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].as_map().at("event"), Value(true));
  EXPECT_EQ(diffs[0].as_map().at("first"), Value(true));
  std::ostringstream out3;
  EXPECT_EQ(record_diff(a, b0, json, out3, err), 0);
  EXPECT_EQ(json_parse(out3.str()).as_map().at("verdict"), Value("match"));
}

// Recordings of the demo plant with the demo controller, one batch each: two plain runs, and
// one with AggregateSilo1.speed overridden to 30 through the monitor before the batch.
const std::string kRuns = ZEB_TEST_DATA_DIR "/recordings/";

TEST(RecordDiff, TwoRunsOfOneBatchMatchASlowedSiloIsNamedFirst) {
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(kRuns + "batch_a.jsonl.xz", kRuns + "batch_b.jsonl.xz", DiffOptions{},
                        out, err),
            0)
      << out.str() << err.str();
  EXPECT_EQ(out.str().rfind("recordings match (", 0), 0u) << out.str();
  EXPECT_NE(out.str().find("IORSH_AI_31 (Thermometer1.sig)"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Mixer1.start_time"), std::string::npos) << out.str();

  std::ostringstream slow;
  EXPECT_EQ(record_diff(kRuns + "batch_a.jsonl.xz", kRuns + "batch_slow_silo.jsonl.xz",
                        DiffOptions{}, slow, err),
            1);
  const std::string text = slow.str();
  EXPECT_EQ(text.rfind("recordings differ: ", 0), 0u) << text;
  EXPECT_NE(text.find("the first at -0.301 s: event override_set AggregateSilo1.speed = 30: "
                      "only in B"),
            std::string::npos)
      << text;
  const size_t gate = text.find("IORSH_DO_000 (AggregateSilo1.open): fell 2.898 s later in B");
  EXPECT_NE(gate, std::string::npos) << text;
  // Only the silo's own reading and its scale's filling come before its gate.
  EXPECT_LT(text.find("AggregateSilo1.speed: B reads 30"), gate) << text;
  EXPECT_GT(text.find("Mixer1."), gate) << text;
}

// A recording that does not cover its whole run is never a match: the verdict is
// "incomplete" (exit status 3) with the reason, in the text and in --json.
TEST(RecordDiff, IncompleteRecordingsNeverMatch) {
  struct Case {
    const char* label;
    Extras b;
    std::vector<Step> steps;
    const char* reason;
  };
  Extras killed;  // a .part of a run killed halfway
  killed.no_end = true;
  std::vector<Step> half(kGolden.begin(), kGolden.begin() + 3);
  Extras unfinished;  // the whole run, but no end record
  unfinished.no_end = true;
  unfinished.events = {{5.0, Map{{"event", "link_up"}}}};
  Extras gapped;
  gapped.events = {{2.2, Map{{"event", "gap"}, {"since", 1001.5}, {"lost", 40}}}};
  Extras dropped;
  dropped.events = {{2.2, Map{{"event", "dropped"}, {"count", 3}, {"total", 3}}}};
  Extras short_run;  // ended cleanly, but early, while A still acts
  short_run.end = 2.6;
  std::vector<Step> before_end(kGolden.begin(), kGolden.begin() + 4);
  const std::vector<Case> cases = {
      {"killed halfway", killed, half, "B ends at 2.0 s, A at 5.0 s"},
      {"no end record", unfinished, kGolden, "B has no end record"},
      {"a gap", gapped, kGolden, "B has a gap at 2.2 s (40 records lost"},
      {"dropped records", dropped, kGolden, "B dropped 3 records"},
      {"ends early", short_run, before_end,
       "B ends at 2.6 s, A at 5.0 s (A shows IORSH_DI_001 changing at 3.3 s)"},
  };
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  DiffOptions from_start;
  from_start.align = "start";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string b = make_recording(dir / "b.jsonl", c.steps, true, c.b);
    std::ostringstream out, err;
    EXPECT_EQ(record_diff(a, b, from_start, out, err), 3) << out.str() << err.str();
    EXPECT_EQ(out.str().rfind(std::string("recordings incomplete: ") + c.reason, 0), 0u)
        << out.str();
    DiffOptions json = from_start;
    json.json = true;
    std::ostringstream jout;
    EXPECT_EQ(record_diff(a, b, json, jout, err), 3);
    const Value j = json_parse(jout.str());
    EXPECT_EQ(j.as_map().at("verdict"), Value("incomplete"));
    EXPECT_NE(j.as_map().at("reason").as_str().find(c.reason),
              std::string::npos)
        << jout.str();
  }
  // The same recording against itself still matches.
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, a, from_start, out, err), 0) << out.str();
}

// Two whole recordings of one batch whose simulators were stopped by hand at different times
// match: the longer one only idles on. A cut copy never matches, however idle the rest.
TEST(RecordDiff, WholeRecordingsStoppedAtDifferentTimesMatch) {
  struct Case {
    const char* label;
    Extras b;
    int status;
    const char* shows;
  };
  Extras later, earlier, cut;
  later.end = 20.0;
  earlier.end = 3.4;
  cut.no_end = true;
  const std::vector<Case> cases = {
      {"B stopped 15 s later", later, 0, "recordings match"},
      {"B stopped just after the batch", earlier, 0, "recordings match"},
      {"B cut just after the batch", cut, 3, "recordings incomplete: B has no end record"},
  };
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string b = make_recording(dir / "b.jsonl", kGolden, true, c.b);
    for (bool swapped : {false, true}) {
      std::ostringstream out, err;
      EXPECT_EQ(record_diff(swapped ? b : a, swapped ? a : b, DiffOptions{}, out, err), c.status)
          << out.str() << err.str();
      if (!swapped) {
        EXPECT_EQ(out.str().rfind(c.shows, 0), 0u) << out.str();
      }
    }
  }
}

// A controller started later after its simulator than in the golden run: a bin's pump runs up
// from the simulator's start at the same pace in both, at another point of the aligned axis.
// The runs match; a pump that runs up slower, or a weight that is off, still differs.
TEST(RecordDiff, AControllerStartedLateMatchesOnItsOwnOutputs) {
  // The pump runs up over the first 2 s, sampled every 0.1 s; the controller's steps follow
  // `late` seconds after they do in the golden run.
  auto run = [](double late, double pump_seconds, double weight) {
    std::vector<Step> steps;
    for (int i = 1; i * 0.1 <= pump_seconds + 1e-9; ++i)
      steps.push_back({i * 0.1, "Bin1.pump_open", std::min(1.0, i * 0.1 / pump_seconds)});
    for (Step s : kGolden) {
      s.t += late;
      if (std::string(s.name) == "Bin1.amount") s.v = weight;
      steps.push_back(s);
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& x, const Step& y) { return x.t < y.t; });
    return steps;
  };
  Extras start;  // the pump's value is in the start record, as the recorder writes it
  start.start = Map{{"values", Map{{"Bin1.amount", 0.0}, {"Bin1.pump_open", 0.0}}}};
  struct Case {
    const char* label;
    double late, pump_seconds, weight;
    int status;
    const char* shows;
  };
  const std::vector<Case> cases = {
      {"the same batch", 0.0, 2.0, 100.0, 0, "recordings match"},
      {"the controller 1.5 s late", 1.5, 2.0, 100.0, 0, "recordings match"},
      {"the controller 3 s late", 3.0, 2.0, 100.0, 0, "recordings match"},
      {"late, and the pump runs up slower", 1.5, 3.0, 100.0, 1,
       "Bin1.pump_open: A reads 0.6 at 1.200 s where B reads 0.233333 to 0.566667"},
      {"late, and the weight off", 1.5, 2.0, 110.0, 1, "Bin1.amount: B reads 110"},
  };
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", run(0.0, 2.0, 100.0), true, start);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string b = make_recording(dir / "b.jsonl",
                                         run(c.late, c.pump_seconds, c.weight), true, start);
    std::ostringstream out, err;
    EXPECT_EQ(record_diff(a, b, DiffOptions{}, out, err), c.status) << out.str() << err.str();
    EXPECT_NE(out.str().find(c.shows), std::string::npos) << out.str();
  }
}

// Every damaged copy of a good recording, in every format, fails the gate: cut at 60 % and
// 90 %, one byte flipped in the middle, garbage appended. Before, most of them matched.
TEST(RecordDiff, DamagedCopiesOfAGoodRecordingNeverMatch) {
  testing::TempDir dir;
  const std::string golden = ZEB_TEST_DATA_DIR "/recordings/batch_a.jsonl.xz";
  for (const char* ending : {".jsonl", ".jsonl.xz", ".msgpack", ".msgpack.xz"}) {
    const std::string good = dir / (std::string("good") + ending);
    {
      RecordingReader reader(golden);
      RecordWriter w(good);
      int64_t n = 0;
      while (auto r = reader.next()) {
        w.write(*r);
        if (++n % 500 == 0) w.flush();  // blocks, as the recorder makes them
      }
      w.close();
    }
    std::string bytes = read_file(good);
    std::ostringstream out0, err0;
    ASSERT_EQ(record_diff(golden, good, DiffOptions{}, out0, err0), 0) << ending << out0.str();
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"cut at 60 %", bytes.substr(0, bytes.size() * 6 / 10)},
        {"cut at 90 %", bytes.substr(0, bytes.size() * 9 / 10)},
        {"a flipped byte", [&] {
           std::string b = bytes;
           b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x10);
           return b;
         }()},
        {"garbage appended", bytes + "\x93garbage\x01\x02 not a record\n"},
    };
    for (const auto& [label, content] : damaged) {
      SCOPED_TRACE(std::string(ending) + ": " + label);
      const std::string bad = dir / (std::string("bad") + ending);
      write_file(bad, content);
      std::ostringstream out, err;
      const int status = record_diff(golden, bad, DiffOptions{}, out, err);
      // A flipped byte in a plain file may leave a record that reads, with another value: a
      // difference. Everything else is seen as damage.
      const bool plain_flip = std::string(label) == "a flipped byte" &&
                              std::string(ending).find(".xz") == std::string::npos;
      if (plain_flip) {
        EXPECT_TRUE(status == 1 || status == 3) << status << out.str() << err.str();
      } else {
        EXPECT_EQ(status, 3) << out.str() << err.str();
      }
      EXPECT_EQ(out.str().find("recordings match"), std::string::npos) << out.str();
    }
  }
}

// The records of `from` written to `to` in blocks of 400 records, as the recorder flushes them.
struct BlockedCopy {
  std::vector<Value> records;
  // Block b spans bytes [bounds[b], bounds[b + 1]) and holds records [before[b], before[b + 1]);
  // the index begins at bounds.back().
  std::vector<size_t> bounds = {12}, before = {0};
};
BlockedCopy write_blocked_copy(const std::string& from, const std::string& to) {
  BlockedCopy copy;
  RecordingReader reader(from);
  RecordWriter w(to);
  auto end_block = [&] {
    w.flush();
    copy.bounds.push_back(static_cast<size_t>(w.bytes_written()));
    copy.before.push_back(copy.records.size());
  };
  while (auto r = reader.next()) {
    w.write(*r);
    copy.records.push_back(*r);
    if (copy.records.size() % 400 == 0) end_block();
  }
  end_block();
  w.close();
  return copy;
}

// One flipped byte anywhere in an xz recording: the damaged block's check fails at its end and
// none of its records come out (before, a flip inside a block let through the records decoded
// ahead of the damage, and at times records with garbage times); the blocks before it read
// whole, the reader stops at the damage and the gate says incomplete.
TEST(RecordDiff, AFlippedByteInAnXzRecordingPassesNothingOfItsBlock) {
  testing::TempDir dir;
  const std::string golden = ZEB_TEST_DATA_DIR "/recordings/batch_a.jsonl.xz";
  for (const char* ending : {".jsonl.xz", ".msgpack.xz"}) {
    const std::string good = dir / (std::string("good") + ending);
    const auto [records, bounds, before] = write_blocked_copy(golden, good);
    ASSERT_GE(bounds.size(), 5u) << "several blocks";
    const std::string bytes = read_file(good);
    // Each flip is named after where it lands; flips inside a block include one that passed a
    // record with a garbage time before.
    std::vector<std::pair<std::string, size_t>> flips = {
        {"stream header", 8},
        {"index", bounds.back() + 2},
        {"stream footer's index size", bytes.size() - 7},
        {"stream footer's magic", bytes.size() - 1},
        {"a flip that passed a garbage time", std::string(ending) == ".jsonl.xz" ? 4863 : 20851},
    };
    for (size_t b : {size_t{0}, bounds.size() - 2}) {
      const size_t begin = bounds[b], end = bounds[b + 1];
      const std::string block = "block " + std::to_string(b) + "'s ";
      flips.emplace_back(block + "header size", begin);
      flips.emplace_back(block + "header", begin + 5);
      flips.emplace_back(block + "first data", begin + 14);
      flips.emplace_back(block + "middle", (begin + end) / 2);
      flips.emplace_back(block + "late data", end - 40);
      flips.emplace_back(block + "check", end - 3);
    }
    const std::string bad = dir / (std::string("bad") + ending);
    for (const auto& [label, at] : flips) {
      SCOPED_TRACE(std::string(ending) + ": " + label);
      // The records of the blocks wholly before the flip come out; with none, nothing reads.
      size_t intact = at < bounds.front() ? 0 : records.size();
      for (size_t b = 0; b + 1 < bounds.size(); ++b)
        if (at >= bounds[b] && at < bounds[b + 1]) intact = before[b];
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x21);
      write_file(bad, flipped);
      RecordingReader reader(bad);
      size_t n = 0, outside = 0;
      std::string first_passed;  // the first record that is not the good copy's in its place
      while (auto r = reader.next()) {
        const double t = record::time_of(r->as_map());
        if (t < record::time_of(records.front().as_map()) ||
            t > record::time_of(records.back().as_map()))
          ++outside;
        if (first_passed.empty() && (n >= intact || !(*r == records[n])))
          first_passed = "record " + std::to_string(n) + ": " + json_text(*r);
        ++n;
      }
      EXPECT_EQ(outside, 0u) << "records with times outside the recording";
      EXPECT_EQ(first_passed, "") << "a record of the damaged block came out";
      EXPECT_EQ(n, intact);
      EXPECT_NE(reader.stop_reason(), "") << "damage is reported";
      std::ostringstream out, err;
      EXPECT_EQ(record_diff(good, bad, DiffOptions{}, out, err), intact == 0 ? 2 : 3)
          << out.str() << err.str();
    }
  }
}

// Two runs whose last edge comes just before the end of the shorter recording: the other's
// edge a little later, after that end, is its pair.
TEST(RecordDiff, AnEdgeJustBeforeTheEndPairsWithTheOthers) {
  testing::TempDir dir;
  Extras a_ex, b_ex;
  a_ex.end = 3.02;
  b_ex.end = 3.3;
  std::vector<Step> b_steps = kGolden;
  b_steps[4].t = 3.019 + 0.02;  // IORSH_DO_002 falls 39 ms later, after A's end
  b_steps.pop_back();
  std::vector<Step> a_steps = kGolden;
  a_steps.pop_back();
  const std::string a = make_recording(dir / "a.jsonl", a_steps, true, a_ex);
  const std::string b = make_recording(dir / "b.jsonl", b_steps, true, b_ex);
  DiffOptions from_start;
  from_start.align = "start";
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, b, from_start, out, err), 0) << out.str() << err.str();
  // An edge the other run lacks is still found at the end.
  std::vector<Step> no_fall = b_steps;
  no_fall.erase(no_fall.begin() + 4);
  no_fall.push_back({3.2, "IORSH_DI_001", 1});
  const std::string c = make_recording(dir / "c.jsonl", no_fall, true, b_ex);
  std::ostringstream out2;
  EXPECT_EQ(record_diff(a, c, from_start, out2, err), 1) << out2.str();
  EXPECT_NE(out2.str().find("IORSH_DO_002: fell in A only (at 3.000 s)"), std::string::npos)
      << out2.str();
}

// A name given exactly that matches nothing is a slip (status 2, the closest names); a
// pattern that matches nothing only warns. --ignore-kind leaves events of a kind out.
TEST(RecordDiff, OptionSlipsAndIgnoredKinds) {
  testing::TempDir dir;
  Extras ex;
  ex.events = {{0.5, Map{{"event", "scenario"}, {"line", "line 3: wait 2 s"}}}};
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  const std::string b = make_recording(dir / "b.jsonl", kGolden, true, ex);
  struct Case {
    const char* label;
    DiffOptions o;
    int status;
    const char* says;  // on stderr
  };
  std::vector<Case> cases(6);
  cases[0] = {"a tolerance for a misspelt name", {}, 2, "--tolerance Bin1.amout names nothing"};
  cases[0].o.tolerances["Bin1.amout"] = 10;
  cases[1] = {"--only a misspelt name", {}, 2, "closest names: Bin1.amount"};
  cases[1].o.only = {"Bin1.amout"};
  cases[2] = {"--ignore a misspelt name", {}, 2, "--ignore IORSH_DO_02 names nothing"};
  cases[2].o.ignore = {"IORSH_DO_02"};
  cases[3] = {"a pattern that matches nothing", {}, 1, "warning: --ignore Mixer*.x matches no"};
  cases[3].o.ignore = {"Mixer*.x"};
  cases[4] = {"--ignore-kind scenario", {}, 0, ""};
  cases[4].o.ignore_kinds = {"scenario"};
  cases[5] = {"an unknown kind", {}, 2, "--ignore-kind scenarios is no kind of event"};
  cases[5].o.ignore_kinds = {"scenarios"};
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.o.align = "start";
    std::ostringstream out, err;
    EXPECT_EQ(record_diff(a, b, c.o, out, err), c.status) << out.str() << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
  }
}

// The likely cause comes first whatever its time: sequence errors, then events, then values;
// an override is named by its event, not by its value.
TEST(RecordDiff, CausesInOrderSequenceErrorsEventsValues) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::vector<Step> b_steps = kGolden;
  b_steps[3].v = Value(150.0);  // Bin1.amount off at 2.5 s
  b_steps.push_back({2.6, "Bin1.amount.real", 100.0});
  Extras ex;
  ex.events = {{2.7, Map{{"event", "override_set"}, {"node", "Bin1"}, {"key", "amount"},
                         {"value", 150.0}}},
               {4.0, Map{{"event", "sequence_errors"}, {"count", 2}, {"total", 2}}}};
  const std::string b = make_recording(dir / "b.jsonl", b_steps, true, ex);
  DiffOptions from_start;
  from_start.align = "start";
  from_start.json = true;
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, b, from_start, out, err), 1) << out.str();
  const Value j = json_parse(out.str());
  const List& diffs = j.as_map().at("differences").as_list();
  ASSERT_GE(diffs.size(), 3u);
  EXPECT_NE(diffs[0].as_map().at("text").as_str().find("event sequence_errors: only in B"),
            std::string::npos)
      << out.str();
  EXPECT_NE(diffs[1].as_map().at("text").as_str().find("event override_set Bin1.amount"),
            std::string::npos)
      << out.str();
}

// diff --since: A's events before that time and B's standing at its start are the saved state
// B started from, not events to pair; a time outside A is refused.
TEST(RecordDiff, SinceLeavesOutTheEventsOfTheSavedState) {
  testing::TempDir dir;
  Extras a_ex;
  a_ex.events = {{0.5, Map{{"event", "override_set"}, {"node", "Bin1"}, {"key", "speed"},
                           {"value", 30}}}};
  const std::string a = make_recording(dir / "a.jsonl", kGolden, true, a_ex);
  std::vector<Step> rest;  // B started from A's state at 2.0 s
  for (const Step& x : kGolden)
    if (x.t > 2.0) rest.push_back({x.t - 2.0, x.name, x.v});
  Extras b_ex;
  b_ex.events = {{0.0, Map{{"event", "override_set"}, {"node", "Bin1"}, {"key", "speed"},
                           {"value", 30}}}};
  b_ex.end = 3.0;
  b_ex.start.set("signals", Map{{"IORSH_DI_001", 1}, {"IORSH_AI_00", 4000}, {"IORSH_DO_002", 1}});
  const std::string b = make_recording(dir / "b.jsonl", rest, true, b_ex);
  DiffOptions since;
  since.since = 2.0;
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, b, since, out, err), 0) << out.str() << err.str();
  for (double t : {std::nan(""), 7.0, -1.0}) {
    SCOPED_TRACE(t);
    since.since = t;
    std::ostringstream err2;
    EXPECT_EQ(record_diff(a, b, since, out, err2), 2);
    EXPECT_NE(err2.str().find("--since"), std::string::npos) << err2.str();
  }
}

// plant-record state: a time as the tools print it selects the sample printed with it, and a
// time outside the recording is refused.
TEST(RecordState, TimesSelectTheSamplePrintedWithThem) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 1000.0}, {"kind", "start"},
                {"state", Map{{"clock", 0.0}, {"nodes", Map{{"Bin1", Map{{"d", Map{{"amount", 0}}}}}}}}}});
    for (auto [t, amount] : {std::pair{3.9, 39}, std::pair{4.0000043, 40}, std::pair{4.1, 41}})
      w.write(Map{{"t", 1000.0 + t}, {"kind", "state"},
                  {"state", Map{{"nodes", Map{{"Bin1", Map{{"d", Map{{"amount", amount}}}}}}}}}});
    w.write(Map{{"t", 1005.0}, {"kind", "end"}, {"reason", "end"}});
    w.close();
  }
  std::ostringstream out, err;
  EXPECT_EQ(record_state(fn, 4.0, "", out, err), 0) << err.str();
  EXPECT_NE(out.str().find("\"amount\": 40"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("last recorded change at 4.000 s"), std::string::npos) << err.str();
  for (double t : {std::nan(""), 5.1, -0.5}) {
    SCOPED_TRACE(t);
    std::ostringstream out2, err2;
    EXPECT_EQ(record_state(fn, t, "", out2, err2), 2);
    EXPECT_NE(err2.str().find("lies outside"), std::string::npos) << err2.str();
  }
}

// The state after records were lost is rebuilt only from a whole state written after them: a
// time between the loss and that whole state is refused (exit status 2) with the nearest time
// that can be rebuilt; before the loss and from the whole state on, the state is exact.
TEST(RecordState, AfterLostRecordsOnlyAWholeStateRebuildsIt) {
  auto amount_state = [](int amount) {
    return Map{{"nodes", Map{{"Bin1", Map{{"d", Map{{"amount", amount}}}}}}}};
  };
  auto whole = [&](double t, int amount, std::optional<double> since) {
    Map m{{"t", 1000.0 + t}, {"kind", "whole_state"}, {"dropped", 0}};
    Map doc = amount_state(amount);
    doc.set("clock", t);
    m.set("state", doc);
    if (since) m.set("since", 1000.0 + *since);
    return m;
  };
  struct Case {
    const char* label;
    std::vector<Map> loss;  // written at 2.5 s, between the samples of 2.0 s and 3.0 s
    double whole_at;        // 0: no whole state follows
    std::optional<double> whole_since;
    bool before_is_whole = true;  // the states at 1 s and 2 s can be rebuilt
  };
  const Map gap{{"t", 1002.5}, {"kind", "event"}, {"event", "gap"}, {"lost", 7}};
  const Map dropped{{"t", 1002.5}, {"kind", "event"}, {"event", "dropped"}, {"count", 2},
                    {"total", 2}, {"since", 1002.2}};
  const Map dropped_before_notes{{"t", 1002.5}, {"kind", "event"}, {"event", "dropped"},
                                 {"count", 2}, {"total", 2}};
  const std::vector<Case> cases = {
      {"a gap, then a whole state", {gap}, 6.0, 2.1},
      {"dropped records, then a whole state", {dropped}, 6.0, 2.2},
      {"a gap and no whole state after it", {gap}, 0.0, std::nullopt},
      {"drops noted without their time", {dropped_before_notes}, 6.0, std::nullopt, false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string fn = dir / "run.jsonl";
    {
      RecordWriter w(fn);
      Map start_state = amount_state(0);
      start_state.set("clock", 0.0);
      w.write(Map{{"t", 1000.0}, {"kind", "start"}, {"state", start_state}});
      for (int s = 1; s <= 8; ++s) {
        if (s == 3)
          for (const Map& m : c.loss) w.write(m);
        if (c.whole_at == s) {
          w.write(whole(s, s * 10, c.whole_since));
          continue;
        }
        // The changes of the sample at 2.5 s are among the lost records: later changes build
        // on a state the file never held.
        if (s >= 3 && c.whole_at == 0.0) continue;
        w.write(Map{{"t", 1000.0 + s}, {"kind", "state"}, {"state", amount_state(s * 10)}});
      }
      w.write(Map{{"t", 1009.0}, {"kind", "end"}, {"reason", "end"}});
      w.close();
    }
    for (double at : {1.0, 2.0}) {
      std::ostringstream out, err;
      if (!c.before_is_whole) {  // any state record since the start may be among the drops
        EXPECT_EQ(record_state(fn, at, "", out, err), 2) << at << out.str();
        continue;
      }
      EXPECT_EQ(record_state(fn, at, "", out, err), 0) << at << err.str();
      EXPECT_NE(out.str().find("\"amount\": " + std::to_string(static_cast<int>(at) * 10)),
                std::string::npos)
          << at << out.str();
    }
    for (double at : {2.5, 4.0, 5.999}) {
      std::ostringstream out, err;
      EXPECT_EQ(record_state(fn, at, "", out, err), 2) << at << out.str();
      EXPECT_NE(err.str().find("cannot be rebuilt exactly"), std::string::npos) << err.str();
      EXPECT_NE(err.str().find("the nearest time that can be rebuilt is "), std::string::npos)
          << err.str();
      EXPECT_TRUE(out.str().empty()) << out.str();
    }
    if (c.whole_at == 0.0) continue;
    std::ostringstream out, err;
    EXPECT_EQ(record_state(fn, 7.0, "", out, err), 0) << err.str();
    EXPECT_NE(out.str().find("\"amount\": 70"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"clock\": 7"), std::string::npos) << out.str();
  }
}

TEST(RecordDiff, UnreadableFileIsStatus2) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::ofstream(dir / "bad.jsonl.xz") << "not xz at all";
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, dir / "bad.jsonl.xz", DiffOptions{}, out, err), 2);
  EXPECT_NE(err.str().find("bad.jsonl.xz"), std::string::npos) << err.str();
  EXPECT_EQ(record_diff(a, dir / "missing.jsonl", DiffOptions{}, out, err), 2);
  std::ofstream(dir / "empty.jsonl") << "";
  std::ostringstream err2;
  EXPECT_EQ(record_diff(dir / "empty.jsonl", a, DiffOptions{}, out, err2), 2);
  EXPECT_NE(err2.str().find("an empty file"), std::string::npos) << err2.str();
}

TEST(RecordShow, TableAndCsvWithTimeBounds) {
  testing::TempDir dir;
  const std::string fn = make_recording(dir / "a.msgpack.xz", kGolden);
  std::ostringstream out, err;
  ShowOptions csv;
  csv.csv = true;
  csv.names = {"IORSH_DO_002", "Bin1.amount"};
  EXPECT_EQ(record_show(fn, csv, out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "t,IORSH_DO_002,Bin1.amount\n"
            "0.000,0,0.0\n"
            "1.000,1,0.0\n"
            "2.500,1,100.0\n"
            "3.000,0,100.0\n");

  std::ostringstream table;
  ShowOptions bounded;
  bounded.since = 1.1;
  bounded.till = 3.0;
  EXPECT_EQ(record_show(fn, bounded, table, err), 0);
  EXPECT_EQ(table.str(),
            "t\tname\tvalue\n"
            "1.200\tIORSH_DI_001\t1\n"
            "2.000\tIORSH_AI_00\t4000\n"
            "2.500\tBin1.amount\t100.0\n"
            "3.000\tIORSH_DO_002\t0\n");

  std::ostringstream all_csv;
  ShowOptions every;
  every.csv = true;
  every.since = 2.5;
  EXPECT_EQ(record_show(fn, every, all_csv, err), 0);
  EXPECT_EQ(all_csv.str(),
            "t,name,value\n"
            "2.500,Bin1.amount,100.0\n"
            "3.000,IORSH_DO_002,0\n"
            "3.300,IORSH_DI_001,0\n");
}

// A name that first appears after the start (a material reaching a bin) can be shown.
TEST(RecordShow, NamesThatFirstAppearLater) {
  testing::TempDir dir;
  std::vector<Step> steps = kGolden;
  steps.push_back({4.0, "Mixer1._contents.Cement", 12.5});
  const std::string fn = make_recording(dir / "a.jsonl", steps);
  std::ostringstream out, err;
  ShowOptions o;
  o.names = {"Mixer1._contents.Cement"};
  EXPECT_EQ(record_show(fn, o, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "t\tname\tvalue\n4.000\tMixer1._contents.Cement\t12.5\n");
}

TEST(RecordShow, UnknownNameListsTheClosest) {
  testing::TempDir dir;
  const std::string fn = make_recording(dir / "a.jsonl", kGolden);
  std::ostringstream out, err;
  ShowOptions o;
  o.names = {"IORSH_DO_02"};
  EXPECT_EQ(record_show(fn, o, out, err), 2);
  EXPECT_NE(err.str().find("IORSH_DO_02 is not in"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("closest names: IORSH_DO_002"), std::string::npos) << err.str();
}

// A recording cut off mid-line reads up to the damage, says where it stopped, and still counts
// as read; a file with nothing readable is status 2.
TEST(RecordInfo, DamagedAndEmptyRecordings) {
  testing::TempDir dir;
  const std::string fn = make_recording(dir / "a.jsonl", kGolden);
  std::string text;
  {
    std::ifstream in(fn);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::ofstream(dir / "cut.jsonl") << text.substr(0, text.size() - 40);
  std::ostringstream out, err;
  EXPECT_EQ(record_info(dir / "cut.jsonl", out, err), 0);
  EXPECT_NE(out.str().find("signals changed: 3"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("end: none"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("1 damaged line(s) skipped (line 8)"), std::string::npos) << err.str();

  // A bad line in the middle is skipped with its number; the records after it are read.
  const size_t cut = text.find('\n', text.find('\n') + 1);
  std::ofstream(dir / "bad_line.jsonl") << text.substr(0, cut + 1) << "{\"t\": 10\n"
                                        << text.substr(cut + 1);
  std::ostringstream out1, err1;
  EXPECT_EQ(record_info(dir / "bad_line.jsonl", out1, err1), 0);
  EXPECT_NE(err1.str().find("1 damaged line(s) skipped (line 3)"), std::string::npos)
      << err1.str();
  EXPECT_NE(out1.str().find("end: end"), std::string::npos) << out1.str();

  std::ostringstream out2, err2;
  std::ofstream(dir / "junk.jsonl") << "junk\n";
  EXPECT_EQ(record_info(dir / "junk.jsonl", out2, err2), 2);
  EXPECT_NE(err2.str().find("junk.jsonl"), std::string::npos);

  // Files whose bytes do not fit their names say so.
  struct Misnamed {
    const char* name;
    std::string bytes;
    const char* says;
  };
  const std::vector<Misnamed> misnamed = {
      {"empty.jsonl.xz", "", "an empty file"},
      {"empty.msgpack", "", "an empty file"},
      {"json.msgpack", text, "holds JSON text, not MessagePack"},
      {"plain.jsonl.xz", text, "is not xz-compressed"},
  };
  for (const Misnamed& m : misnamed) {
    SCOPED_TRACE(m.name);
    std::ofstream(dir / m.name, std::ios::binary) << m.bytes;
    std::ostringstream o, e;
    EXPECT_EQ(record_info(dir / m.name, o, e), 2);
    EXPECT_NE(e.str().find(m.says), std::string::npos) << e.str();
  }
}

TEST(RecordInfo, SummarisesARecording) {
  testing::TempDir dir;
  std::vector<Step> steps = kGolden;
  const std::string fn = make_recording(dir / "a.jsonl", steps);
  std::ostringstream out, err;
  EXPECT_EQ(record_info(fn, out, err), 0) << err.str();
  for (const char* line : {"version: 7.15", "span: 0:00:05.000", "records: 8",
                           "  IORSH_DO_002  2 changes", "values changed: 1", "dropped: 0",
                           "end: end", "  Bin1  Bin"})
    EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
}

std::string slurp(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RecordPlot, PageHoldsTheLibraryTheDataAndTheEvents) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"}, {"signals", Map{{"IORSH_DO_002", 0}}},
                {"wiring", Map{{"IORSH_DO_002", "Bin1.open"}}},
                {"values", Map{{"Bin1.amount", 0.0}}}});
    w.write(Map{{"t", 11.0}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_002", 1}}}});
    w.write(Map{{"t", 11.2}, {"kind", "event"}, {"event", "scenario"},
                {"line", "step 3: fault link_down for 2 s"}});
    w.write(Map{{"t", 11.3}, {"kind", "event"}, {"event", "force_set"},
                {"signal", "IORSH_DI_021"}, {"value", 0}});
    w.write(Map{{"t", 11.5}, {"kind", "event"}, {"event", "override_set"}, {"node", "Bin1"},
                {"key", "</script>"}, {"value", 1}});
    w.write(Map{{"t", 12.0}, {"kind", "values"}, {"values", Map{{"Bin1.amount", 42.5}}}});
  }
  PlotOptions o;
  o.names = {"IORSH_DO_002", "Bin1.amount"};
  o.output = dir / "plot.html";
  std::ostringstream out, err;
  ASSERT_EQ(record_plot(fn, o, out, err), 0) << err.str();
  const std::string page = slurp(o.output);
  EXPECT_NE(page.find("Dygraph"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);  // nothing fetched: opens offline
  EXPECT_NE(page.find("\"names\": [\"IORSH_DO_002\", \"Bin1.amount\"]"), std::string::npos);
  EXPECT_NE(page.find("\"steps\": [true, false]"), std::string::npos);
  EXPECT_NE(page.find("[0.0, 0, 0.0], [1.0, 1, null], [2.0, null, 42.5]"), std::string::npos);
  EXPECT_NE(page.find("override_set Bin1 &lt;/script&gt; 1"), std::string::npos);
  EXPECT_EQ(page.find("</script>\", \"value"), std::string::npos);
  EXPECT_NE(page.find("\"labels\": [\"IORSH_DO_002 (Bin1.open)\", \"Bin1.amount\"]"),
            std::string::npos);
  EXPECT_NE(page.find("\"groups\": [\"switch\", \"value\"]"), std::string::npos);
  EXPECT_NE(page.find("scenario step 3: fault link_down for 2 s"), std::string::npos);
  EXPECT_NE(page.find("force_set IORSH_DI_021 0"), std::string::npos);

  // A page that cannot be written whole leaves the old one as it was.
  const WriteCall real = set_write_call([](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;  // a full disk
    return -1;
  });
  std::ostringstream out2, err2;
  EXPECT_EQ(record_plot(fn, o, out2, err2), 2);
  set_write_call(real);
  EXPECT_EQ(slurp(o.output), page);
  EXPECT_NE(err2.str().find("plot.html"), std::string::npos) << err2.str();

  // In a headless browser the page draws its chart without a console error.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  const std::string cmd = "chromium --headless --disable-gpu --no-sandbox --user-data-dir=" +
                          (dir / "profile") + " --enable-logging=stderr --v=0 --dump-dom file://" +
                          o.output + " >" + (dir / "dom.html") + " 2>" + (dir / "console.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir / "console.txt");
  const std::string dom = slurp(dir / "dom.html");
  const std::string console = slurp(dir / "console.txt");
  EXPECT_NE(dom.find("dygraph-axis-label"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(console.find("CONSOLE"), std::string::npos) << console;
}

// Pulse counters count, they do not switch: a plot draws them in steps on the axis of raw
// counts, so that a count in the thousands does not squash the switches beside it.
TEST(RecordPlot, CountersGoWithTheCountsNotTheSwitches) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"},
                {"signals", Map{{"IORSH_DO_002", 0}, {"counter_0", 0}, {"IORSH_AI_00", 0}}},
                {"values", Map{{"Bin1.amount", 0.0}}}});
    w.write(Map{{"t", 11.0}, {"kind", "signals"},
                {"signals", Map{{"IORSH_DO_002", 1}, {"counter_0", 4000}}}});
  }
  PlotOptions o;
  o.names = {"IORSH_DO_002", "counter_0", "IORSH_AI_00", "Bin1.amount"};
  o.output = dir / "plot.html";
  std::ostringstream out, err;
  ASSERT_EQ(record_plot(fn, o, out, err), 0) << err.str();
  const std::string page = slurp(o.output);
  EXPECT_NE(page.find("\"steps\": [true, true, false, false]"), std::string::npos);
  EXPECT_NE(page.find("\"groups\": [\"switch\", \"counts\", \"counts\", \"value\"]"),
            std::string::npos);
}

// A UDP socket on a free loopback port, where drive's packets land; closed when it goes.
struct LoopbackSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  LoopbackSocket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  bool bound() const { return fd >= 0; }
  uint16_t port() const { return ntohs(addr.sin_port); }
};

// drive sends the recorded outputs the controller exchanges and passes over any other name,
// including ones that only look like outputs (a negative index once wrote outside the packet).
TEST(RecordDrive, SendsOnlyExchangedOutputs) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"}, {"signals", Map{{"IORSH_DO_003", 0}}}});
    w.write(Map{{"t", 10.02},
                {"kind", "signals"},
                {"signals", Map{{"IORSH_DO_003", 1}, {"IORSH_DO_-12", 1}, {"IORSH_AO_-1", 7},
                                {"IORSH_DO_128", 1}, {"IORSH_AO_64", 7}, {"IORSH_DO_0a1", 1},
                                {"IORSH_AO_05", 300}, {"IORSH_DI_001", 1}}}});
  }
  // A port nothing answers on: the packets go unanswered, which drive reports.
  const LoopbackSocket plant_socket;
  ASSERT_TRUE(plant_socket.bound());
  DriveOptions o;
  o.port = plant_socket.port();
  std::ostringstream out, err;
  EXPECT_EQ(record_drive(fn, o, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("drove 3 recorded output changes"), std::string::npos) << out.str();
}

// A plant started from a saved state starts its clock at the first packet it answers; drive
// --since counts the replay's times from that packet, not from its own start. The plant here
// answers nothing for its first half second (a simulator still reading its plant on a busy
// machine): the gate's recorded opening 0.3 s after T must still reach it 0.3 s after the first
// packet it answered, which carries the outputs as they stood at T.
TEST(RecordDrive, SinceCountsFromThePacketThePlantAnswersFirst) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"}, {"signals", Map{{"IORSH_DO_003", 0}}}});
    w.write(Map{{"t", 11.0}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_005", 1}}}});
    w.write(Map{{"t", 12.3}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_003", 1}}}});
    w.write(Map{{"t", 12.5}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_003", 0}}}});
  }
  const LoopbackSocket plant_socket;
  ASSERT_TRUE(plant_socket.bound());
  const int sock = plant_socket.fd;
  timeval tv{0, 100000};
  ASSERT_EQ(::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);

  using Clock = std::chrono::steady_clock;
  struct Arrival {
    Clock::time_point at;
    bool answered, held_open, gate_open;
  };
  std::vector<Arrival> arrivals;
  std::atomic<bool> done{false};
  std::thread plant([&] {
    const auto deaf_until = Clock::now() + std::chrono::milliseconds(500);
    std::array<uint8_t, 2048> buf;
    while (!done.load()) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(sock, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n != static_cast<ssize_t>(OutPacket2::kSize)) continue;
      const auto now = Clock::now();
      OutPacket2 in;
      in.from_buffer(std::span<const uint8_t>(buf.data(), OutPacket2::kSize));
      const bool answer = now >= deaf_until;
      arrivals.push_back({now, answer, digital_bit(in.digital, 5), digital_bit(in.digital, 3)});
      if (!answer) continue;
      InPacket2 reply;
      reply.fill_default();
      reply.fill_checksum();
      std::array<uint8_t, InPacket2::kSize> bytes;
      reply.to_buffer(bytes);
      ::sendto(sock, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  DriveOptions o;
  o.port = plant_socket.port();
  o.since = 2.0;
  std::ostringstream out, err;
  const int status = record_drive(fn, o, out, err);
  done = true;
  plant.join();
  ASSERT_EQ(status, 0) << err.str();

  auto first_answered = std::find_if(arrivals.begin(), arrivals.end(),
                                     [](const Arrival& a) { return a.answered; });
  auto gate = std::find_if(arrivals.begin(), arrivals.end(),
                           [](const Arrival& a) { return a.gate_open; });
  ASSERT_NE(first_answered, arrivals.end());
  ASSERT_NE(gate, arrivals.end());
  EXPECT_TRUE(arrivals.front().held_open) << "the outputs at T make the first packet";
  EXPECT_TRUE(gate > first_answered) << "the gate opened before the plant answered anything";
  const double after = std::chrono::duration<double>(gate->at - first_answered->at).count();
  EXPECT_GE(after, 0.25) << "the gate opened " << after << " s after the first answer";
}

// With --since, a plant that never answers is no continuation: drive says so and replays
// nothing.
TEST(RecordDrive, SinceStopsWhenNoPlantAnswers) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"}, {"signals", Map{{"IORSH_DO_003", 0}}}});
    w.write(Map{{"t", 12.0}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_003", 1}}}});
  }
  const LoopbackSocket plant_socket;
  ASSERT_TRUE(plant_socket.bound());
  DriveOptions o;
  o.port = plant_socket.port();
  o.since = 1.0;
  o.first_answer_wait = std::chrono::milliseconds(200);
  std::ostringstream out, err;
  EXPECT_EQ(record_drive(fn, o, out, err), 2);
  EXPECT_NE(err.str().find("no simulator answered at 127.0.0.1:"), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find("drove"), std::string::npos) << out.str();
}

// A --since that lies outside the recording is refused at once: no packet goes to the plant,
// and drive does not wait for an answer (the wait here would outlast any test run).
TEST(RecordDrive, SinceOutsideTheRecordingIsRefusedAtOnce) {
  testing::TempDir dir;
  const std::string fn = dir / "a.jsonl";
  {
    RecordWriter w(fn);
    w.write(Map{{"t", 10.0}, {"kind", "start"}, {"signals", Map{{"IORSH_DO_003", 0}}}});
    w.write(Map{{"t", 12.0}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_003", 1}}}});
  }
  const LoopbackSocket plant_socket;
  ASSERT_TRUE(plant_socket.bound());
  for (double since : {std::nan(""), -1.0, 2.5, 1e9}) {
    SCOPED_TRACE(since);
    DriveOptions o;
    o.port = plant_socket.port();
    o.since = since;
    o.first_answer_wait = std::chrono::hours(1);
    std::ostringstream out, err;
    EXPECT_EQ(record_drive(fn, o, out, err), 2);
    EXPECT_NE(err.str().find("lies outside " + fn), std::string::npos) << err.str();
    char packet[2048];
    EXPECT_LT(::recv(plant_socket.fd, packet, sizeof packet, MSG_DONTWAIT), 0)
        << "a packet reached the plant";
  }
}

}  // namespace
}  // namespace zeb::record_tools_test
