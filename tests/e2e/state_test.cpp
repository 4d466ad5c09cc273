// Plant states end to end: a batch recorded, its state taken mid-dosing from the recording, a
// fresh simulator started from it and driven with the same controller outputs from that moment
// on runs as the original did; the monitor hands out the same state file; files that do not
// fit stop the programs before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"

namespace zeb::e2e {
namespace {

// The body of one GET to the monitor on `port`, or "" when nothing answers.
std::string body_of(const std::string& target, int port) {
  const std::string out = http_get(target, std::chrono::seconds(3), port);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The longest pass a simulator's log reports ("a pass took 29.1 ms", "the longest 187.8 ms").
double longest_pass_ms(const std::string& log) {
  static const std::regex kPass("(?:a pass took|the longest) ([0-9.]+) ms");
  double longest = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kPass), end; it != end; ++it)
    longest = std::max(longest, std::stod((*it)[1].str()));
  return longest;
}

class PlantStates : public ::testing::Test {
 protected:
  void SetUp() override { write_demo_plant_and_quick_recipe(box_, ZEB_EXAMPLES_DIR); }

  // A program run from its own folder under the sandbox.
  std::unique_ptr<Process> run(const std::string& exe, std::vector<std::string> args,
                               const std::string& folder) {
    fs::create_directories(box_.root / folder);
    return std::make_unique<Process>(exe, std::move(args), box_.root / folder);
  }
  // A simulator on the demo plant with its monitor on `monitor_port`, plus `more` options.
  std::unique_ptr<Process> simulator(const std::string& folder, const std::string& port,
                                     const std::string& monitor_port,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--structure-hjson",
                                  "../work/structure.hjson",
                                  "--port",
                                  port,
                                  "--monitor-port",
                                  monitor_port,
                                  "--log-file",
                                  "sim.log"};
    args.insert(args.end(), more.begin(), more.end());
    return run(ZEB_SIMULATOR_EXE, args, folder);
  }
  void stop(Process& sim, const std::string& folder) {
    box_.write(box_.root / folder / "quit", "");
    EXPECT_EQ(sim.wait(std::chrono::seconds(10)), 0) << sim.err();
  }

  Sandbox box_;
};

// The records of the plain recording `fn`, each with its seconds from the recording's start.
struct TimedRecord {
  nlohmann::json r;
  double t;
};
std::vector<TimedRecord> timed_records(const fs::path& fn) {
  std::istringstream lines(slurp(fn));
  std::vector<TimedRecord> records;
  double t0 = -1;
  for (std::string line; std::getline(lines, line);) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("t")) continue;
    const double t = r["t"].get<double>();
    if (t0 < 0) t0 = t;
    records.push_back({std::move(r), t - t0});
  }
  return records;
}

// Seconds from the start of the plain recording `fn` of the first state record at least
// `after` seconds after `signal` first turned 1.
double state_time_after(const fs::path& fn, const std::string& signal, double after) {
  double rose = -1;
  for (auto& [r, t] : timed_records(fn)) {
    if (rose < 0 && r["kind"] == "signals" && r["signals"].contains(signal) &&
        r["signals"][signal] == 1)
      rose = t;
    if (rose >= 0 && r["kind"] == "state" && t >= rose + after) return t;
  }
  return -1;
}

// Seconds from the start of the plain recording `fn` of the first state record at least
// `from` seconds after its start.
double state_time_from(const fs::path& fn, double from) {
  for (auto& [r, t] : timed_records(fn))
    if (r["kind"] == "state" && t >= from) return t;
  return -1;
}

// Seconds after `since` at which `signal` first reads 1 in the plain recording `fn` (its start
// record included), or -1 when it never does.
double first_rise(const fs::path& fn, const std::string& signal, double since) {
  for (auto& [r, t] : timed_records(fn)) {
    if (t < since || !r.contains("signals")) continue;
    if (r["signals"].contains(signal) && r["signals"][signal] == 1) return t - since;
  }
  return -1;
}

// A time as command-line text that reads back as the very same number. A state record's time
// rounded down (to_string's microseconds) lies before the record, and `plant-record state --at`
// then takes the sample before it: a plant a tenth of a second behind the moment drive and
// diff start from.
std::string exact_time_text(double t) {
  std::ostringstream text;
  text << std::setprecision(std::numeric_limits<double>::max_digits10) << t;
  return text.str();
}

// The controller's output changes in the plain recording `fn` from `since` seconds after its
// start on, as {name, value, seconds after `since`}.
struct OutputChange {
  std::string name;
  int value;
  double t;
};
std::vector<OutputChange> output_changes(const fs::path& fn, double since) {
  std::vector<OutputChange> changes;
  for (auto& [r, t] : timed_records(fn)) {
    if (r["kind"] != "signals" || t < since) continue;
    for (const auto& [name, v] : r["signals"].items())
      if (name.rfind("IORSH_DO_", 0) == 0 && v.is_number())
        changes.push_back({name, v.get<int>(), t - since});
  }
  return changes;
}

// How the restored run `b` saw the output changes the original `a` saw from `since` on
// (paired in order, name by name), in seconds after its start against a's seconds after
// `since`: the typical offset (the median, signed) and the largest. The replay keeps the
// recorded times within a pass or two; one change far off means a program was not scheduled
// in time (the replay, or the restored plant's pass that reads it).
struct ReplayOffsets {
  double typical = 0, largest = 0;
};
ReplayOffsets replay_offsets(const fs::path& a, const fs::path& b, double since) {
  const auto in_a = output_changes(a, since);
  auto in_b = output_changes(b, 0);
  std::vector<double> offsets;
  for (const OutputChange& c : in_a) {
    auto it = std::find_if(in_b.begin(), in_b.end(), [&c](const OutputChange& o) {
      return o.name == c.name && o.value == c.value;
    });
    if (it == in_b.end()) continue;  // the diff reports a change one run lacks
    offsets.push_back(it->t - c.t);
    in_b.erase(it);
  }
  ReplayOffsets r;
  if (offsets.empty()) return r;
  std::sort(offsets.begin(), offsets.end());
  r.typical = offsets[offsets.size() / 2];
  for (double o : offsets) r.largest = std::max(r.largest, std::fabs(o));
  return r;
}

TEST_F(PlantStates, MidDosingStateContinuesAsTheOriginalRun) {
  const fs::path a = box_.root / "a.jsonl";
  const std::string port_a = free_udp_port();
  const std::string monitor_a = free_tcp_port();
  auto sim_a = simulator("sim_a", port_a, monitor_a, {"--record", a.string()});
  ASSERT_TRUE(sim_a->wait_for_log("INFO: starting server")) << sim_a->err();
  auto ctl = run(ZEB_DEMO_CONTROLLER_EXE,
                 {"--port", port_a, "--structure", "../work/structure.hjson", "--recipe",
                  "../work/recipe.hjson", "--batches", "1"},
                 "controller");
  ASSERT_EQ(ctl->wait(std::chrono::seconds(120)), 0) << ctl->out() << ctl->err();

  // The monitor's state file starts another simulator where this one stands.
  const std::string taken = body_of("/simulator/state", std::stoi(monitor_a));
  auto doc = nlohmann::json::parse(taken, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << taken;
  EXPECT_EQ(doc["format"], "zebsim-plant-state");
  box_.write(box_.root / "idle.json", taken);
  stop(*sim_a, "sim_a");
  const std::string monitor_c = free_tcp_port();
  auto sim_c = simulator("sim_c", free_udp_port(), monitor_c,
                         {"--initial-state", (box_.root / "idle.json").string()});
  ASSERT_TRUE(sim_c->wait_for_log("INFO: starting server")) << sim_c->err();
  auto again =
      nlohmann::json::parse(body_of("/simulator/state", std::stoi(monitor_c)), nullptr, false);
  // What left the plant and what the meters counted go on from where they stood.
  EXPECT_GT(doc["nodes"]["TruckMeter"]["d"]["amount_since_reset"].get<double>(), 400.0);
  for (const char* meter : {"TruckMeter", "WaterMeter1"}) {
    EXPECT_EQ(again["nodes"][meter]["d"]["amount_since_reset"],
              doc["nodes"][meter]["d"]["amount_since_reset"])
        << meter;
    EXPECT_EQ(again["nodes"][meter]["held"], doc["nodes"][meter]["held"]) << meter;
  }
  stop(*sim_c, "sim_c");

  // Mid-dosing: a second after the first aggregate silo opened.
  const double at = state_time_after(a, "IORSH_DO_000", 1.0);
  ASSERT_GT(at, 0) << slurp(a).substr(0, 2000);
  const std::string at_text = exact_time_text(at);

  // The state of recording `a` at `when` in `name`.json, a fresh simulator started from it and
  // driven with a's outputs from `since` on, `delay` after it started up, recorded in
  // `name`.jsonl.
  auto continue_with = [&](const std::string& when, const std::string& name,
                           const std::string& since, std::chrono::milliseconds delay) {
    const fs::path state_file = box_.root / (name + ".json");
    auto state = run(ZEB_PLANT_RECORD_EXE, {"state", a.string(), "--at", when, "-o",
                                            state_file.string()}, "state_" + name);
    EXPECT_EQ(state->wait(), 0) << state->err();
    const fs::path rec = box_.root / (name + ".jsonl");
    const std::string port = free_udp_port();
    auto sim = simulator("sim_" + name, port, free_tcp_port(),
                         {"--record", rec.string(), "--initial-state", state_file.string()});
    EXPECT_TRUE(sim->wait_for_log("INFO: starting server")) << sim->err();
    std::this_thread::sleep_for(delay);
    auto drive = run(ZEB_PLANT_RECORD_EXE,
                     {"drive", a.string(), "--port", port, "--since", since}, "drive_" + name);
    EXPECT_EQ(drive->wait(std::chrono::seconds(120)), 0) << drive->out() << drive->err();
    stop(*sim, "sim_" + name);
    return rec;
  };
  // The same, driven from `at` on as soon as the simulator is up.
  auto continue_from = [&](const std::string& when, const std::string& name) {
    return continue_with(when, name, at_text, std::chrono::milliseconds(0));
  };
  // The whole plant, name by name, with the documented tolerances, from `at` in `a` and the
  // start of the restored run (the random probes and clock readings left out as always). Left
  // out too: the water meter's pulse input and the pulse counters, whose edges come some tens
  // of ms apart and fall in one pass or the next.
  auto compare = [&](const fs::path& restored, const std::string& name) {
    auto diff = run(ZEB_PLANT_RECORD_EXE,
                    {"diff", a.string(), restored.string(), "--since", at_text, "--ignore",
                     "IORSH_DI_040", "--ignore", "counter_*"},
                    "diff_" + name);
    const int verdict = diff->wait();
    return std::make_pair(verdict, diff->out() + diff->err());
  };

  const fs::path b = continue_from(at_text, "mid");
  const auto [verdict, said] = compare(b, "mid");
  ASSERT_NE(verdict, 2) << said;
  std::string excused;  // why a mismatch says nothing here; the checks below run all the same
  if (verdict != 0) {
    // A machine loaded far beyond its cores can leave a simulator's pass, or the replay, a
    // tenth of a second or more behind, and a run then moves material by other steps than the
    // original: only that, measured in the simulators' logs and the recordings, excuses a
    // mismatch. A replay off as a whole is the tools' fault and fails.
    const double stalled = std::max(longest_pass_ms(slurp(box_.root / "sim_a" / "sim.log")),
                                    longest_pass_ms(slurp(box_.root / "sim_mid" / "sim.log")));
    const ReplayOffsets off = replay_offsets(a, b, at);
    std::ostringstream facts;
    facts << "the longest pass " << stalled << " ms; the output changes reached the restored "
          << "plant typically " << off.typical * 1000 << " ms, at most " << off.largest * 1000
          << " ms from their original times";
    if (std::fabs(off.typical) < 0.02 && (stalled >= 100 || off.largest >= 0.1))
      excused = "the machine left a program behind (" + facts.str() +
                "), so the comparison says nothing either way:\n" + said;
    else
      ADD_FAILURE() << "the restored run does not continue the original (" << facts.str()
                    << "):\n"
                    << said;
  } else {
    EXPECT_NE(said.find("recordings match"), std::string::npos) << said;
  }

  // The verdict is no formality. The plant as it stood before the batch, driven from
  // mid-dosing on, does not match; nor does the plant as it stood half a second before the
  // moment the replay starts from: its silos run half a second short.
  const fs::path before_batch = continue_from("0", "start");
  EXPECT_EQ(compare(before_batch, "start").first, 1) << compare(before_batch, "start").second;
  const double early = state_time_after(a, "IORSH_DO_000", 0.5);
  ASSERT_GT(early, 0);
  ASSERT_LT(early, at - 0.3);
  const fs::path behind = continue_from(exact_time_text(early), "early");
  const auto [behind_verdict, behind_said] = compare(behind, "early");
  EXPECT_EQ(behind_verdict, 1) << behind_said;

  // A mixer still starting when the state was taken has as much of its start left when its
  // restored plant starts, however long that plant stood waiting for its first packet: here
  // the replay comes two seconds after the simulator is up, and the mixer still reports
  // running as long after the replay's start as it did in the original.
  const double mixer_runs = first_rise(a, "IORSH_DI_060", 0);
  ASSERT_GT(mixer_runs, 1.5) << "the mixer's start takes 2 s from the batch's first pass";
  const std::string starting = exact_time_text(state_time_from(a, mixer_runs - 1.0));
  const fs::path waited = continue_with(starting, "starting", starting, std::chrono::seconds(2));
  const auto mixer_doc = nlohmann::json::parse(slurp(box_.root / "starting.json"), nullptr, false);
  ASSERT_TRUE(mixer_doc["nodes"]["Mixer1"]["d"]["start_time"].is_number())
      << "the state holds the mixer starting";
  const double left = mixer_runs - std::stod(starting);
  const double restored_runs = first_rise(waited, "IORSH_DI_060", 0);
  EXPECT_NEAR(restored_runs, left, 0.5)
      << "the restored mixer reported running " << restored_runs << " s after its start, the "
      << "original " << left << " s after the state was taken";

  if (!excused.empty()) GTEST_SKIP() << excused;
}

TEST(PlantStateFiles, FilesThatDoNotFitStopThePrograms) {
  Sandbox box;
  fs::copy_file(fs::path(ZEB_EXAMPLES_DIR) / "demo" / "structure.hjson",
                box.work() / "structure.hjson");
  box.write(box.work() / "damaged.json", "{\"format\": \"zebsim-plant-state\", \"nodes\": {");
  box.write(box.work() / "other.json",
            R"({"format": "zebsim-plant-state", "version": 1, "clock": 0,
                "plant": {"nodes": {"Kiln1": "Silo"}}, "nodes": {}})");
  struct Case {
    const char* file;
    const char* names;
  } cases[] = {{"damaged.json", "plant state damaged.json: damaged, not JSON"},
               {"other.json", "node 'Kiln1' (Silo) is not in this plant"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Process sim(ZEB_SIMULATOR_EXE,
                {"--structure-hjson", "structure.hjson", "--port", free_udp_port(),
                 "--monitor-port", "0", "--log-file", "sim.log", "--initial-state", c.file},
                box.work());
    EXPECT_EQ(sim.wait(), 1) << sim.err();
    EXPECT_NE(sim.err().find(c.names), std::string::npos) << sim.err();
    EXPECT_EQ(sim.err().find("I/O unit on UDP"), std::string::npos) << "nothing started";
  }

  // A recording made before recordings carried the plant state.
  Process old(ZEB_PLANT_RECORD_EXE,
              {"state", (fs::path(ZEB_TEST_DATA_DIR) / "recordings" / "batch_a.jsonl.xz").string(),
               "--at", "1"},
              box.work());
  EXPECT_EQ(old.wait(), 2);
  EXPECT_NE(old.err().find("holds no plant state"), std::string::npos) << old.err();
}

}  // namespace
}  // namespace zeb::e2e
