// plant-record's commands on small hand-made recordings: diff on a table of cases, show as a
// table and as CSV, plot by content (and in a headless browser when one is installed), and
// damaged files and unknown names.
#include "zeblib/record_tools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "temp_dir.h"
#include "zeblib/jsons.h"
#include "zeblib/record_writer.h"

namespace zeb::record_tools_test {
namespace {

// A recording that starts at POSIX 1000 with a gate switch, an analog reading and a weight,
// then holds the given changes: {seconds after start, name, value}.
struct Step {
  double t;
  const char* name;
  Value v;
};

// Each step time is added to the POSIX 1000 start, so tests can state times relative to the start
// record. Tests pass names ending in .jsonl, .jsonl.xz, .msgpack and .msgpack.xz, so the same
// steps are read back through several encodings.
std::string make_recording(const std::string& fn, const std::vector<Step>& steps,
                           bool with_weight = true) {
  RecordWriter w(fn);
  Map signals{{"IORSH_DI_001", 0}, {"IORSH_AI_00", 0}, {"IORSH_DO_002", 0}};
  Map values;
  if (with_weight) values.set("Bin1.amount", 0.0);
  w.write(Map{{"t", 1000.0}, {"kind", "start"}, {"version", "7.15"},
              {"nodes", Map{{"Bin1", "Bin"}}}, {"signals", signals}, {"values", values}});
  for (const Step& s : steps) {
    // A dot in the name marks a node value; a name without one is a signal. The same test picks
    // both the record's kind and the key its map is stored under, so the two agree.
    const bool is_value = std::string(s.name).find('.') != std::string::npos;
    // Without the weight, its later changes must go as well as its starting value, or the name
    // would still appear in the recording.
    if (is_value && !with_weight) continue;
    w.write(Map{{"t", 1000.0 + s.t},
                {"kind", is_value ? "values" : "signals"},
                {is_value ? "values" : "signals", Map{{s.name, s.v}}}});
  }
  // The end record falls on a whole second after the last step: 3.3 gives floor 3, plus 2, so
  // 1005. The empty check keeps back() from being called on an empty vector.
  w.write(Map{{"t", 1000.0 + std::floor(steps.empty() ? 0 : steps.back().t) + 2},
              {"kind", "end"}, {"reason", "end"}, {"records", 0}, {"dropped", 0}});
  // Callers open the file as soon as they have its name, so it is closed first.
  w.close();
  return fn;
}

// Tests change entries by position: 1 is the gate switch, 2 the analog reading and 3 the weight.
// Reordering them would silently change what those cases check. Times must ascend, because the end
// record is placed after the last entry.
const std::vector<Step> kGolden = {
    {1.0, "IORSH_DO_002", 1}, {1.2, "IORSH_DI_001", 1},  {2.0, "IORSH_AI_00", 4000},
    {2.5, "Bin1.amount", 100.0}, {3.0, "IORSH_DO_002", 0}, {3.3, "IORSH_DI_001", 0},
};

struct DiffCase {
  const char* label;
  std::vector<Step> other;
  bool with_weight;
  // 0 means the recordings match and 1 that they differ; 2 is kept for input that cannot be
  // compared.
  int status;
  const char* shows;  // a line the output must hold ("" for none)
};

TEST(RecordDiff, TableOfCases) {
  // Only the steps move; the start record stays at 1000, so the shift shows up as a real delay
  // from the start.
  auto shifted = [](double by) {
    std::vector<Step> s = kGolden;
    for (Step& x : s) x.t += by;
    return s;
  };
  // The time is left alone, so any difference reported comes from the value.
  auto with = [](size_t i, Value v) {
    std::vector<Step> s = kGolden;
    s[i].v = std::move(v);
    return s;
  };
  std::vector<Step> extra = kGolden;
  extra.push_back({5.0, "IORSH_DO_002", 1});
  std::vector<Step> ramp = kGolden;  // small steps within 1 % of the weight's full scale
  // Inserted before the 2.5 s weight entry to keep the times ascending. The weight then goes 0,
  // 99.5, 100, and the extra change must not count as unmatched.
  ramp.insert(ramp.begin() + 3, {2.4, "Bin1.amount", 99.5});

  // The analog pair brackets the tolerance: 60 off passes and 100 off fails. One percent of the
  // recorded 4000 would be only 40, so the scale is larger than the reading itself. The gate
  // switch gets no such margin.
  const std::vector<DiffCase> cases = {
      {"equal", kGolden, true, 0, "recordings match"},
      {"shifted within tolerance", shifted(0.4), true, 0, "recordings match"},
      {"shifted beyond tolerance", shifted(0.8), true, 1, "s apart)"},
      {"digital value off", with(1, Value(2)), true, 1, "IORSH_DI_001: 1 difference"},
      {"analog within 1 % of full scale", with(2, Value(4060)), true, 0, "recordings match"},
      {"analog beyond 1 % of full scale", with(2, Value(4100)), true, 1, "(value off)"},
      {"weight within 1 %", with(3, Value(100.8)), true, 0, "recordings match"},
      {"weight off", with(3, Value(110.0)), true, 1, "Bin1.amount: 1 difference"},
      {"ramp within the dead band", ramp, true, 0, "recordings match"},
      {"a name missing", kGolden, false, 1, "Bin1.amount: only in A"},
      {"an extra change", extra, true, 1, "no such change in A"},
  };
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string b = make_recording(dir / "b.jsonl.xz", c.other, c.with_weight);
    // New streams for each case, so the text looked for cannot come from an earlier one.
    std::ostringstream out, err;
    EXPECT_EQ(record_diff(a, b, DiffOptions{}, out, err), c.status) << out.str() << err.str();
    EXPECT_NE(out.str().find(c.shows), std::string::npos) << out.str();
  }
}

TEST(RecordDiff, ToleranceByNameAndNamesToCompare) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::vector<Step> off = kGolden;
  off[2].v = Value(4500);
  const std::string b = make_recording(dir / "b.msgpack", off);
  std::ostringstream out, err;
  DiffOptions loose;
  // The readings are 4000 and 4500, so a tolerance of 600 covers the gap of 500.
  loose.tolerances["IORSH_AI_00"] = 600;
  EXPECT_EQ(record_diff(a, b, loose, out, err), 0) << out.str();
  DiffOptions gates;
  // The analog reading is still 500 off under the default tolerance, but is left out of the
  // comparison.
  gates.names = {"IORSH_DO_002", "IORSH_DI_001"};
  EXPECT_EQ(record_diff(a, b, gates, out, err), 0) << out.str();
}

// Runs whose controller started later after the simulator compare on their first command.
TEST(RecordDiff, AlignedOnTheFirstChangeOfAName) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  std::vector<Step> late = kGolden;
  for (Step& x : late) x.t += 2.0;
  const std::string b = make_recording(dir / "b.jsonl", late);
  std::ostringstream out, err;
  DiffOptions o;
  EXPECT_EQ(record_diff(a, b, o, out, err), 1);
  // The first change of this name is at 1.0 s in one file and 3.0 s in the other; lining those up
  // cancels the 2 s delay.
  o.align = "IORSH_DO_002";
  EXPECT_EQ(record_diff(a, b, o, out, err), 0) << out.str();
  o.align = "IORSH_DO_003";
  EXPECT_EQ(record_diff(a, b, o, out, err), 2);
  EXPECT_NE(err.str().find("IORSH_DO_003 is not in"), std::string::npos) << err.str();
}

TEST(RecordDiff, UnreadableFileIsStatus2) {
  testing::TempDir dir;
  const std::string a = make_recording(dir / "a.jsonl", kGolden);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "bad.jsonl.xz") << "not xz at all";
  std::ostringstream out, err;
  EXPECT_EQ(record_diff(a, dir / "bad.jsonl.xz", DiffOptions{}, out, err), 2);
  EXPECT_NE(err.str().find("bad.jsonl.xz"), std::string::npos) << err.str();
  EXPECT_EQ(record_diff(a, dir / "missing.jsonl", DiffOptions{}, out, err), 2);
}

TEST(RecordShow, TableAndCsvWithTimeBounds) {
  testing::TempDir dir;
  const std::string fn = make_recording(dir / "a.msgpack.xz", kGolden);
  std::ostringstream out, err;
  ShowOptions csv;
  csv.csv = true;
  csv.names = {"IORSH_DO_002", "Bin1.amount"};
  EXPECT_EQ(record_show(fn, csv, out, err), 0) << err.str();
  // A row appears only when a chosen column changes, after one row of starting values; the other
  // column repeats its last value. The changes at 1.2, 2.0 and 3.3 s belong to other names and add
  // no row.
  EXPECT_EQ(out.str(),
            "t,IORSH_DO_002,Bin1.amount\n"
            "0.000,0,0.0\n"
            "1.000,1,0.0\n"
            "2.500,1,100.0\n"
            "3.000,0,100.0\n");

  std::ostringstream table;
  ShowOptions bounded;
  // The change at 1.0 s is dropped, while the one exactly at the upper bound of 3.0 s is kept.
  // Starting values are not listed.
  bounded.since = 1.1;
  bounded.till = 3.0;
  EXPECT_EQ(record_show(fn, bounded, table, err), 0);
  EXPECT_EQ(table.str(),
            "t\tname\tvalue\n"
            "1.200\tIORSH_DI_001\t1\n"
            "2.000\tIORSH_AI_00\t4000\n"
            "2.500\tBin1.amount\t100.0\n"
            "3.000\tIORSH_DO_002\t0\n");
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
  // This counts names, not changes: five signal changes survive, spread over three signals.
  EXPECT_NE(out.str().find("signals changed: 3"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("end: none"), std::string::npos) << out.str();
  EXPECT_NE(err.str().find("stopped:"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("cut.jsonl:8:"), std::string::npos) << err.str();

  std::ostringstream out2, err2;
  std::ofstream(dir / "junk.jsonl") << "junk\n";
  EXPECT_EQ(record_info(dir / "junk.jsonl", out2, err2), 2);
  EXPECT_NE(err2.str().find("junk.jsonl"), std::string::npos);
}

TEST(RecordInfo, SummarisesARecording) {
  testing::TempDir dir;
  std::vector<Step> steps = kGolden;
  const std::string fn = make_recording(dir / "a.jsonl", steps);
  std::ostringstream out, err;
  EXPECT_EQ(record_info(fn, out, err), 0) << err.str();
  // The eight records are the start, six steps and the end, although the end record itself says 0.
  // The span runs from 1000 to 1005.
  for (const char* line : {"version: 7.15", "span: 0:00:05.000", "records: 8",
                           "  IORSH_DO_002  2 changes", "values changed: 1", "dropped: 0",
                           "end: end", "  Bin1  Bin"})
    EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
}

std::string slurp(const std::string& fn) {
  // A file that cannot be opened yields an empty string, so failure messages can use this freely.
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
                {"values", Map{{"Bin1.amount", 0.0}}}});
    w.write(Map{{"t", 11.0}, {"kind", "signals"}, {"signals", Map{{"IORSH_DO_002", 1}}}});
    // Placed inside an inline script, this key would close the script element early unless the
    // page escapes it.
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
  // The signal is drawn as steps, the weight as a sloping line.
  EXPECT_NE(page.find("\"steps\": [true, false]"), std::string::npos);
  // Times count from the start record at 10.0. Unlike the CSV, a series with no change at that
  // time gets null, and the event at 1.5 s adds no row.
  EXPECT_NE(page.find("[0.0, 0, 0.0], [1.0, 1, null], [2.0, null, 42.5]"), std::string::npos);
  EXPECT_NE(page.find("override_set Bin1 &lt;/script&gt; 1"), std::string::npos);
  EXPECT_EQ(page.find("</script>\", \"value"), std::string::npos);

  // In a headless browser the page draws its chart without a console error.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  // The page's DOM goes to standard output and the browser's log to standard error, so each can be
  // checked on its own.
  const std::string cmd = "chromium --headless --disable-gpu --no-sandbox --user-data-dir=" +
                          (dir / "profile") + " --enable-logging=stderr --v=0 --dump-dom file://" +
                          o.output + " >" + (dir / "dom.html") + " 2>" + (dir / "console.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(dir / "console.txt");
  const std::string dom = slurp(dir / "dom.html");
  const std::string console = slurp(dir / "console.txt");
  EXPECT_NE(dom.find("dygraph-axis-label"), std::string::npos) << dom.substr(0, 2000);
  // Any console message fails the test, not just an error.
  EXPECT_EQ(console.find("CONSOLE"), std::string::npos) << console;
}

}  // namespace
}  // namespace zeb::record_tools_test
