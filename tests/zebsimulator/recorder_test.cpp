// The recorder as the cycle drives it: what each record kind holds, every file format, a clean
// end, a process killed mid-recording, and a full queue that drops instead of blocking.
#include "zebsimulator/recording/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../zeblib/temp_dir.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_state.h"
#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_writer.h"
#include "zebsimulator/core/node_map.h"

namespace zeb::recorder_test {
namespace {

// Drives a switch that flips every pass and an analog input that counts passes; shows a
// level, a flag and text (which is not recorded) to the monitor.
class Pulser : public Node {
 public:
  explicit Pulser(std::string name) : Node(std::move(name)) {
    d.set("level", 0.0);
    d.set("on", false);
    d.set("sig_out", "IORSH_DI_001");
    _overrides.set("level", Value());
  }
  std::string_view type_name() const override { return "Pulser"; }
  Map get_info() const override { return {{"d", Value(d)}, {"amount", d.at("level")}}; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override {
    ++passes;
    d.set("level", passes * 0.5);
    d.set("on", passes >= 3);
    return {{"IORSH_DI_001", passes % 2}, {"IORSH_AI_00", passes}};
  }
  int64_t passes = 0;
};

struct Rig {
  Rig() { objs.put(std::make_unique<Pulser>("P1")); }
  // One pass at t += 0.01 with the merged outputs written, then the recorder.
  void pass(Recorder& rec) {
    t += 0.01;
    SignalList out = objs.at("P1").tick(objs, t, 0.01, mem);
    mem.write_batch(out);
    rec.after_pass(objs, mem, t, 0.01);
  }
  NodeMap objs;
  SignalMemory mem;
  double t = 1000.0;
};

List read_all(const std::string& fn) {
  List out;
  RecordingReader reader(fn);
  while (auto r = reader.next()) out.push_back(*r);
  EXPECT_EQ(reader.stop_reason(), "") << fn;
  return out;
}

std::string kind(const Value& r) { return r.as_map().at("kind").as_str(); }

class RecorderFormats : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderFormats, RecordsStartChangesSamplesOverridesAndEnd) {
  testing::TempDir dir;
  const std::string fn = dir / (std::string("run") + GetParam());
  Rig rig;
  {
    RecorderOptions options;
    options.record_every = 0.05;
    Recorder rec(fn, options);
    for (int i = 0; i < 4; ++i) rig.pass(rec);
    rig.mem.set("IORSH_DO_007", 1);  // the controller switches an output between passes
    rig.objs.at("P1").set_override("level", 2.5);
    for (int i = 0; i < 8; ++i) rig.pass(rec);
    rig.objs.at("P1").set_override("level", Value());
    for (int i = 0; i < 6; ++i) rig.pass(rec);
    rec.add_event("fault", {{"step", 3}, {"what", "silent link"}});
    rec.finish();
    EXPECT_EQ(rec.dropped(), 0);
  }
  List records = read_all(fn);
  ASSERT_GE(records.size(), 4u);

  const Map& start = records.front().as_map();
  EXPECT_EQ(kind(records.front()), "start");
  EXPECT_EQ(start.at("version"), Value("7.15"));
  EXPECT_EQ(start.at("nodes").as_map().at("P1"), Value("Pulser"));
  EXPECT_EQ(start.at("signals").as_map().at("IORSH_DI_001"), Value(1));
  EXPECT_EQ(start.at("signals").as_map().size(), 4000u);
  EXPECT_EQ(start.at("values").as_map().at("P1.level"), Value(0.5));
  EXPECT_FALSE(start.at("values").as_map().contains("P1.sig_out"));
  EXPECT_EQ(kind(records.back()), "end");
  EXPECT_EQ(records.back().as_map().at("dropped"), Value(0));

  // Signals: every pass flips DI_001 and counts AI_00, exact to the pass; DO_007 once.
  int signal_records = 0, do7 = 0;
  double last_t = 0;
  std::vector<std::string> events;
  std::vector<Value> levels, reals;
  for (const Value& r : records) {
    const Map& m = r.as_map();
    EXPECT_GE(m.at("t").as_real(), last_t);
    last_t = m.at("t").as_real();
    if (kind(r) == "signals") {
      ++signal_records;
      const Map& s = m.at("signals").as_map();
      EXPECT_EQ(s.at("IORSH_AI_00"), Value(signal_records + 1));
      EXPECT_EQ(s.at("IORSH_DI_001"), Value((signal_records + 1) % 2));
      if (s.contains("IORSH_DO_007")) ++do7;
    } else if (kind(r) == "values") {
      const Map& v = m.at("values").as_map();
      if (const Value* level = v.find("P1.level")) levels.push_back(*level);
      if (const Value* real = v.find("P1.level.real")) reals.push_back(*real);
    } else if (kind(r) == "event") {
      std::string e = m.at("event").as_str();
      if (const Value* step = m.find("step")) e += " step " + step->str();
      if (const Value* v = m.find("value")) e += " " + v->repr();
      events.push_back(e);
    }
  }
  EXPECT_EQ(signal_records, 17);
  EXPECT_EQ(do7, 1);
  // Sampled every 0.05 s of run time: not every pass.
  EXPECT_GE(levels.size(), 2u);
  EXPECT_LT(levels.size(), 9u);
  // As the monitor shows it: the override while it holds, the node's own value beside it,
  // gone (null) once the override is cleared.
  EXPECT_NE(std::find(levels.begin(), levels.end(), Value(2.5)), levels.end());
  ASSERT_GE(reals.size(), 2u);
  EXPECT_TRUE(reals.front().is_number());
  EXPECT_TRUE(reals.back().is_null());
  EXPECT_EQ(events, (std::vector<std::string>{"override_set 2.5", "override_cleared None",
                                              "fault step 3"}));
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, RecorderFormats,
                         ::testing::Values(".jsonl", ".jsonl.xz", ".msgpack", ".msgpack.xz"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) if (c == '.') c = '_';
                           return n.substr(1);
                         });

// The link's own statistics become events and the pulse counters signals.
TEST(Recorder, LinkEventsAndCountersFromTheLinkStatistics) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  Rig rig;
  LinkFigures link;
  link.seconds_since_packet = 0.0;
  {
    Recorder rec(fn);
    rec.set_link_stats([&link] { return link; });
    rig.pass(rec);
    link.counters = {1, 0};
    rig.pass(rec);
    link.seconds_since_packet = 1.5;
    rig.pass(rec);
    rig.pass(rec);
    link.seconds_since_packet = 0.01;
    link.sequence_errors = 2;
    rig.pass(rec);
  }
  std::vector<std::string> seen;
  for (const Value& r : read_all(fn)) {
    const Map& m = r.as_map();
    if (kind(r) == "event") {
      std::string e = m.at("event").as_str();
      if (const Value* n = m.find("count")) e += " " + n->str();
      seen.push_back(e);
    } else if (kind(r) == "signals" && m.at("signals").as_map().contains("counter_0")) {
      seen.push_back("counter_0 " + m.at("signals").as_map().at("counter_0").str());
    } else if (kind(r) == "start") {
      EXPECT_EQ(m.at("signals").as_map().at("counter_1"), Value(0));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"counter_0 1", "link_down", "sequence_errors 2",
                                            "link_up"}));
}

TEST(Recorder, AFileThatCannotBeWrittenFailsAtOnce) {
  EXPECT_THROW(Recorder("/nonexistent-dir/run.jsonl"), FileError);
  testing::TempDir dir;
  EXPECT_THROW(Recorder(dir / "run.txt"), ValueError);
}

std::string file_text(const std::string& fn) {
  std::ifstream in(fn, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing recording is replaced only by a complete new one: a start that fails leaves it,
// and a second run given the same file is refused while the first writes.
TEST(Recorder, AnExistingRecordingSurvivesAFailedStartAndASecondRun) {
  testing::TempDir dir;
  const std::string fn = dir / "golden.jsonl";
  std::ofstream(fn) << "{\"t\": 1, \"kind\": \"start\"}\n";
  const std::string golden = file_text(fn);
  {
    Recorder failed_start(fn);  // start-up stops before the first pass
  }
  EXPECT_EQ(file_text(fn), golden);
  EXPECT_FALSE(std::filesystem::exists(fn + ".part"));

  Rig rig;
  Recorder first(fn);
  rig.pass(first);
  try {
    Recorder second(fn);
    ADD_FAILURE() << "a second run could record to the file the first is writing";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("another run is recording to " + fn), std::string::npos)
        << e.what();
  }
  rig.pass(first);
  EXPECT_EQ(file_text(fn), golden);
  first.finish();
  EXPECT_FALSE(std::filesystem::exists(fn + ".part"));
  List records = read_all(fn);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(kind(records.front()), "start");
  EXPECT_EQ(kind(records.back()), "end");
}

// Events added before the first pass (a scenario's first console line) follow the start record.
TEST(Recorder, TheStartRecordComesFirstWhoeverQueuesEvents) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  Rig rig;
  {
    Recorder rec(fn);
    rec.add_event("scenario", {{"line", "scenario starts"}});
    rig.pass(rec);
    rec.finish();
  }
  List records = read_all(fn);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(kind(records[0]), "start");
  EXPECT_EQ(records[1].as_map().at("event"), Value("scenario"));
  EXPECT_GE(records[1].as_map().at("t").as_real(), records[0].as_map().at("t").as_real());
}

// A force that stands at the first pass and is lifted before the second (a scenario's short
// force on a machine that stalled at the start) is recorded as set and cleared.
TEST(Recorder, AForceStandingAtTheStartIsAnEvent) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  Rig rig;
  {
    Recorder rec(fn);
    rig.mem.force("IORSH_DI_021", 1);
    rig.pass(rec);
    rig.mem.unforce("IORSH_DI_021");
    rig.pass(rec);
    rec.finish();
  }
  std::vector<std::string> events;
  for (const Value& r : read_all(fn))
    if (kind(r) == "event") events.push_back(r.as_map().at("event").as_str());
  EXPECT_EQ(events, (std::vector<std::string>{"force_set", "force_cleared"}));
}

// Every event the recorder writes reads back through plant-record with its fields: the plot
// labels each with what it did (a scenario line among them, once lost to a field name the
// plot did not read) and the diff names the actions as likely causes.
TEST(Recorder, ItsEventsReadBackInThePlotAndTheDiff) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  const std::string plain = dir / "plain.jsonl";
  for (const std::string& path : {fn, plain}) {
    Rig rig;
    Recorder rec(path);
    for (int i = 0; i < 3; ++i) rig.pass(rec);
    rig.mem.set("IORSH_DO_007", 1);
    rig.pass(rec);
    if (path == fn) {
      rec.add_event(record::kScenario, {{record::kLine, "12.0 s  line 4: fault silent link"}});
      rig.mem.force("IORSH_DI_021", 1);
      rig.objs.at("P1").set_override("level", 2.5);
      rig.pass(rec);
      rig.mem.unforce("IORSH_DI_021");
      rig.pass(rec);
    } else {
      rig.pass(rec);
      rig.pass(rec);
    }
    for (int i = 0; i < 3; ++i) rig.pass(rec);
    rec.finish();
  }

  PlotOptions o;
  o.names = {"IORSH_DI_001"};
  o.output = dir / "plot.html";
  std::ostringstream out, err;
  ASSERT_EQ(record_plot(fn, o, out, err), 0) << err.str();
  std::ifstream in(o.output);
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* label : {"scenario 12.0 s  line 4: fault silent link",
                            "force_set IORSH_DI_021 1", "force_cleared IORSH_DI_021",
                            "override_set P1 level 2.5"})
    EXPECT_NE(page.find(label), std::string::npos) << label;

  std::ostringstream dout, derr;
  DiffOptions d;
  d.compare_all = true;
  EXPECT_EQ(record_diff(plain, fn, d, dout, derr), 1) << dout.str() << derr.str();
  for (const char* cause : {"event scenario \"12.0 s  line 4: fault silent link\": only in B",
                            "event force_set IORSH_DI_021 = 1: only in B",
                            "event override_set P1.level = 2.5: only in B"})
    EXPECT_NE(dout.str().find(cause), std::string::npos) << cause << "\n" << dout.str();
}

// A full disk, made by a file size limit in a child process: the passes go on, the file is cut
// back to its last whole part, and a plain file goes on when space returns, with a gap event
// marking the hole. An xz file keeps what it had (its stream is never finished over lost
// bytes) and the run says it failed.
class RecorderFullDisk : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderFullDisk, CutsBackToTheLastWholePartAndGoesOnWhenItCan) {
  testing::TempDir dir;
  const std::string fn = dir / (std::string("run") + GetParam());
  const bool xz = std::string(GetParam()).size() > 6;
  std::ofstream(fn) << "golden\n";  // a complete recording from before
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    Rig rig;
    RecorderOptions options;
    options.retry_every = 0.05;
    options.flush_every = 0.05;
    Recorder rec(fn, options);
    auto run = [&](int passes) {
      for (int i = 0; i < passes; ++i) {
        rig.pass(rec);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    };
    run(200);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit full = old;
    full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(rec.part_path()) + 1500);
    ::setrlimit(RLIMIT_FSIZE, &full);
    run(600);
    ::setrlimit(RLIMIT_FSIZE, &old);
    run(600);
    try {
      rec.finish();
    } catch (const FileError&) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (xz) {
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(std::filesystem::file_size(fn), 7u);
    RecordingReader reader(fn + ".part");
    int64_t n = 0;
    while (reader.next()) ++n;
    EXPECT_GT(n, 100);
    EXPECT_EQ(reader.damaged(), 0);
    EXPECT_NE(reader.stop_reason().find("cut short"), std::string::npos) << reader.stop_reason();
    return;
  }
  // The run's exit status is its own; the golden file stays, the gapped run lies beside it.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream golden(fn);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(golden), {}), "golden\n");
  const std::string kept = incomplete_path(fn);
  EXPECT_EQ(kept, dir / "run.incomplete.jsonl");
  List records = read_all(kept);  // whole: no damaged line anywhere
  size_t gap = 0;
  for (size_t i = 0; i < records.size(); ++i)
    if (kind(records[i]) == "event" && records[i].as_map().at("event") == Value("gap")) gap = i;
  ASSERT_GT(gap, 0u);
  EXPECT_GT(records[gap].as_map().at("lost").as_int(), 0);
  EXPECT_GT(records.size() - gap, 100u);  // the passes after the disk had room again
  EXPECT_EQ(kind(records.back()), "end");
}

INSTANTIATE_TEST_SUITE_P(Formats, RecorderFullDisk, ::testing::Values(".jsonl", ".jsonl.xz"),
                         [](const auto& info) {
                           return std::string(info.param).size() > 6 ? "jsonl_xz" : "jsonl";
                         });

// A full queue drops records and counts them; the passes go on without waiting.
TEST(Recorder, AFullQueueDropsCountsAndWritesTheLoss) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  Rig rig;
  int64_t dropped = 0, written = 0;
  {
    RecorderOptions options;
    // Small enough that passes run back to back overflow it, large enough for the few records
    // of one sampling pass (changes, values, the whole state) once the writer keeps up.
    options.queue_capacity = 8;
    Recorder rec(fn, options);
    for (int i = 0; i < 2000; ++i) rig.pass(rec);
    // Once the writer keeps up again, a whole state gets through: passes at a pace the writer
    // follows even on a loaded machine, and a dropped whole state is tried again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 200; ++i) {
      rig.pass(rec);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rec.finish();
    dropped = rec.dropped();
    written = rec.written();
  }
  EXPECT_GT(dropped, 0);
  List records = read_all(fn);
  EXPECT_EQ(static_cast<int64_t>(records.size()), written);
  int64_t reported = 0, data = 0;
  for (const Value& r : records) {
    const Map& m = r.as_map();
    if (kind(r) == "event" && m.at("event") == Value("dropped"))
      reported = m.at("total").as_int();
    if (kind(r) == "signals" || kind(r) == "values" || kind(r) == "start") ++data;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(records.back().as_map().at("dropped").as_int(), dropped);
  // A whole state follows the drops, naming the time from which records may be missing.
  int64_t wholes_after_drops = 0;
  for (const Value& r : records) {
    if (kind(r) != "whole_state" || !r.as_map().contains("since")) continue;
    ++wholes_after_drops;
    EXPECT_LE(r.as_map().at("since").as_real(), r.as_map().at("t").as_real());
  }
  EXPECT_GT(wholes_after_drops, 0);
  // Every record made was either written or counted as dropped (at least one per pass).
  EXPECT_GE(data + dropped, 2000);
}

// A whole plant state every so often, after the changes of its sample: each one agrees with
// the state the chain of changes has built up to it, so rebuilding never needs the chain from
// the start, and a reader that knows no whole states still follows the chain.
TEST(Recorder, WholeStatesAgreeWithTheChainOfChanges) {
  testing::TempDir dir;
  const std::string fn = dir / "run.jsonl";
  Rig rig;
  {
    RecorderOptions options;
    options.whole_state_every = 1.0;
    Recorder rec(fn, options);
    for (int i = 0; i < 500; ++i) rig.pass(rec);
    rec.finish();
  }
  List records = read_all(fn);
  Value chain = records.front().as_map().at("state");
  int wholes = 0;
  for (const Value& r : records) {
    const Map& m = r.as_map();
    if (kind(r) == "state") apply_plant_state_changes(chain, m.at("state").as_map());
    if (kind(r) != "whole_state") continue;
    ++wholes;
    Value whole = m.at("state");
    EXPECT_EQ(whole.as_map().at("nodes"), chain.as_map().at("nodes")) << m.at("t").repr();
    EXPECT_FALSE(m.contains("since"));  // nothing was lost
  }
  EXPECT_GE(wholes, 4);  // 5 s of passes
}

// Events come from other threads (a scenario's forces, an operator) while passes run and the
// writer writes; every one of them arrives.
TEST(RecorderConcurrency, EventsFromOtherThreadsWhilePassesRun) {
  testing::TempDir dir;
  const std::string fn = dir / "run.msgpack.xz";
  Rig rig;
  {
    RecorderOptions options;
    options.queue_capacity = 100000;
    Recorder rec(fn, options);
    rig.pass(rec);
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k)
      threads.emplace_back([&rec, k] {
        for (int i = 0; i < 200; ++i) rec.add_event("force", {{"step", k * 1000 + i}});
      });
    for (int i = 0; i < 300; ++i) rig.pass(rec);
    for (auto& th : threads) th.join();
    rec.finish();
    EXPECT_EQ(rec.dropped(), 0);
  }
  int forces = 0;
  for (const Value& r : read_all(fn))
    if (kind(r) == "event" && r.as_map().at("event") == Value("force")) ++forces;
  EXPECT_EQ(forces, 600);
}

// A process killed without warning leaves a file that reads up to its last flush.
class RecorderKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(RecorderKilled, LeavesAReadableRecordingUpToTheLastFlush) {
  testing::TempDir dir;
  const std::string fn = dir / (std::string("run") + GetParam());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Rig rig;
    RecorderOptions options;
    options.flush_every = 0.2;
    Recorder rec(fn, options);
    for (;;) {
      rig.pass(rec);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Wait until a flushed part holds a good number of passes (no fixed time). The run's data
  // is in the part file, which the readers take as it is.
  const std::string part = fn + ".part";
  int64_t seen = 0;
  for (int i = 0; i < 600 && seen < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    RecordingReader reader(part);
    seen = 0;
    while (reader.next()) ++seen;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_GE(seen, 200);

  RecordingReader reader(part);
  std::vector<std::string> kinds;
  while (auto r = reader.next()) kinds.push_back(kind(*r));
  ASSERT_GE(static_cast<int64_t>(kinds.size()), seen);
  EXPECT_EQ(kinds.front(), "start");
  EXPECT_NE(kinds.back(), "end");

  // The next run to that file keeps the killed run's records under a name of their own.
  const std::string ending = GetParam();
  {
    Recorder next(fn);
  }
  RecordingReader kept(dir / ("run.killed-1" + ending));
  int64_t kept_records = 0;
  while (kept.next()) ++kept_records;
  EXPECT_EQ(kept_records, static_cast<int64_t>(kinds.size()));
  EXPECT_FALSE(std::filesystem::exists(part));
}

INSTANTIATE_TEST_SUITE_P(Formats, RecorderKilled, ::testing::Values(".jsonl", ".jsonl.xz"),
                         [](const auto& info) {
                           return std::string(info.param).size() > 6 ? "jsonl_xz" : "jsonl";
                         });

}  // namespace
}  // namespace zeb::recorder_test
