/*
 * Exercises the simulation cycle on two levels: single passes through tick_all, and whole runs
 * through run, mostly on a fake clock. Nodes are built from a structure and a table of small test
 * classes; their ticks return signal lists, which are merged and then written to the signal
 * memory. A pseudo-node named simulator is present in every plant and holds the shared and
 * connected signal lists and the do_not_send override. A run goes on until the atomic flag is
 * cleared, so each test must clear it from a hook or from another thread. Passes, observers and
 * outside changes meet at the plant mutex.
 */
#include "zebsimulator/core/cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {
namespace {

using testing::FakeClock;

// Drives every signal of its "drives" map, and reports its gate switches like a bin would.
class Driver : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Driver"; }
  SignalList tick(NodeMap&, double, double, SignalMemory& io) override {
    SignalList out;
    // A node without a drives map simply contributes nothing here.
    if (const Value* drives = d.find("drives"))
      for (const auto& [sig, v] : drives->as_map()) out.emplace_back(sig, v);
    // The reported value sits under the key's own name with _value appended and is read through
    // _get, so an override of that key changes what the switch reports.
    for (const char* key : {"sig_is_open", "sig_is_closed"})
      if (configured(key)) out.emplace_back(signal_name(key), _get(std::string(key) + "_value"));
    // The value read is not used; the read is there so that a signal absent from the memory makes
    // the tick fail.
    if (configured("sig_read")) read(io, "sig_read");
    return out;
  }
};

// Stands in for the flowmeter class in the connected-signal rule.
class FakeFlowmeter : public Driver {
 public:
  using Driver::Driver;
  // Apart from the name this class behaves like Driver, so a flowmeter in these tests can also
  // drive signals.
  std::string_view type_name() const override { return "Flowmeter"; }
};

template <typename T>
std::unique_ptr<Node> make(const std::string& name) {
  return std::make_unique<T>(name);
}

// Maps the _type of a description to the function that creates the node.
const ClassTable kTable = {{"Driver", &make<Driver>}, {"Flowmeter", &make<FakeFlowmeter>}};

Map driver(Map drives) { return {{"_type", "Driver"}, {"drives", std::move(drives)}}; }

// Every gate reports on the same input, so two of them in one plant make it a shared signal.
Map gate(const char* key, Value v) {
  return {{"_type", "Driver"}, {key, "IORSH_DI_010"}, {std::string(key) + "_value", v}};
}

struct Cycle : ::testing::Test {
  // Only the nodes are replaced: memory and time carry over when a test builds twice.
  void build(const Structure& s) { objs = make_objs(s, kTable); }
  void pass() {
    t += 0.01;
    tick_all(objs, t, 0.01, mem);
  }
  NodeMap objs;
  SignalMemory mem;
  double t = 0;
};

TEST_F(Cycle, LastWriterInRegistryOrderWins) {
  build({{"A", driver({{"IORSH_DI_001", 1}})}, {"B", driver({{"IORSH_DI_001", 0}})}});
  pass();
  EXPECT_EQ(mem.get("IORSH_DI_001"), Value(0));
  // The same two nodes in reverse order. The memory still holds the 0 of the first plant, so
  // reading 1 proves that A wrote last.
  build({{"B", driver({{"IORSH_DI_001", 0}})}, {"A", driver({{"IORSH_DI_001", 1}})}});
  pass();
  EXPECT_EQ(mem.get("IORSH_DI_001"), Value(1));
}

// Several bins may report on one switch, and here the last writer must not win: 0 followed by 1
// gives 0. A null from one writer counts as not true.
TEST_F(Cycle, SharedSwitchReadsTrueOnlyWhenAllWritersSayTrue) {
  struct {
    Value first, second, expected;
  } cases[] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {true, false, false}, {0, Value(), 0}};
  for (const auto& c : cases) {
    build({{"Bin1", gate("sig_is_closed", c.first)}, {"Bin2", gate("sig_is_closed", c.second)}});
    // The rule applies only to signals found to be shared when the plant was built, so the case is
    // pointless if this fails.
    ASSERT_EQ(objs.at("simulator").d.at("shared_signals"), Value(List{"IORSH_DI_010"}));
    pass();
    EXPECT_EQ(mem.get("IORSH_DI_010"), c.expected) << c.first.repr() << ", " << c.second.repr();
    // The kind is checked separately so that a bool pair gives a bool and an integer pair an
    // integer.
    EXPECT_EQ(mem.get("IORSH_DI_010").kind(), c.expected.kind());
  }
}

TEST_F(Cycle, SharedSignalsCountOnlyRepeatedSwitchNames) {
  build({{"A", gate("sig_is_open", 1)},
         {"B", gate("sig_is_closed", 1)},
         {"C", Map{{"_type", "Driver"}, {"sig_is_open", "IORSH_DI_020"}}},
         {"D", Map{{"_type", "Driver"}, {"sig_is_closed", ""}}}});
  // The name counts as repeated even though one node has it as open and the other as closed. A
  // name used once and an empty name are left out.
  EXPECT_EQ(objs.at("simulator").d.at("shared_signals"), Value(List{"IORSH_DI_010"}));
}

TEST_F(Cycle, PseudoNodeMirrorsMixerOpenOntoFlowmeterResetsAndWinsTheMerge) {
  build({{"Mixer1", Map{{"_type", "Driver"}, {"sig_open", "IORSH_DO_005"}}},
         {"Water1", Map{{"_type", "Flowmeter"},
                        {"sig_reset", "IORSH_DO_999"},
                        {"drives", Map{{"IORSH_DO_999", 7}}}}},
         {"Water2", Map{{"_type", "Flowmeter"}, {"sig_reset", "IORSH_DO_999"}}},
         {"Water3", Map{{"_type", "Flowmeter"}, {"sig_reset", Value()}}}});
  // Two flowmeters with the same reset signal yield one pair, and the one with a null reset yields
  // none.
  EXPECT_EQ(objs.at("simulator").d.at("connected_signals"),
            Value(List{List{"IORSH_DO_005", "IORSH_DO_999"}}));
  // Water1 drives 7 onto the reset signal in every pass, so reading the mixer's value, 0 included,
  // shows that the mirrored value is merged after the nodes' own.
  for (int v : {1, 0, 1}) {
    mem.set("IORSH_DO_005", v);
    pass();
    EXPECT_EQ(mem.get("IORSH_DO_999"), Value(v));
  }
}

TEST_F(Cycle, NoConnectedSignalsWithoutMixerOpen) {
  build({{"Mixer1", Map{{"_type", "Driver"}, {"sig_open", ""}}},
         {"W", Map{{"_type", "Flowmeter"}, {"sig_reset", "IORSH_DO_999"}}}});
  EXPECT_EQ(objs.at("simulator").d.at("connected_signals"), Value(List{}));
}

TEST_F(Cycle, AFailingTickAbandonsThePassNamingTheNode) {
  build({{"A", driver({{"IORSH_DI_001", 1}})},
         {"Reader", Map{{"_type", "Driver"}, {"sig_read", "IORSH_DI_1000"}}}});
  try {
    pass();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Reader: signal 'IORSH_DI_1000' is not in the memory");
  }
  // A ticked before Reader failed, yet its 1 is not in the memory: outputs are collected first and
  // written only after all nodes have ticked.
  EXPECT_EQ(mem.get("IORSH_DI_001"), Value(0)) << "nothing of the abandoned pass is written";
}

// Runs the cycle on `clock` for `passes` passes, calling `after(n)` after pass n (from 1), and
// returns the passes' times.
std::vector<double> run_passes(NodeMap& objs, SignalMemory& mem, FakeClock& clock, size_t passes,
                               const std::function<void(size_t)>& after) {
  std::mutex plant_mutex;
  std::atomic<bool> flag{true};
  std::vector<double> times;
  // The hook records the time before it calls after, so a clock advance made there counts as the
  // length of pass n and shows up in the gap before pass n + 1. At least one pass must be asked
  // for, because the flag is compared only after a time has been added.
  RunOptions options;
  options.clock = &clock;
  options.after_pass = [&](double t) {
    times.push_back(t);
    after(times.size());
    if (times.size() == passes) flag = false;
  };
  run(objs, plant_mutex, mem, flag, options);
  return times;
}

TEST(Run, PassesAtLeastTenMillisecondsApartWithRealDt) {
  NodeMap objs = make_objs({{"A", driver({{"IORSH_DI_001", 1}})}}, kTable);
  SignalMemory mem;
  FakeClock clock;
  const std::vector<double> times = run_passes(objs, mem, clock, 4, [&](size_t n) {
    if (n == 2) clock.advance(0.037);  // a slow pass
  });
  ASSERT_EQ(times.size(), 4u);
  EXPECT_NEAR(times[1] - times[0], 0.01, 1e-9);
  EXPECT_NEAR(times[2] - times[1], 0.038, 1e-9)
      << "a long pass yields a larger dt (its time and the 1 ms pause after it), no catch-up";
  // The deadline starts afresh after the long pass: the next gap is one period again, with no
  // shortened passes to make up the loss.
  EXPECT_NEAR(times[3] - times[2], 0.01, 1e-9);
  EXPECT_EQ(mem.get("IORSH_DI_001"), Value(1));
}

// A real sleep wakes a little after its deadline; the wake-up delay must not add up pass by pass.
TEST(Run, WakeUpDelaysDoNotAccumulate) {
  struct LateWaker : FakeClock {
    // If each deadline were counted from the late wake-up, ten waits would add 10 * 0.2 = 2 ms,
    // far beyond the tolerance below.
    void sleep_until(double t) override { FakeClock::sleep_until(t + 0.0002); }
  };
  NodeMap objs = make_objs({}, kTable);
  SignalMemory mem;
  LateWaker clock;
  const std::vector<double> times = run_passes(objs, mem, clock, 11, [&](size_t n) {
    if (n == 2) clock.advance(0.003);  // this pass overruns its slot by 3 ms
  });
  ASSERT_EQ(times.size(), 11u);
  EXPECT_NEAR(times[10] - times[0], 0.1, 1e-9) << "ten periods, each pass on its deadline";
}

// A plant slower than the period must still let the monitor at the plant mutex: every pass
// that ends past the next deadline is followed by a pause before the next one.
TEST(Run, OverrunningPassesLeaveThePlantMutexFreeBetweenThem) {
  NodeMap objs = make_objs({}, kTable);
  SignalMemory mem;
  FakeClock clock;
  std::vector<int> sleeps;
  const std::vector<double> times = run_passes(objs, mem, clock, 5, [&](size_t) {
    // The count is taken before the pass is made long, so a higher count at the next pass proves a
    // sleep between the two.
    sleeps.push_back(clock.sleeps);
    clock.advance(0.025);  // every pass takes 25 ms
  });
  ASSERT_EQ(times.size(), 5u);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(sleeps[i], sleeps[i - 1]) << "no pause before pass " << i;
    // 25 ms of pass and 1 ms of pause make 26 ms.
    EXPECT_NEAR(times[i] - times[i - 1], 0.026, 1e-9) << "the pass and the pause, nothing more";
  }
}

// A plant too slow for the period says so in the log, with the pass times and how many, but
// a plant that overruns every pass does not fill the log.
TEST(Run, OverrunningPassesAreLoggedAtMostOnceEveryTenSeconds) {
  testing::LogCapture log;
  NodeMap objs = make_objs({}, kTable);
  SignalMemory mem;
  FakeClock clock;
  // The 27 ms pass is the first over 10 ms and is logged at once. 12 and 31 ms fall within the
  // next 10 s and are only counted. The 10 s pass ends that interval, so the second line covers 3
  // passes, 4 since start. 15 and 20 ms come too soon for a third line.
  const double pass_times[] = {0.005, 0.027, 0.012, 0.031, 0.004, 10.0, 0.015, 0.02};
  run_passes(objs, mem, clock, std::size(pass_times),
             [&](size_t n) { clock.advance(pass_times[n - 1]); });
  std::vector<std::string> warnings;
  // Searching backwards from position 0 can match only at the start of the line, so this keeps the
  // lines with that prefix.
  for (const std::string& line : log.lines())
    if (line.rfind("warning: cycle:", 0) == 0) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(warnings[0], "warning: cycle: a pass took 27.0 ms, over the 10 ms period");
  EXPECT_EQ(warnings[1],
            "warning: cycle: 3 passes over the 10 ms period in the last 10 s (the longest "
            "10000.0 ms, the last 10000.0 ms; 4 since start)");
}

TEST(Run, DoNotSendOverrideIsHandedOverOnceAndCleared) {
  NodeMap objs = make_objs({}, kTable);
  SignalMemory mem;
  FakeClock clock;
  std::mutex plant_mutex;
  std::atomic<bool> flag{true};
  std::vector<Value> handed;
  int passes = 0;
  RunOptions options;
  options.clock = &clock;
  options.set_do_not_send = [&](const Value& v) { handed.push_back(v); };
  // The hook of the first pass sets 1. By the hook of the third the override must be null again,
  // which proves it was cleared after the handover; then 0 is set. The last two passes would
  // expose a value handed over twice.
  options.after_pass = [&](double) {
    Node& sim = objs.at("simulator");
    if (passes == 0) sim.set_override("do_not_send", 1);
    if (passes == 2) {
      EXPECT_TRUE(sim._get("do_not_send").is_null());
      sim.set_override("do_not_send", 0);
    }
    if (++passes == 5) flag = false;
  };
  run(objs, plant_mutex, mem, flag, options);
  // The 0 must arrive as well: only null means that there is nothing to hand over.
  EXPECT_EQ(handed, (std::vector<Value>{1, 0}));
}

// The cycle remembers the pseudo-node between passes, but a node put in its place while the
// plant runs is the one whose do_not_send is handed over (the old one is gone by then).
TEST(Run, DoNotSendOfAPseudoNodePutInPlaceWhileRunning) {
  NodeMap objs = make_objs({}, kTable);
  SignalMemory mem;
  FakeClock clock;
  std::atomic<bool> flag{true};
  std::vector<Value> handed;
  int passes = 0;
  RunOptions options;
  options.clock = &clock;
  options.set_do_not_send = [&](const Value& v) { handed.push_back(v); };
  options.after_pass = [&](double) {
    if (passes == 1) {
      objs.put(std::make_unique<Simulator>(objs));
      // The node is looked up again after put, so the override lands on the new node.
      objs.at("simulator").set_override("do_not_send", 7);
    }
    if (++passes == 4) flag = false;
  };
  std::mutex plant_mutex;
  run(objs, plant_mutex, mem, flag, options);
  EXPECT_EQ(handed, (std::vector<Value>{7}));
}

// Observers see each pass's outputs with the plant mutex held, in the order given.
TEST(Run, ObserversSeeEveryPassUnderThePlantMutex) {
  NodeMap objs = make_objs({{"A", driver({{"IORSH_DI_001", 1}})}}, kTable);
  SignalMemory mem;
  FakeClock clock;
  std::mutex plant_mutex;
  std::atomic<bool> flag{true};
  struct Watcher : PassObserver {
    std::string tag;
    // The watcher only borrows the list and the mutex; both outlive the run.
    std::vector<std::string>* calls;
    std::mutex* mutex;
    void after_pass(NodeMap&, SignalMemory& m, double, double dt) override {
      bool free = true;
      // The attempt is made on another thread because calling try_lock on a std::mutex the calling
      // thread already holds is undefined. Joining before free is read makes its result visible
      // here.
      std::thread([this, &free] {
        free = mutex->try_lock();
        if (free) mutex->unlock();
      }).join();
      EXPECT_FALSE(free) << "observers run inside the pass's lock";
      // The signal can be read already, so observers run after the pass's outputs have been
      // written.
      EXPECT_EQ(m.get("IORSH_DI_001"), Value(1));
      EXPECT_GT(dt, 0.0);
      calls->push_back(tag);
    }
  };
  std::vector<std::string> calls;
  Watcher first, second;
  first.tag = "first";
  second.tag = "second";
  first.calls = second.calls = &calls;
  first.mutex = second.mutex = &plant_mutex;
  RunOptions options;
  options.clock = &clock;
  options.observers = {&first, &second};
  int passes = 0;
  // Two passes with two observers give the four calls expected below.
  options.after_pass = [&](double) {
    if (++passes == 2) flag = false;
  };
  run(objs, plant_mutex, mem, flag, options);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
}

// The monitor overrides nodes from its own threads while the cycle runs; both go through the
// plant mutex.
TEST(RunConcurrency, OverridesFromAnotherThreadWhileTheCycleRuns) {
  NodeMap objs = make_objs({{"A", gate("sig_is_open", 1)}}, kTable);
  SignalMemory mem;
  std::mutex plant_mutex;
  std::atomic<bool> flag{true};
  std::thread operator_thread([&] {
    for (int i = 0; i < 200; ++i) {
      // The lock is taken anew for each change, which lets passes run in between. Setting the
      // override and reading the info stay under one lock, so no pass falls between them.
      std::lock_guard lock(plant_mutex);
      objs.at("A").set_override("sig_is_open_value", i % 2);
      (void)objs.at("A").get_info();
    }
    // This ends the run on the main thread, which would otherwise never reach the join.
    flag = false;
  });
  // With default options the run uses no fake clock. Nothing is compared afterwards: the test
  // passes by finishing.
  run(objs, plant_mutex, mem, flag, {});
  operator_thread.join();
}

}  // namespace
}  // namespace zeb
