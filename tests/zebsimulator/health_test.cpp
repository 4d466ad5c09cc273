/*
 * Checks the figures a running simulator reports about itself and the two web answers made from
 * them, healthz as JSON and metrics as text. CycleStats is fed by after_pass and ThreadStates by
 * running and failed; a HealthSources gathers pointers and callables to these, and both answers
 * read it when asked. Each test fills in just the sources it needs. The order matters: until
 * after_pass has run once, healthz answers 503 as starting. Clock and uptime are passed in as
 * functions, so the tests set time by hand and get exact figures.
 */
#include "zebsimulator/monitor/health.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "zeblib/link/antirouter.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/simulator_node.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb {
namespace {

using Json = nlohmann::ordered_json;

// The sample lines of an exposition text: name with labels -> value.
std::map<std::string, double> samples(const std::string& text) {
  // Keyed by name and labels together, so each bucket or thread has its own entry. If a sample
  // were repeated, the later value would replace the earlier.
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space; everything before it, braces included, is the key.
    // std::stod also reads the Inf and NaN that the format permits.
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Every metric has its HELP and TYPE lines before its samples, and every sample line reads
// "name{labels} value".
void expect_well_formed(const std::string& text) {
  // Accepts no label or exactly one of le, thread and index. A metric with a new label, or with
  // two labels, needs this pattern extended.
  const std::regex sample(
      R"re([a-z_]+(\{(le="([0-9.e+-]+|\+Inf)"|thread="[a-z]+"|index="[0-9]+")\})?)re"
      R"re( (-?[0-9.e+-]+|NaN|[+-]Inf))re");
  std::istringstream in(text);
  std::string line, typed;
  while (std::getline(in, line)) {
    std::smatch m;
    // A TYPE line with some other kind matches neither branch for comments, so it is tested as a
    // sample and fails.
    if (std::regex_match(line, m, std::regex("# TYPE ([a-z_]+) (counter|gauge|histogram)"))) {
      typed = m[1];
    } else if (line.rfind("# HELP ", 0) != 0) {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      // Only the start of the name is compared, because a histogram's samples add _bucket, _sum or
      // _count to the name in its TYPE line.
      EXPECT_EQ(line.rfind(typed, 0), 0U) << line << " follows the TYPE of " << typed;
    }
  }
}

// Each pass starts at 0 on the fake clock and ends at the value of now, so its duration is exactly
// the listed number. A pass overruns when it takes longer than its dt of 0.01; the one that takes
// exactly 0.01 does not count.
TEST(CycleStats, HistogramOverrunsAndPasses) {
  double now = 0;
  CycleStats stats([&now] { return now; });
  NodeMap objs;
  SignalMemory mem;
  // Pass durations in seconds: on a bound counts in that bucket.
  for (double took : {0.0002, 0.001, 0.004, 0.01, 0.012, 0.3, 2.0}) {
    now = took;
    stats.after_pass(objs, mem, 0, 0.01);
  }
  const CycleStats::Figures f = stats.figures();
  EXPECT_EQ(f.passes, 7U);
  EXPECT_EQ(f.overruns, 3U);  // 12 ms, 300 ms and 2 s
  // The buckets are cumulative: each holds the passes up to its bound, so the numbers never fall.
  // The 2 s pass lies beyond the last bound, which is why the final entry is 6 while passes is 7.
  const std::array<uint64_t, 9> le = {1, 2, 2, 3, 4, 5, 5, 5, 6};
  EXPECT_EQ(f.le, le);
  EXPECT_NEAR(f.seconds, 2.3272, 1e-6);
}

// The period histogram counts the time between pass starts (dt), from the second pass on.
TEST(CycleStats, PeriodHistogramSkipsTheFirstPass) {
  double now = 0;
  CycleStats stats([&now] { return now; });
  NodeMap objs;
  SignalMemory mem;
  for (double dt : {5.0, 0.0099, 0.01, 0.0101, 0.0108, 0.011, 0.013, 0.2, 3.0})
    stats.after_pass(objs, mem, 0, dt);
  const CycleStats::Figures f = stats.figures();
  EXPECT_EQ(f.passes, 9U);
  EXPECT_EQ(f.periods, 8U);
  // Cumulative again. The 0.0099 falls in the first bucket, 0.01 and 0.0101 bring the second to 3,
  // and the 3.0 is beyond every bound, so the last entry is 7 of 8.
  const std::array<uint64_t, 12> le = {1, 3, 3, 3, 5, 5, 5, 6, 6, 6, 6, 7};
  EXPECT_EQ(f.period_le, le);
  EXPECT_NEAR(f.period_seconds, 3.2648, 1e-6);
}

TEST(Health, StartingUntilTheFirstPassThenOkWithTheLink) {
  double now = 0;
  CycleStats cycle([&now] { return now; });
  SignalMemory mem;
  AntiRouter link(mem, 0);
  HealthSources sources;
  sources.cycle = &cycle;
  sources.link = &link;
  // A fixed uptime with more than three decimals, so the expected 12.346 also checks the rounding.
  sources.uptime = [] { return 12.3456; };

  // The link is already set, yet the starting answer carries no link entry; that appears only once
  // a pass has run. Until a packet has arrived, seconds_since_packet reads -1 and the peer is
  // empty.
  WebAnswer before = healthz(sources);
  EXPECT_EQ(before.status, 503);
  // "pid" tells a starter script that the monitor answering is its own simulator.
  EXPECT_EQ(Json::parse(before.body),
            Json::parse(R"({"status":"starting","uptime_s":12.346,"passes":0,"pid":)" +
                        std::to_string(::getpid()) + "}"));

  NodeMap objs;
  cycle.after_pass(objs, mem, 0, 0.01);
  WebAnswer after = healthz(sources);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.content_type, "application/json");
  EXPECT_EQ(Json::parse(after.body), Json::parse(R"({"status":"ok","uptime_s":12.346,"passes":1,
                           "pid":)" + std::to_string(::getpid()) + R"(,
                           "link":{"peer":"","seconds_since_packet":-1,
                                   "packets_received":0,"replies_sent":0}})"));

  // Replies switched off on purpose: still healthy (a probe must not restart a plant silenced
  // on purpose), and it says so.
  link.set_do_not_send(Value(1));
  WebAnswer silenced = healthz(sources);
  EXPECT_EQ(silenced.status, 200);
  EXPECT_EQ(Json::parse(silenced.body)["status"], "replies_off");
  link.set_do_not_send(Value(0));
  EXPECT_EQ(Json::parse(healthz(sources).body)["status"], "ok");
}

// Regression: the emulator's thread ended on an error while /healthz kept answering "ok", so
// no service manager noticed. A thread stopped on an error fails the check, naming it, until
// it runs again.
TEST(Health, AThreadStoppedOnAnErrorFailsTheCheckNamingIt) {
  double now = 0;
  CycleStats cycle([&now] { return now; });
  NodeMap objs;
  SignalMemory mem;
  // One pass has to be counted first, or the answer would be 503 for starting and not show the
  // effect of the threads.
  cycle.after_pass(objs, mem, 0, 0.01);
  ThreadStates threads;
  threads.running("emulator");
  threads.running("recorder");
  HealthSources sources;
  sources.cycle = &cycle;
  sources.threads = &threads;
  EXPECT_EQ(healthz(sources).status, 200);

  threads.failed("emulator", "UDP poll failed: Bad file descriptor");
  threads.failed("recorder", "disk full \xff");  // any bytes, still an answer
  WebAnswer failed = healthz(sources);
  EXPECT_EQ(failed.status, 503);
  // By default nlohmann::json throws when it writes a string that is not valid UTF-8, and parsing
  // such text fails as well. Getting past this line therefore shows that the \xff in the
  // recorder's error did not break the answer. Only that thread's name is compared below, not its
  // error text.
  const Json j = Json::parse(failed.body);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["failed_threads"][0],
            Json::parse(R"({"thread":"emulator","error":"UDP poll failed: Bad file descriptor"})"));
  EXPECT_EQ(j["failed_threads"][1]["thread"], "recorder");

  // Running again is enough to pass the check, but the entry keeps its failure count and last
  // error, so a thread that keeps restarting can still be noticed.
  threads.running("emulator");
  threads.running("recorder");
  EXPECT_EQ(healthz(sources).status, 200);
  const std::vector<ThreadStates::Entry> entries = threads.entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].failures, 1U);
  EXPECT_EQ(entries[0].error, "UDP poll failed: Bad file descriptor") << "kept after a restart";
}

// A recorded run shows its recording: whether it is written, and what it lost.
TEST(Health, ARecordedRunShowsItsRecording) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("health-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The inner scope ends the recorder's life before its directory is removed.
    double now = 0;
    CycleStats cycle([&now] { return now; });
    NodeMap objs;
    SignalMemory mem;
    mem_init(mem);
    Recorder recorder((dir / "run.jsonl").string());
    recorder.after_pass(objs, mem, 0, 0.01);
    cycle.after_pass(objs, mem, 0, 0.01);
    HealthSources sources;
    sources.cycle = &cycle;
    // Called whenever an answer is built, so it shows the state at that moment. It holds the
    // recorder by reference, so the recorder must outlive any use of these sources. Records
    // dropped and records lost are reported as one number.
    sources.recording = [&recorder] {
      return RecordingFigures{recorder.writing(), recorder.written(),
                              recorder.dropped() + recorder.lost()};
    };
    const Json j = Json::parse(healthz(sources).body);
    EXPECT_EQ(j["recording"]["state"], "writing");
    EXPECT_EQ(j["recording"]["dropped"], 0);
    const std::string text = metrics(sources).body;
    EXPECT_NE(text.find("zebsim_recorder_dropped_records_total 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("zebsim_recorder_writing 1\n"), std::string::npos) << text;
    // Finishing comes after both answers, since they expect the recording to be in the writing
    // state.
    recorder.finish();
  }
  std::filesystem::remove_all(dir);
}

// One pass of 0.02 s against a dt of 0.01 is an overrun; it is missing from the 0.01 bucket and
// counted from 0.05 upwards.
TEST(Health, MetricsInTheTextFormat) {
  double now = 0;
  CycleStats cycle([&now] { return now; });
  SignalMemory mem;
  AntiRouter link(mem, 0);
  std::mutex plant_mutex;
  NodeMap objs;
  // The node map owns the simulator node, which is also given a reference to that map.
  objs.put(std::make_unique<Simulator>(objs));
  objs.at("simulator").set_override("do_not_send", Value(1));
  objs.at("simulator").set_override("other", Value("x"));
  // An override set to null does not count as active, so these three calls yield
  // zebsim_overrides_active 2.
  objs.at("simulator").set_override("cleared", Value());
  now = 0.02;
  cycle.after_pass(objs, mem, 0, 0.01);

  HealthSources sources;
  sources.cycle = &cycle;
  sources.link = &link;
  sources.objs = &objs;
  sources.plant_mutex = &plant_mutex;
  sources.forces = [] { return uint64_t{3}; };
  ThreadStates threads;
  threads.running("emulator");
  threads.running("monitor");
  // The latest report decides whether a thread is up, so the monitor reads 0 with one failure,
  // while the emulator stays at 1 with none.
  threads.failed("monitor", "cannot listen");
  sources.threads = &threads;
  const WebAnswer m = metrics(sources);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  expect_well_formed(m.body);

  const std::map<std::string, double> got = samples(m.body);
  // A selection, not the full list: further metrics in the text do not fail the test, but each one
  // named here must be present with exactly this value.
  const std::map<std::string, double> expected = {
      {"zebsim_pass_duration_seconds_bucket{le=\"0.01\"}", 0},
      {"zebsim_pass_duration_seconds_bucket{le=\"0.05\"}", 1},
      {"zebsim_pass_duration_seconds_bucket{le=\"+Inf\"}", 1},
      {"zebsim_pass_duration_seconds_count", 1},
      {"zebsim_passes_total", 1},
      {"zebsim_cycle_overruns_total", 1},
      {"zebsim_link_packets_received_total", 0},
      {"zebsim_link_replies_sent_total", 0},
      {"zebsim_link_repeats_sent_total", 0},
      {"zebsim_link_sequence_errors_total", 0},
      {"zebsim_link_rejected_packets_total", 0},
      {"zebsim_link_wrong_length_datagrams_total", 0},
      {"zebsim_link_dropped_datagrams_total", 0},
      {"zebsim_link_peer_changes_total", 0},
      {"zebsim_link_send_errors_total", 0},
      {"zebsim_link_seconds_since_packet", -1},
      {"zebsim_link_pulse_counter{index=\"0\"}", 0},
      {"zebsim_link_pulse_counter{index=\"7\"}", 0},
      {"zebsim_thread_up{thread=\"emulator\"}", 1},
      {"zebsim_thread_up{thread=\"monitor\"}", 0},
      {"zebsim_thread_failures_total{thread=\"emulator\"}", 0},
      {"zebsim_thread_failures_total{thread=\"monitor\"}", 1},
      {"zebsim_overrides_active", 2},
      {"zebsim_forces_active", 3},
  };
  for (const auto& [name, value] : expected) {
    // Stops the test with the whole text shown; without it, at() would throw for a missing name
    // and hide which metric was absent.
    ASSERT_TRUE(got.count(name)) << name << "\n" << m.body;
    EXPECT_EQ(got.at(name), value) << name;
  }
  EXPECT_NEAR(got.at("zebsim_pass_duration_seconds_sum"), 0.02, 1e-9);
  // Memory and processor time differ from run to run, so only their presence and a sensible lower
  // limit are checked.
  EXPECT_GT(got.at("process_resident_memory_bytes"), 0);
  EXPECT_GE(got.at("process_cpu_seconds_total"), 0);
}

}  // namespace
}  // namespace zeb
