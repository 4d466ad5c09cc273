// Conveyer and Conveyer3.
#include "zebsimulator/equipment/conveyer.h"

#include <gtest/gtest.h>

#include "transport_support.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/equipment/conveyer3.h"

namespace zeb {
namespace {

using testing::Line;
using testing::LogCapture;
using testing::Tank;

// A belt of `length_sec` 5 running on "IORSH_DO_001" into the tank "T", plus `extra` keys.
Structure belt(Map extra = {}) {
  Map c{{"_type", "Conveyer"}, {"length_sec", 5}, {"sink", "T"}, {"sig_start", "IORSH_DO_001"}};
  // Extras go in last, so they can replace the defaults: tests use this to change the length, the
  // sink and even the type.
  for (const auto& [k, v] : extra) c.set(k, v);
  return {{"C", c}, {"T", Map{{"_type", "Tank"}}}};
}

// Transport time is length_sec divided by speed: 5 / 1.0 gives 5 s, and 5 / 0.5 gives 10 s when a
// fast command is wired but off.
TEST(Conveyer, TransportTimeFollowsBeltSpeed) {
  struct {
    const char* name;
    Map extra;
    int start;
    double arrival;  // seconds after loading; < 0: never
  } cases[] = {
      {"full speed", {}, 1, 5.0},
      {"half speed (fast command off)", {{"sig_fast", "IORSH_DO_002"}}, 1, 10.0},
      {"standing", {}, 0, -1},
  };
  for (auto& c : cases) {
    Line p(belt(c.extra));
    p.set("IORSH_DO_001", c.start);
    const double loaded_at = p.t;
    // The load goes on before the first pass, so loaded_at is the exact start of its journey.
    p.node("C").add_contents(p.objs, {{"Cement", 30}, {"Water", 10}}, p.t, 0.01);
    // 12 s outlasts the slowest expected arrival of 10 s, so a load still on the belt afterwards
    // is there because the belt stands.
    p.run_for(12);
    Tank& tank = p.get<Tank>("T");
    // A tank that was never offered anything keeps first_arrival at -1, which is why a negative
    // arrival in the table can mean never.
    if (c.arrival < 0) {
      EXPECT_EQ(tank.first_arrival, -1) << c.name;
      EXPECT_EQ(p.node("C").get_amount(), 40) << c.name;
      EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0)) << c.name;
      continue;
    }
    // Arrives in the first cycle at which the belt has travelled far enough.
    EXPECT_GE(tank.first_arrival - loaded_at, c.arrival - 1e-9) << c.name;
    // The upper bound allows one cycle of 0.01 s plus a little for rounding, because arrival is
    // only noticed on a pass.
    EXPECT_LE(tank.first_arrival - loaded_at, c.arrival + 0.011) << c.name;
    EXPECT_EQ(tank.contents, (Contents{{"Cement", 30}, {"Water", 10}})) << c.name;
    EXPECT_EQ(p.node("C").get_amount(), 0) << c.name;
    EXPECT_EQ(dynamic_cast<Conveyer&>(p.node("C")).queued(), 0u) << c.name;
  }
}

// The start signal is never set, so the belt has not moved between offers and all of them share
// one place on it: five offers of 2 become one queue entry of 10.
TEST(Conveyer, StandingBeltMergesOffersAndReportsLoad) {
  Line p(belt({{"sig_is_empty", "IORSH_DI_001"}}));
  auto& c = p.get<Conveyer>("C");
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  for (int i = 0; i < 5; ++i) {
    c.add_contents(p.objs, {{"Aggregate", 2}}, p.t, 0.01);
    p.pass();
  }
  EXPECT_EQ(c.queued(), 1u);
  EXPECT_EQ(c.get_amount(), 10);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  c.add_contents(p.objs, {}, p.t, 0.01);
  EXPECT_EQ(c.queued(), 1u) << "an empty offer is merged too";
}

// Regression: loads whose amounts do not sum exactly left a rounding rest in the belt's amount
// after unloading, and the belt reported itself loaded for ever.
TEST(Conveyer, UnloadedBeltIsEmptyDespiteRounding) {
  Line p(belt({{"sig_is_empty", "IORSH_DI_002"}}));
  p.set("IORSH_DO_001", 1);
  auto& c = p.get<Conveyer>("C");
  // The thirds and the 0.1, 0.2, 0.7 mix cannot be summed exactly in binary. The 0.3 s pass after
  // each load moves the belt on, so the loads sit at different places and leave one by one.
  for (double amount : {0.1, 0.2, 0.7, 1e-3, 3.3}) {
    c.add_contents(p.objs, {{"Cement", amount}, {"Water", amount / 3}}, p.t, 0.01);
    p.pass(0.3);
  }
  // The last load needs 5 s to reach the end, so 8 s empties the belt.
  p.run_for(8);
  EXPECT_EQ(c.queued(), 0u);
  // Compared for equality and not with a tolerance, since even a tiny rest would keep the belt
  // from counting as empty.
  EXPECT_EQ(c.d.at("_amount"), Value(0.0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
}

// Regression: with a source wired, the source's empty offers kept the queue from ever running
// dry, so the rounding rest of the running amount was never cleared and the empty input stayed
// off after some loads. Every load must give the empty input back once it has fallen off.
TEST(Conveyer, EmptyInputReturnsAfterEveryLoadFromAWiredSource) {
  for (const char* type : {"Conveyer", "Screw"}) {
    // The type and the length in the extras replace the belt defaults, so the same checks run for
    // both classes on a short belt of 1.3 s.
    Structure s = belt({{"_type", type}, {"sig_is_empty", "IORSH_DI_002"}, {"length_sec", 1.3}});
    s.set("F", Map{{"_type", "Feeder"}, {"sink", "C"}, {"rate", 37.3}, {"stock", Map{}}});
    Line p(s);
    p.set("IORSH_DO_001", 1);
    auto& feeder = p.get<testing::Feeder>("F");
    auto& c = p.get<Conveyer>("C");
    for (double amount : {12.7, 3.1, 0.3, 25.9, 7.77, 1.01, 19.3, 4.4}) {
      // The stock is refilled in place while the plant keeps running, so rounding left by one load
      // would carry over into the next.
      feeder.stock = {{"Aggregate", amount * 0.7}, {"Water", amount * 0.3}};
      p.run_for(6);
      EXPECT_LT(feeder.stock.total(), 1e-9) << type << " " << amount;
      // Entries in the queue do not mean material: the empty input must read 1 while the queue
      // still holds the feeder's empty shares. The flag therefore cannot be taken from the queue
      // length.
      EXPECT_GT(c.queued(), 0u) << type << " " << amount << ": the source offers empty shares";
      EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1))
          << type << " " << amount << ", rest " << c.d.at("_amount").repr();
      EXPECT_EQ(c.get_amount(), 0) << type << " " << amount;
    }
    // 74.48 is the sum of the eight loads, so clearing the rest on the belt must not lose material
    // on the way to the tank.
    EXPECT_NEAR(p.get<Tank>("T").contents.total(), 74.48, 1e-9) << type;
  }
}

// The analog command maps linearly as value / 4096 * 0.9 + 0.1, so 2048 gives 0.55 and 0 gives
// 0.1. It takes precedence over the digital commands, whose meaning depends on which of them are
// wired: both off is 0.5, but slow alone and off is 1.0.
TEST(Conveyer, SpeedSelection) {
  struct {
    const char* name;
    Map sigs;  // configured speed keys -> value of their signal
    double speed;
  } cases[] = {
      {"none", {}, 1.0},
      {"analog 2048", {{"sig_speed", 2048}}, 0.55},
      {"analog 4096", {{"sig_speed", 4096}}, 1.0},
      {"analog 0", {{"sig_speed", 0}}, 0.1},
      {"analog -455", {{"sig_speed", -455}}, -455.0 / 4096 * 0.9 + 0.1},
      {"analog -456 below 0", {{"sig_speed", -456}}, -456.0 / 4096 * 0.9 + 0.1},
      {"analog wins over fast", {{"sig_speed", 0}, {"sig_fast", 1}}, 0.1},
      {"slow+fast, neither", {{"sig_slow", 0}, {"sig_fast", 0}}, 0.5},
      {"slow+fast, slow", {{"sig_slow", 1}, {"sig_fast", 0}}, 0.25},
      {"slow+fast, both", {{"sig_slow", 1}, {"sig_fast", 1}}, 1.0},
      {"slow only, off", {{"sig_slow", 0}}, 1.0},
      {"slow only, on", {{"sig_slow", 1}}, 0.5},
      {"fast only, off", {{"sig_fast", 0}}, 0.5},
      {"fast only, on", {{"sig_fast", 1}}, 1.0},
  };
  for (auto& c : cases) {
    Map extra;
    // Digital signals are numbered from 10 in the order of the map, and sig_speed uses up no
    // number.
    int index = 10;
    for (const auto& [key, v] : c.sigs)
      extra.set(key, key == "sig_speed" ? "IORSH_AO_10" : do_name(index++));
    Line p(belt(extra));
    // The counter restarts so that this loop, walking the same map in the same order, gives each
    // key the signal name it was wired to above.
    index = 10;
    for (const auto& [key, v] : c.sigs)
      p.set(key == "sig_speed" ? "IORSH_AO_10" : do_name(index++), v);
    p.pass();
    EXPECT_NEAR(p.node("C").d.at("speed").as_real(), c.speed, 1e-12) << c.name;
  }
  // These two lines pin the table's edge: -455 gives about 0.00002 and -456 about -0.0002. The
  // table expects the negative speed as it is, so the formula's result is not clamped at 0.
  EXPECT_LT(-456.0 / 4096 * 0.9 + 0.1, 0);
  EXPECT_GT(-455.0 / 4096 * 0.9 + 0.1, 0);
}

// The speed input is the belt speed scaled to 8191 and cut to an integer, and it reads 0 while the
// belt is not running, whatever the speed command says.
TEST(Conveyer, RunningAndSpeedFeedback) {
  Line p(belt({{"sig_is_running", "IORSH_DI_001"},
               {"sig_is_not_running", "IORSH_DI_002"},
               {"sig_rotation_ok", "IORSH_DI_003"},
               {"sig_rotation_not_ok", "IORSH_DI_004"},
               {"sig_speed_in", "IORSH_AI_01"},
               {"sig_speed", "IORSH_AO_01"}}));
  // Full speed is commanded before the start signal, so the zero expected below comes from the
  // standing belt and not from a missing command.
  p.set("IORSH_AO_01", 4096);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(0));
  p.set("IORSH_DO_001", 1);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(0));
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(8191));
  p.set("IORSH_AO_01", 2048);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(4505)) << "0.55 * 8191 truncated";

  // Overrides change what is reported, not the running state itself.
  Node& c = p.node("C");
  c.set_override("is_running", 0);
  c.set_override("rotation_ok", 0);
  p.pass();
  // Both members of each signal pair follow the override, so running and not running stay
  // opposites.
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(0));
  EXPECT_EQ(c.d.at("is_running"), Value(1));
  // Only is_running is released; rotation_ok stays overridden to 0. The speed input comes back all
  // the same, so it depends on the running state alone: 0.5 * 8191 = 4095.5, cut to 4095.
  c.set_override("is_running", Value());
  c.set_override("speed", 0.5);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(4095));
}

// Wiring a stop signal changes what start means. Without one, start is a run command and the belt
// stops when it is released; with one, a start pulse latches until stop comes.
TEST(Conveyer, StartStopRulesAndLog) {
  struct Step {
    int start, stop;
    int running;
  };
  struct {
    const char* name;
    bool has_stop;
    std::vector<Step> steps;
    std::vector<std::string> log;
  } cases[] = {
      {"run command",
       false,
       {{1, 0, 1}, {1, 0, 1}, {0, 0, 0}},
       {"info: C: got start signal", "info: C: start signal ended"}},
      {"start and stop pulses",
       true,
       {{1, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}},
       {"info: C: got start signal", "info: C: got stop signal"}},
      {"both held toggles every cycle",
       true,
       {{1, 1, 1}, {1, 1, 0}, {1, 1, 1}},
       {"info: C: got start signal", "info: C: got stop signal", "info: C: got start signal"}},
  };
  for (auto& c : cases) {
    LogCapture log;
    Line p(belt(c.has_stop ? Map{{"sig_stop", "IORSH_DO_002"}} : Map{}));
    for (const auto& s : c.steps) {
      // Both commands are written in every case, but the second has an effect only where sig_stop
      // is wired to it.
      p.set("IORSH_DO_001", s.start);
      p.set("IORSH_DO_002", s.stop);
      p.pass();
      EXPECT_EQ(p.node("C").d.at("is_running"), Value(s.running)) << c.name;
      EXPECT_EQ(p.node("C").d.at("rotation_ok"), Value(s.running)) << c.name;
    }
    // Log lines mark changes, not states: start held for two passes is logged once.
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

// A flap position runs from 0 upwards and is reported open from 0.9. Opening at 0.5 per second
// reaches that after 1.8 s; closing from 0.9 within 0.9 s means 1 per second.
TEST(Conveyer, OutputFlapsMoveAndReport) {
  Line p(belt({{"sig_output_flap", "IORSH_DO_002"},
               {"sig_output_flap_is_open", "IORSH_DI_002"},
               {"sig_output_flap2", "IORSH_DO_003"},
               {"sig_output_flap2_is_open", "IORSH_DI_003"}}));
  Node& c = p.node("C");
  p.set("IORSH_DO_002", 1);
  // After 1.79 s the position is about 0.895, one pass short of the limit.
  p.run_for(1.79);
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0));
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1)) << "open after 1.8 s at 0.5 per second";
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(0));
  p.set("IORSH_DO_002", 0);
  p.run_for(0.9);
  EXPECT_NEAR(c.d.at("output_flap").as_real(), 0.0, 1e-12) << "closes in 0.9 s more";
  p.pass();
  EXPECT_EQ(c.d.at("output_flap"), Value(0.0)) << "and stops at 0";
  // 0.95 lies above the limit, so the second flap is reported open although its command was never
  // given.
  c.set_override("output_flap2", 0.95);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(1));
  EXPECT_EQ(c.d.at("output_flap2").as_real(), 0.0) << "the flap itself did not move";
}

// The accepted amount is _capacity times the time the belt has travelled since the last load, at
// most dt. With 100 and 0.01 that is 1 per cycle.
TEST(Conveyer, CapacityWindow) {
  Line p(belt({{"_capacity", 100}}));
  auto& c = p.get<Conveyer>("C");
  p.set("IORSH_DO_001", 1);
  // Empty queue: the first offer is limited to _capacity * dt.
  EXPECT_EQ(c.add_contents(p.objs, {{"Aggregate", 5}}, p.t, 0.01).total(), 1.0);
  // Belt has not moved since: window 0, nothing accepted, all-zero amounts returned.
  Contents none = c.add_contents(p.objs, {{"Aggregate", 3}, {"Water", 1}}, p.t, 0.01);
  EXPECT_EQ(none, (Contents{{"Aggregate", 0}, {"Water", 0}}));
  // One cycle of belt travel at speed 1: up to 1 again, materials scaled alike.
  p.pass();
  // The offer totals 4 and the limit is 1, so each material is scaled by 0.25: 3 becomes 0.75 and
  // 1 becomes 0.25.
  Contents part = c.add_contents(p.objs, {{"Aggregate", 3}, {"Water", 1}}, p.t, 0.01);
  EXPECT_NEAR(part.get("Aggregate"), 0.75, 1e-9);
  EXPECT_NEAR(part.get("Water"), 0.25, 1e-9);
  // An offer within the limit comes back as given; the window never exceeds dt.
  p.run_for(0.5);
  // The belt ran for 0.5 s without an offer, yet still only 1 is accepted and not 50: unused
  // capacity is not saved up.
  EXPECT_NEAR(c.add_contents(p.objs, {{"Aggregate", 5}}, p.t, 0.01).total(), 1.0, 1e-9);
  p.pass();
  EXPECT_EQ(c.add_contents(p.objs, {{"Aggregate", 0.5}}, p.t, 0.01).total(), 0.5);
  // An override sets or replaces the limit.
  c.set_override("_capacity", 0);
  p.pass();
  EXPECT_EQ(c.add_contents(p.objs, {{"Aggregate", 0.5}}, p.t, 0.01).total(), 0.0);
  // The accepted amounts were 1, 0, 1, 1, 0.5 and 0. Barely half a second has passed on a 5 s
  // belt, so nothing has fallen off yet.
  EXPECT_NEAR(c.get_amount(), 3.5, 1e-9);
}

TEST(Conveyer, PartialTakeLeavesRestAtFront) {
  Structure s = belt();
  // The tank now takes half of whatever it is offered, which forces the belt to keep a rest.
  s.at("T").as_map().set("take", 0.5);
  Line p(s);
  auto& c = p.get<Conveyer>("C");
  auto& tank = p.get<Tank>("T");
  p.set("IORSH_DO_001", 1);
  c.add_contents(p.objs, {{"Aggregate", 8}}, p.t, 0.01);
  p.pass();
  // The pass before this offer moved the belt, so the 100 becomes a second entry instead of
  // merging with the 8.
  c.add_contents(p.objs, {{"Aggregate", 100}}, p.t, 0.01);
  while (tank.offers == 0 && p.t < 200) p.pass();
  // The first load arrived and half of it stayed; the second waits behind it.
  const int offers = tank.offers;
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(tank.contents.total(), 4);
  p.set("IORSH_DO_001", 0);
  p.pass();
  EXPECT_EQ(tank.offers, offers + 1) << "the rest is offered again while the belt stands";
  // The first offer of 8 left 4 in the tank; the rest of 4 is offered next and 2 of it is taken,
  // giving 6.
  EXPECT_EQ(tank.contents.total(), 6);
  EXPECT_EQ(c.queued(), 2u);
  // What was taken and what remains must add up to the 8 + 100 loaded, so a partial take neither
  // loses nor doubles material.
  EXPECT_NEAR(c.get_amount() + tank.contents.total(), 108, 1e-9);
}

TEST(Conveyer, AmountOverrideDrivesEmptyFlag) {
  Line p(belt({{"sig_is_empty", "IORSH_DI_001"}}));
  Node& c = p.node("C");
  c.set_override("_amount", 7);
  p.pass();
  EXPECT_EQ(c.get_amount(), 7);
  EXPECT_EQ(c.get_info().at("amount"), Value(7.0));
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(c.d.at("_amount"), Value(0)) << "own bookkeeping unchanged";
  c.set_override("is_empty", 1);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  // The node's own is_empty is 0 although its own amount is 0: it is worked out from the
  // overridden amount of 7. The is_empty override then changes only what is reported.
  EXPECT_EQ(c.d.at("is_empty"), Value(0));
}

// Without an override every fault input shows the healthy state, which is 0 for a malfunction
// signal and 1 for an ok signal. One override can feed two signals of opposite sense, as
// _fuse_malfunction and _safety_rope_ok do.
TEST(Conveyer, FaultInputsFollowOverrides) {
  struct {
    const char* override_key;
    Value value;
    const char* sig_key;
    Value idle, faulted;
  } cases[] = {
      {"_fuse_malfunction", 1, "sig_fuse_malfunction", 0, 1},
      {"_fuse_malfunction", 1, "sig_fuse_ok", 1, 0},
      {"_fuse_or_thermal_protection_malfunction", 1, "sig_fuse_or_thermal_protection_malfunction",
       0, 1},
      {"_frequency_changer_malfunction", true, "sig_frequency_changer_malfunction", 0, true},
      {"_safety_rope_ok", 0, "sig_safety_rope_ok", 1, 0},
      {"_safety_rope_ok", 0, "sig_safety_rope_not_ok", 0, 1},
      {"_off_track", true, "sig_off_track", 0, 1},
  };
  for (auto& c : cases) {
    // Each case wires just one fault key, all to the same input, so a reading can only come from
    // the key under test.
    Line p(belt({{c.sig_key, "IORSH_DI_005"}}));
    p.pass();
    EXPECT_EQ(p.sig("IORSH_DI_005"), c.idle) << c.sig_key;
    p.node("C").set_override(c.override_key, c.value);
    p.pass();
    EXPECT_EQ(p.sig("IORSH_DI_005"), c.faulted) << c.sig_key;
  }
}

// A bad description has to be refused while the plant is being built, with the full message
// compared. Missing and null lengths are told apart as nothing and None.
TEST(Conveyer, LoadingChecks) {
  struct {
    const char* name;
    Map extra;
    const char* error;
  } cases[] = {
      {"length missing",
       {{"length_sec", "drop"}},
       "C: 'length_sec' must be given and above 0, got nothing"},
      {"length null",
       {{"length_sec", Value()}},
       "C: 'length_sec' must be given and above 0, got None"},
      {"length zero", {{"length_sec", 0}}, "C: 'length_sec' must be given and above 0, got 0"},
      {"length negative",
       {{"length_sec", -1.5}},
       "C: 'length_sec' must be given and above 0, got -1.5"},
      {"horn without duration", {{"horn", 1}}, "C: 'horn' is set but 'horn_duration' is not given"},
      {"horn with null duration",
       {{"horn", "IORSH_DO_005"}, {"horn_duration", Value()}},
       "C: 'horn' is set but 'horn_duration' is not given"},
  };
  for (auto& c : cases) {
    Structure s = belt(c.extra);
    // The text drop is a marker of this table: it stands for a description without the key, since
    // extras can only add or replace.
    if (c.extra.contains("length_sec") && c.extra.at("length_sec") == Value("drop"))
      s.at("C").as_map().erase("length_sec");
    try {
      Line p(s);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const StructureError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // A horn of 0 counts as not set, so no duration is demanded.
  Line ok(belt({{"horn", 0}}));
  EXPECT_EQ(ok.node("C").d.at("length_sec"), Value(5));
}

TEST(Conveyer, MissingKeysFailTheFirstTick) {
  struct {
    const char* name;
    const char* drop;
    Map extra;
    const char* error;
  } cases[] = {
      {"no sig_start", "sig_start", {}, "C: key 'sig_start' is missing"},
      {"no sink", "sink", {}, "C: key 'sink' is missing"},
      {"sink names nothing", "", {{"sink", "Nowhere"}}, "sink 'Nowhere'"},
      {"signal not in memory", "", {{"sig_stop", "IORSH_DO_1000"}}, "IORSH_DO_1000"},
  };
  for (auto& c : cases) {
    Structure s = belt(c.extra);
    // An empty drop name means that nothing is removed and the fault comes from the extras.
    if (*c.drop) s.at("C").as_map().erase(c.drop);
    if (std::string(c.name) == "sink names nothing") s.erase("T");
    try {
      Line p(s);
      // Building the line is inside the try as well, so the case passes whichever of the two
      // raises the error. Only part of the message is compared.
      p.node("C").tick(p.objs, p.t, 0.01, p.mem);
      ADD_FAILURE() << c.name << ": ticked";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(Conveyer, DeclaredOverridesAndInfo) {
  Line p(belt());
  Node& c = p.node("C");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c._overrides) {
    keys.push_back(k);
    // Declared overrides start out null, which means not overridden; the keys must exist from the
    // start so that they can be listed.
    EXPECT_TRUE(v.is_null()) << k;
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "is_running", "is_empty", "speed", "rotation_ok", "output_flap", "output_flap2",
                "output_flap_open_speed", "output_flap_close_speed", "_fuse_malfunction",
                "_fuse_or_thermal_protection_malfunction", "_frequency_changer_malfunction",
                "_safety_rope_ok", "_off_track", "_capacity", "_amount"}));
  EXPECT_EQ(c.d.at("speed_min"), Value(0.1));
  EXPECT_EQ(c.d.at("is_empty"), Value(1));
  Map info = c.get_info();
  // The two entries are d and the amount; a further entry would fail here.
  EXPECT_EQ(info.size(), 2u);
  EXPECT_EQ(info.at("d"), Value(c.d));
}

// This class accepts offers in full and only adds them up: two offers of 5 give 10, and after a
// second of passes the named sink has still not been offered anything.
TEST(Conveyer3, KeepsEveryOfferAndPassesNothingOn) {
  Line p({{"C3", Map{{"_type", "Conveyer3"}, {"sink", "T"}}}, {"T", Map{{"_type", "Tank"}}}});
  Node& c = p.node("C3");
  Contents offer{{"Cement", 4}, {"Water", 1}};
  EXPECT_EQ(c.add_contents(p.objs, offer, p.t, 0.01), offer);
  p.run_for(1);
  EXPECT_EQ(c.add_contents(p.objs, offer, p.t, 0.01), offer);
  EXPECT_EQ(c.get_amount(), 10);
  EXPECT_EQ(p.get<Tank>("T").offers, 0);
  EXPECT_EQ(c.get_info().at("amount"), Value(10.0));
  EXPECT_EQ(c.d.at("running"), Value(0));
  EXPECT_TRUE(c._overrides.contains("running"));
}

}  // namespace
}  // namespace zeb
