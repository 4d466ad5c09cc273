// The mixer: motor phases, discharge bay and its sensors, continuous gate, discharge, status,
// mirror and lubrication inputs, and the failures of a bad description.
#include "zebsimulator/equipment/mixer.h"

#include <gtest/gtest.h>

#include "lift_mixer_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Collector;
using testing::LogCapture;
using testing::Plant;

constexpr const char* kStart = "IORSH_DO_010";
constexpr const char* kStop = "IORSH_DO_011";
constexpr const char* kOpen = "IORSH_DO_012";
constexpr const char* kClose = "IORSH_DO_013";
constexpr const char* kOpenCont = "IORSH_DO_014";
constexpr const char* kCloseCont = "IORSH_DO_015";
constexpr const char* kIsRunning = "IORSH_DI_020";
constexpr const char* kRotationOk = "IORSH_DI_021";
constexpr const char* kRotationNotOk = "IORSH_DI_022";
constexpr const char* kIsClosed = "IORSH_DI_023";
constexpr const char* kHalfOpen = "IORSH_DI_024";
constexpr const char* kFullOpen = "IORSH_DI_025";

// Call build() before any other helper, since plant is null until then. A second build() in one
// test replaces the plant, with its clock, signals and state.
struct MixerTest : ::testing::Test {
  void build(Map extra) {
    Map desc{{"_type", "Mixer"}, {"sink", "Sink"}, {"volume", 2}};
    // The extra keys are set last, so a test can replace the type, sink or volume given above.
    for (const auto& [k, v] : extra) desc.set(k, v);
    plant =
        testing::plant_with_collector({{"Mixer1", desc}, {"Sink", Map{{"_type", "Collector"}}}});
  }
  Node& mixer() { return plant->node("Mixer1"); }
  // The unchecked cast holds because build() makes the node named Sink a Collector.
  Collector& sink() { return static_cast<Collector&>(plant->node("Sink")); }
  Value state(const char* key) { return mixer().d.at(key); }
  Value sig(const char* s) { return plant->sig(s); }
  void fill(double amount) { mixer().add_contents(plant->objs, {{"Concrete", amount}}, 0, 0); }

  std::unique_ptr<Plant> plant;
};

// A scripted run of the motor: at each step the commands are set, the plant runs for the
// given time at 0.25 s a pass (exact in binary, so the durations fall on whole passes), and
// the motor's phase is checked.
struct MotorStep {
  // Command levels written before the step runs. They stay in signal memory for the whole step, so
  // a 1 is a held command and not a single pulse.
  int start, stop;
  double seconds;
  int is_running;
  bool starting, stopping;  // start_time / stop_time set
};

// The phase is checked once, after the step's last pass, so a script needs a step boundary on each
// side of a transition it wants to pin down. Both rotation signals must be configured, because
// they are compared with is_running at each step.
void run_motor_script(MixerTest& m, const std::vector<MotorStep>& script, const char* name) {
  int i = 0;
  for (const auto& s : script) {
    m.plant->set(kStart, s.start);
    m.plant->set(kStop, s.stop);
    m.plant->run_for(s.seconds, 0.25);
    EXPECT_EQ(m.state("is_running"), Value(s.is_running)) << name << " step " << i;
    EXPECT_EQ(!m.state("start_time").is_null(), s.starting) << name << " step " << i;
    EXPECT_EQ(!m.state("stop_time").is_null(), s.stopping) << name << " step " << i;
    EXPECT_EQ(m.sig(kRotationOk), Value(s.is_running)) << name << " step " << i;
    EXPECT_EQ(m.sig(kRotationNotOk), Value(1 - s.is_running)) << name << " step " << i;
    ++i;
  }
}

// The start is accepted in the first pass. Eleven more passes bring the elapsed time to 2.75 s,
// still starting, and the twelfth reaches 3 s and sets the motor running. Stopping works the same
// way with 1 s: three passes after the stop is accepted it is still running, and the fourth ends
// it.
TEST_F(MixerTest, MotorWithStartAndStopImpulses) {
  build({{"sig_start", kStart},
         {"sig_stop", kStop},
         {"sig_is_running", kIsRunning},
         {"sig_rotation_ok", kRotationOk},
         {"sig_rotation_not_ok", kRotationNotOk}});
  LogCapture log;
  run_motor_script(*this,
                   {
                       {1, 0, 0.25, 0, true, false},   // accepted: starting
                       {0, 1, 2.75, 0, true, false},   // a stop while starting is ignored
                       {0, 1, 0.25, 1, false, false},  // 3 s after the command: running
                       {0, 1, 0.25, 1, false, true},   // now the stop acts
                       {1, 0, 0.75, 1, false, true},   // a start while stopping is ignored
                       {1, 0, 0.25, 0, false, false},  // stopped 1 s after the stop
                       {1, 0, 0.25, 0, true, false},   // still on once stopped: starts again
                       {1, 0, 3.0, 1, false, false},
                       {1, 1, 0.25, 1, false, true},  // both on while running: the stop acts
                   },
                   "impulses");
  // Starts are accepted in steps 0 and 6, stops in steps 3 and 8. The last stop has only just
  // begun when the script ends, so a single completed stop is logged and the running input is
  // still 1.
  EXPECT_EQ(log.count("info: Mixer1: got mixer start signal"), 2);
  EXPECT_EQ(log.count("info: Mixer1: mixer started"), 2);
  EXPECT_EQ(log.count("info: Mixer1: got mixer stop signal"), 2);
  EXPECT_EQ(log.count("info: Mixer1: mixer stopped"), 1);
  EXPECT_EQ(sig(kIsRunning), Value(1));
}

// With no sig_stop configured, sig_start is a level to be held: dropping it stops the motor. A
// drop during the start-up takes effect only once the motor is running, one pass after it got
// there.
TEST_F(MixerTest, MotorWithARunCommand) {
  build({{"sig_start", kStart},
         {"sig_rotation_ok", kRotationOk},
         {"sig_rotation_not_ok", kRotationNotOk}});
  LogCapture log;
  run_motor_script(*this,
                   {
                       {1, 0, 0.25, 0, true, false},
                       {0, 0, 2.75, 0, true, false},   // the start always completes
                       {0, 0, 0.25, 1, false, false},  // running ...
                       {0, 0, 0.25, 1, false, true},   // ... and the ended command stops it
                       {0, 0, 1.0, 0, false, false},
                   },
                   "run command");
  EXPECT_EQ(log.count("info: Mixer1: mixer run signal ended, stopping mixer"), 1);
}

TEST_F(MixerTest, MotorRunsFromTheFirstCycleAtLeastStartDurationAfterTheCommand) {
  build({{"sig_start", kStart}, {"sig_stop", kStop}, {"sig_rotation_ok", kRotationOk}});
  plant->set(kStart, 1);
  plant->pass(0.25);  // accepted at t = 100.25
  double accepted = plant->t;
  // The loop sees elapsed times 0, 0.25 and so on up to 2.75 s, with the rotation input still 0.
  // Its last pass reaches 3 s, where the input must be 1. The small tolerance keeps a rounding
  // error from adding one more pass.
  while (plant->t - accepted < 3 - 1e-9) {
    EXPECT_EQ(sig(kRotationOk), Value(0)) << plant->t - accepted;
    plant->pass(0.25);
  }
  EXPECT_EQ(sig(kRotationOk), Value(1));

  // The rebuild gives a fresh plant, so nothing carries over from the start checked above.
  build({{"sig_start", kStart}, {"sig_stop", kStop}, {"start_duration", 0}});
  plant->set(kStart, 1);
  plant->pass();
  EXPECT_EQ(state("is_running"), Value(1)) << "a zero duration ends in the same cycle";
}

// The start signal is raised in memory, but no key of the mixer names it, so it has no effect.
// Overriding is_running then changes the driven input and leaves the motor's own state at 0.
TEST_F(MixerTest, WithoutStartTheMotorNeverRuns) {
  build({{"sig_stop", kStop}, {"sig_is_running", kIsRunning}});
  plant->set(kStart, 1);
  plant->run_for(5, 0.1);
  EXPECT_EQ(sig(kIsRunning), Value(0));
  mixer().set_override("is_running", true);
  plant->pass();
  EXPECT_EQ(sig(kIsRunning), Value(true)) << "the override is driven as it is";
  EXPECT_EQ(state("is_running"), Value(0));
}

// A speed of 0.4 after 0.04 s means the bay gains 10 per second squared. At 0.4 per second the way
// to position 1 takes 2.5 s, plus about 0.02 s lost in the ramp, so 2.55 s is just past the end
// stop.
TEST_F(MixerTest, BayWithOneSensorPositionOpensAtFullRate) {
  build({{"sig_open", kOpen}, {"sig_close", kClose}, {"sig_is_closed", kIsClosed}});
  fill(10000);
  plant->set(kOpen, 1);
  plant->run_for(0.04);
  EXPECT_NEAR(state("_open_speed").as_real(), 0.4, 1e-12);
  EXPECT_EQ(sig(kIsClosed), Value(0));
  plant->run_for(2.51);  // 2.55 s
  EXPECT_EQ(state("open"), Value(1)) << "clamped at the only position";
  EXPECT_EQ(state("_open_speed"), Value(0)) << "an end stop halts the bay every cycle";
  double before = sink().received.total();
  plant->run_for(1.0);
  // At position 1 the bay pours pouring_speed, 200 a second by default, and the 10000 filled in
  // leaves plenty to draw on.
  EXPECT_NEAR(sink().received.total() - before, 200, 1e-6);
  EXPECT_EQ(state("_open_speed"), Value(0));

  plant->set(kOpen, 0);
  plant->set(kClose, 1);
  // Closing needs the same 2.5 s and ramp as opening, so 3 s is enough to reach 0.
  plant->run_for(3);
  EXPECT_EQ(state("open"), Value(0));
  EXPECT_EQ(sig(kIsClosed), Value(1));
}

// The flow is the position times 200 a second, so 0.95 gives 190 and position 2 gives 400. The
// half-open sensor is on from 0.96 to 1.04 and off at 0.95 and 1.05, while the full-open one is
// already on at 1.96. Two sensors also stretch the travel to 2.
TEST_F(MixerTest, BayWithTwoSensors) {
  build({{"sig_open", kOpen}, {"sigs_is_open", List{kHalfOpen, kFullOpen}}});
  struct Case {
    double open;
    int half, full;
    double rate;
  } cases[] = {{0, 0, 0, 0},      {0.95, 0, 0, 190}, {0.96, 1, 0, 192}, {1, 1, 0, 200},
               {1.04, 1, 0, 208}, {1.05, 0, 0, 210}, {1.96, 0, 1, 392}, {2, 0, 1, 400}};
  for (const auto& c : cases) {
    fill(1000);
    // The position is written straight into the state. With no command given the bay's speed is 0,
    // so the pass measures exactly this position.
    mixer().d.set("open", c.open);
    double before = sink().received.total();
    plant->pass(0.01);
    EXPECT_EQ(sig(kHalfOpen), Value(c.half)) << c.open;
    EXPECT_EQ(sig(kFullOpen), Value(c.full)) << c.open;
    EXPECT_NEAR((sink().received.total() - before) / 0.01, c.rate, 1e-6) << c.open;
  }
}

// The speed changes by 0.1 in a pass of 0.01 s. One second of opening reaches the top speed of
// 0.4, and the first pass without a command leaves 0.3. The bay stays well away from both ends
// throughout, since an end stop would set the speed to 0 and spoil the figures.
TEST_F(MixerTest, BayDecelerationAndReacceleration) {
  build({{"sig_open", kOpen}, {"sig_close", kClose}, {"sigs_is_open", List{kHalfOpen, kFullOpen}}});
  plant->set(kOpen, 1);
  plant->run_for(1);
  plant->set(kOpen, 0);
  plant->pass(0.01);
  EXPECT_NEAR(state("_open_speed").as_real(), 0.3, 1e-12);
  plant->run_for(0.05);
  EXPECT_EQ(state("_open_speed"), Value(0)) << "coasts to a stop, not below";
  plant->set(kOpen, 1);
  plant->set(kClose, 1);
  plant->pass(0.01);
  EXPECT_NEAR(state("_open_speed").as_real(), 0.1, 1e-12) << "opening wins";
  plant->set(kOpen, 0);
  // Five hundredths of a second of closing take 0.5 off the 0.1 left from opening, which gives
  // -0.4. Letting go then slows the bay toward 0 from the negative side, hence -0.3.
  plant->run_for(0.05);
  EXPECT_NEAR(state("_open_speed").as_real(), -0.4, 1e-12);
  plant->set(kClose, 0);
  plant->pass(0.01);
  EXPECT_NEAR(state("_open_speed").as_real(), -0.3, 1e-12);
}

// An override of the position acts on the pouring and the sensors but is not copied into the
// state. One pass of 0.01 s at position 1 pours 200 * 0.01 = 2.
TEST_F(MixerTest, BayOverrides) {
  build({{"sig_open", kOpen},
         {"sig_is_closed", kIsClosed},
         {"sigs_is_open", List{kHalfOpen, kFullOpen}}});
  fill(1000);
  mixer().set_override("open", 1);
  plant->pass(0.01);
  EXPECT_NEAR(sink().received.total(), 2, 1e-9) << "pours at pouring_speed";
  EXPECT_EQ(sig(kHalfOpen), Value(1));
  EXPECT_EQ(sig(kIsClosed), Value(0));
  EXPECT_EQ(state("open"), Value(0));

  // Setting null clears the override, so the position is 0 again and the closed sensor would
  // compute 1. Its own override of 0 must win over that, which shows that 0 counts as a value and
  // not as absent.
  mixer().set_override("open", Value());
  mixer().set_override("sigs_is_open_state", List{Value(), 1});
  mixer().set_override("sig_is_closed_state", 0);
  plant->pass();
  EXPECT_EQ(sig(kHalfOpen), Value(0)) << "a null element leaves the sensor computed";
  EXPECT_EQ(sig(kFullOpen), Value(1));
  EXPECT_EQ(sig(kIsClosed), Value(0));
  // Elements match the sensors by index, so the single 1 here belongs to the half-open sensor.
  mixer().set_override("sigs_is_open_state", List{1});
  plant->pass();
  EXPECT_EQ(sig(kHalfOpen), Value(1));
  EXPECT_EQ(sig(kFullOpen), Value(0)) << "a shorter list leaves the rest computed";
}

// The message marks a change: the first pass logs the new value and the second stays silent.
// Overriding 1 with True is no change, because the comparison is by value and ignores the kind.
TEST_F(MixerTest, ClosedSwitchChangeIsLogged) {
  build({{"sig_open", kOpen}, {"sig_is_closed", kIsClosed}});
  LogCapture log;
  plant->pass();
  plant->pass();
  EXPECT_EQ(log.count("debug: Mixer1: _is_closed is now 1"), 1);
  mixer().set_override("sig_is_closed_state", true);
  plant->pass();
  EXPECT_EQ(log.count("debug: Mixer1: _is_closed is now True"), 0) << "True equals 1";
}

// The raw value is 1000 + 8000 * opening. After 2.5 s it is 5000, an opening of 0.5, so the gate
// moves 0.2 per second with no ramp. With both commands on, opening wins and the gate stops at
// 9000. Closing for 1.25 s takes off 0.25 and gives 7000.
TEST_F(MixerTest, ContinuousGateFeedsBackItsOpening) {
  build({{"sig_open_cont", kOpenCont},
         {"sig_close_cont", kCloseCont},
         {"sig_ai_cont", "IORSH_AI_05"},
         {"sig_is_closed_cont", "IORSH_DI_030"},
         {"cont_min_raw", 1000},
         {"cont_max_raw", 9000}});
  fill(1000);
  struct Step {
    int open, close;
    double seconds;
    int raw, closed;
    Value direction;
  } script[] = {
      {0, 0, 0.1, 1000, 1, Value()},  {1, 0, 2.5, 5000, 0, "open"}, {1, 1, 5.0, 9000, 0, "open"},
      {0, 1, 1.25, 7000, 0, "close"}, {0, 1, 10, 1000, 1, "close"}, {0, 0, 0.1, 1000, 1, Value()},
  };
  for (const auto& s : script) {
    plant->set(kOpenCont, s.open);
    plant->set(kCloseCont, s.close);
    plant->run_for(s.seconds, 0.05);
    // The raw value is an integer, so accumulated rounding in the opening can move it by one; the
    // tolerance allows for that.
    EXPECT_NEAR(sig("IORSH_AI_05").as_real(), s.raw, 1) << s.seconds;
    EXPECT_TRUE(sig("IORSH_AI_05").is_int());
    EXPECT_EQ(sig("IORSH_DI_030"), Value(s.closed)) << s.seconds;
    EXPECT_EQ(state("_cont_direction"), s.direction) << s.seconds;
  }
  mixer().set_override("open_cont", 1);
  mixer().set_override("sig_is_closed_cont_state", 7);
  // This is a copy, so the pass below does not change it and the difference is what that pass
  // poured.
  Contents before = sink().received;
  plant->pass(0.01);
  // The override alone opens the gate: 100 * 0.01 s gives 1, although the gate's own state stays
  // at 0.
  EXPECT_NEAR(sink().received.total() - before.total(), 1, 1e-9) << "100 per second fully open";
  EXPECT_EQ(sig("IORSH_AI_05"), Value(9000));
  EXPECT_EQ(sig("IORSH_DI_030"), Value(7));
  EXPECT_EQ(state("open_cont"), Value(0));
}

// The sink is offered material in each pass, even when there is nothing to give, so it can count
// on one call per cycle. The mixer takes in whatever it is offered without checking its volume: a
// billion of cement fits into a volume of 2.
TEST_F(MixerTest, DischargeOffersTheSinkEveryCycle) {
  build({});
  for (int i = 0; i < 5; ++i) plant->pass();
  EXPECT_EQ(sink().offers, 5);
  EXPECT_TRUE(sink().last_offer.empty()) << "an empty mixer offers an empty map";
  Contents offer{{"Cement", 1e9}, {"Water", 5}};
  EXPECT_EQ(mixer().add_contents(plant->objs, offer, 0, 0), offer);
  EXPECT_EQ(mixer().get_amount(), 1e9 + 5);
  plant->pass();
  // With the bay closed the offer still lists each material, with an amount of 0.
  EXPECT_EQ(sink().last_offer, (Contents{{"Cement", 0}, {"Water", 0}}));
  EXPECT_EQ(mixer().get_info().at("amount"), Value(1e9 + 5));
  EXPECT_EQ(mixer().get_info().at("d"), Value(mixer().d));
}

// Cover open and cover closed are driven as opposites from one value. The hydraulics and fan
// inputs repeat their enable signals unchanged, so an enable of 5 reads back as 5.
TEST_F(MixerTest, StatusMirrorAndLubricationInputs) {
  build({{"sig_is_cover_open", "IORSH_DI_040"},
         {"sig_is_cover_closed", "IORSH_DI_041"},
         {"sig_safety_on", "IORSH_DI_042"},
         {"sig_is_motor_switch_off", "IORSH_DI_043"},
         {"sig_hydraulics_enable", "IORSH_DO_040"},
         {"sig_hydraulics_is_running", "IORSH_DI_044"},
         {"sig_dedusting_fan_enable", "IORSH_DO_041"},
         {"sig_dedusting_fan_is_running", "IORSH_DI_045"},
         {"sig_lubricate", "IORSH_DO_042"},
         {"sig_is_lubricating", "IORSH_DI_046"},
         {"sig_is_lubricating_pulse", "IORSH_DI_047"},
         {"sig_lubrication_malfunction", "IORSH_DI_048"},
         {"sig_is_lubricant_level_low", "IORSH_DI_049"}});
  plant->set("IORSH_DO_040", 1);
  plant->set("IORSH_DO_041", 5);
  plant->pass();
  EXPECT_EQ(sig("IORSH_DI_040"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_041"), Value(1));
  EXPECT_EQ(sig("IORSH_DI_042"), Value(1));
  EXPECT_EQ(sig("IORSH_DI_043"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_044"), Value(1));
  EXPECT_EQ(sig("IORSH_DI_045"), Value(5)) << "the enable's value, as it is";
  EXPECT_EQ(sig("IORSH_DI_046"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_048"), Value(0));

  // An override is passed to some inputs as it is and reduced to 0 or 1 for others: the cover
  // input shows the 2 itself, its opposite turns to 0 because 2 counts as true, and the text yes
  // gives 1 on the lubricant level input.
  mixer().set_override("is_cover_open", 2);
  mixer().set_override("is_safety_on", 0);
  mixer().set_override("is_motor_switch_off", true);
  mixer().set_override("is_lubrication_malfunction", 1);
  mixer().set_override("is_lubricant_level_low", "yes");
  plant->pass();
  EXPECT_EQ(sig("IORSH_DI_040"), Value(2));
  EXPECT_EQ(sig("IORSH_DI_041"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_042"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_043"), Value(true));
  EXPECT_EQ(sig("IORSH_DI_048"), Value(1));
  EXPECT_EQ(sig("IORSH_DI_049"), Value(1));

  // The pulse: one second on, one off, counting only while the pump runs.
  plant->set("IORSH_DO_042", 1);
  struct {
    double after;
    int pulse;
  } pulses[] = {{0.5, 1}, {1.0, 0}, {0.7, 1}};  // 0.5 s, 1.5 s, 2.2 s of lubrication
  // The waits add up, and the whole seconds decide the pulse: 0.5 s lies in second 0 and gives 1,
  // 1.5 s in second 1 gives 0, and 2.2 s in second 2 gives 1.
  for (const auto& p : pulses) {
    plant->run_for(p.after);
    EXPECT_EQ(sig("IORSH_DI_046"), Value(1));
    EXPECT_EQ(sig("IORSH_DI_047"), Value(p.pulse)) << p.after;
  }
  plant->set("IORSH_DO_042", 0);
  plant->run_for(5);
  EXPECT_EQ(sig("IORSH_DI_046"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_047"), Value(1)) << "the counter holds at 2.2 s";
}

// Regression: the lubrication faults given in the description raised their inputs; they exist
// only as the operator's overrides.
TEST_F(MixerTest, LubricationFaultsInTheDescriptionAreNotFaults) {
  build({{"sig_lubrication_malfunction", "IORSH_DI_048"},
         {"sig_is_lubricant_level_low", "IORSH_DI_049"},
         {"is_lubrication_malfunction", 1},
         {"is_lubricant_level_low", 1}});
  plant->pass();
  EXPECT_EQ(sig("IORSH_DI_048"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_049"), Value(0));
}

// The mixer here has neither sink nor volume, and building it still works; such keys are first
// demanded by a tick.
TEST(Mixer, StartsWithItsDefaultsAndDeclaredOverrides) {
  Plant p({{"Mixer1", Map{{"_type", "Mixer"}, {"is_safety_on", 0}}}});
  Node& m = p.node("Mixer1");
  EXPECT_EQ(m.d.at("pouring_speed"), Value(200));
  EXPECT_EQ(m.d.at("is_safety_on"), Value(0));
  // Regression: keys without a default were put into the state as null.
  for (const char* key : {"sink", "volume", "cont_min_raw", "cont_max_raw"})
    EXPECT_FALSE(m.d.contains(key)) << key;
  std::vector<std::string> overrides;
  for (const auto& [k, v] : m._overrides) overrides.push_back(k);
  // The order of the names is checked as well as the names themselves, because the override map
  // keeps the order in which they were declared.
  EXPECT_EQ(overrides,
            (std::vector<std::string>{
                "moisture", "open", "accel", "decel", "sig_is_closed_state", "sigs_is_open_state",
                "open_cont", "sig_is_closed_cont_state", "is_running", "level", "is_cover_open",
                "is_safety_on", "is_motor_switch_off", "rotation_ok", "consistency",
                "is_lubricating", "is_lubrication_malfunction", "is_lubricant_level_low"}));
}

// Each row breaks one thing and keeps the rest valid, so the error can only come from that key.
// The raw range is demanded in the row that configures the continuous gate; the rows without the
// gate leave it out unpunished.
TEST(Mixer, BadDescriptionsFailTheFirstTickNamingNodeAndKey) {
  struct Case {
    const char* name;
    Map desc;
    const char* message;
  } cases[] = {
      {"no sink", {{"volume", 2}}, "Mixer1: key 'sink' is missing"},
      {"no volume", {{"sink", "Sink"}}, "Mixer1: key 'volume' is missing"},
      {"zero volume", {{"sink", "Sink"}, {"volume", 0}}, "Mixer1: key 'volume' must not be 0"},
      {"zero density",
       {{"sink", "Sink"}, {"volume", 2}, {"liquid_density", 0}},
       "Mixer1: key 'liquid_density' must not be 0"},
      {"continuous gate without raw range",
       {{"sink", "Sink"}, {"volume", 2}, {"sig_open_cont", kOpenCont}, {"cont_max_raw", 10}},
       "Mixer1: key 'cont_min_raw' is missing"},
      {"mirror without enable",
       {{"sink", "Sink"}, {"volume", 2}, {"sig_hydraulics_is_running", "IORSH_DI_044"}},
       "Mixer1: key 'sig_hydraulics_enable' is missing"},
      {"signal not in memory",
       {{"sink", "Sink"}, {"volume", 2}, {"sig_start", "IORSH_DO_1000"}},
       "IORSH_DO_1000"},
  };
  for (const auto& c : cases) {
    Map desc = c.desc;
    desc.set("_type", "Mixer");
    // The plant is built outside the try block, so a description refused this early would fail the
    // test: the error belongs to the first pass.
    auto p =
        testing::plant_with_collector({{"Mixer1", desc}, {"Sink", Map{{"_type", "Collector"}}}});
    try {
      p->pass();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
      // The node's name must open the message. This matters most for the unknown signal, where the
      // expected text above holds the signal name alone.
      EXPECT_EQ(std::string(e.what()).rfind("Mixer1", 0), 0u) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace zeb
