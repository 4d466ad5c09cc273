// The skip lift: travel rules, switches by range, top and semi-top discharge, weighing.
#include "zebsimulator/equipment/lift.h"

#include <gtest/gtest.h>

#include "lift_mixer_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Collector;
using testing::LogCapture;
using testing::Plant;

// The go and brake signals are commands that the tests set; the switch signals are written by the
// lift's tick and read back through sig().
constexpr const char* kGoUp = "IORSH_DO_001";
constexpr const char* kGoWait = "IORSH_DO_002";
constexpr const char* kGoDown = "IORSH_DO_003";
constexpr const char* kUnbrake = "IORSH_DO_004";
constexpr const char* kIsDown = "IORSH_DI_001";
constexpr const char* kIsWaiting = "IORSH_DI_002";
constexpr const char* kIsSemi = "IORSH_DI_003";
constexpr const char* kIsUp = "IORSH_DI_004";

// The presence of sig_go_down selects between two travel rules: with it an uncommanded skip holds
// its place, without it the skip descends whenever nothing hoists it.
Map lift_description(bool with_go_down) {
  Map m{{"_type", "Lift"},
        {"sink", "Sink"},
        {"sig_go_up", kGoUp},
        {"sig_go_wait", kGoWait},
        {"sig_unbrake", kUnbrake},
        {"sig_is_down", kIsDown},
        {"sig_is_waiting", kIsWaiting},
        {"sig_is_in_empty_semi", kIsSemi},
        {"sig_is_up", kIsUp}};
  if (with_go_down) m.set("sig_go_down", kGoDown);
  return m;
}

// build() replaces the whole plant, so a test may call it repeatedly for a fresh skip at position
// 0, but references taken from lift() or sink() die with the old plant. Extra keys are set last
// and therefore replace the standard ones.
struct LiftTest : ::testing::Test {
  void build(bool with_go_down = true, Map extra = {}) {
    Map desc = lift_description(with_go_down);
    for (const auto& [k, v] : extra) desc.set(k, v);
    plant = testing::plant_with_collector({{"Lift1", desc}, {"Sink", Map{{"_type", "Collector"}}}});
  }
  Node& lift() { return plant->node("Lift1"); }
  Collector& sink() { return static_cast<Collector&>(plant->node("Sink")); }
  // Reads the skip's own state in d, so a position override does not show here.
  double position() { return lift().d.at("position").as_real(); }
  // Moves the skip without a tick; the switch signals keep their old values until the next pass.
  void place(double p) { lift().d.set("position", p); }
  Value sig(const char* s) { return plant->sig(s); }

  std::unique_ptr<Plant> plant;
};

// The skip climbs 0.1 per second, and the first pass already counts for 0.01 s. The bottom switch
// is still on at 0.096 and off at 0.106, the semi-top switch is off at 0.896 and on at 0.906, and
// the top switch is on at 0.956.
TEST_F(LiftTest, FullClimbPassesTheSwitchesInTurn) {
  build();
  plant->set(kGoUp, 1);
  plant->pass();
  EXPECT_EQ(sig(kIsDown), Value(1));
  plant->run_for(0.95);  // 0.96 s: past 0.0 + 0.096
  EXPECT_EQ(sig(kIsDown), Value(1));
  plant->run_for(0.1);  // 1.06 s: position 0.106
  EXPECT_EQ(sig(kIsDown), Value(0));
  plant->run_for(7.9);  // 8.96 s
  EXPECT_EQ(sig(kIsSemi), Value(0));
  plant->run_for(0.1);  // 9.06 s
  EXPECT_EQ(sig(kIsSemi), Value(1));
  EXPECT_EQ(sig(kIsUp), Value(0));
  plant->run_for(0.5);  // 9.56 s
  EXPECT_EQ(sig(kIsUp), Value(1));
  EXPECT_EQ(sig(kIsSemi), Value(1)) << "the semi-top switch stays on at the top";
  plant->run_for(1.0);
  // After 10.56 s the unclamped position would be 1.056, so an exact 1 shows the stop at the top.
  EXPECT_EQ(lift().d.at("position"), Value(1));
}

// Descent runs at 0.15 per second with no command set: after 5.95 s the skip is at 0.1075, just
// above the bottom range, and after 6.05 s at 0.0925, inside it. By 6.7 s it would have passed
// zero, so the clamp leaves exactly 0.
TEST_F(LiftTest, WithoutGoDownTheSkipDescendsWheneverNotHoisted) {
  build(/*with_go_down=*/false);
  place(1.0);
  plant->run_for(5.95);
  EXPECT_EQ(sig(kIsDown), Value(0));
  plant->run_for(0.1);
  EXPECT_EQ(sig(kIsDown), Value(1));
  plant->run_for(0.65);  // 6.7 s
  EXPECT_EQ(lift().d.at("position"), Value(0));
}

// The steps reveal both the priority and the speed used: over 0.1 s, +0.01 is hoisting, -0.015 is
// lowering and -0.02 is free fall with the brake released. The last case starts at 0.005, less
// than one lowering step from the bottom, so only 0.005 is travelled.
TEST_F(LiftTest, TravelTakesTheFirstCommandThatApplies) {
  struct Case {
    const char* name;
    bool with_go_down;
    std::vector<const char*> on;
    double from;
    double step;  // position change over 0.1 s
  } cases[] = {
      {"hoisting wins over lowering", true, {kGoUp, kGoDown}, 0.5, +0.01},
      {"waiting below 0.7 climbs", true, {kGoWait}, 0.5, +0.01},
      {"waiting at 0.75 holds", true, {kGoWait}, 0.75, 0},
      {"waiting at 0.75 without go-down descends", false, {kGoWait}, 0.75, -0.015},
      {"lowering", true, {kGoDown}, 0.5, -0.015},
      {"brake released while go-down is off", true, {kUnbrake}, 0.5, -0.02},
      {"lowering wins over the brake", true, {kGoDown, kUnbrake}, 0.5, -0.015},
      {"no command with go-down configured", true, {}, 0.5, 0},
      {"no command without go-down", false, {}, 0.5, -0.015},
      {"clamped at the bottom", true, {kGoDown}, 0.005, -0.005},
  };
  for (const auto& c : cases) {
    build(c.with_go_down);
    place(c.from);
    for (const char* s : c.on) plant->set(s, 1);
    // One single step of 0.1 s, so a case cannot cross into another range and change its rule
    // halfway.
    plant->pass(0.1);
    EXPECT_NEAR(position() - c.from, c.step, 1e-12) << c.name;
  }
}

TEST_F(LiftTest, WaitingPosition) {
  build();
  plant->set(kGoWait, 1);
  plant->run_for(10);
  // A pass climbs 0.001, so the skip stops at most about one step beyond 0.7, which the tolerance
  // of 0.0011 covers.
  EXPECT_NEAR(position(), 0.7, 0.0011);
  EXPECT_EQ(sig(kIsWaiting), Value(1));

  // Without go-down the skip climbs below 0.7 and descends above it: the switch flickers.
  build(/*with_go_down=*/false);
  plant->set(kGoWait, 1);
  plant->run_for(8);
  int on = 0, off = 0;
  for (int i = 0; i < 20; ++i) {
    plant->pass();
    (sig(kIsWaiting).truthy() ? on : off)++;
    // Here the skip alternates between climbing 0.001 and descending 0.0015 around 0.7, so the
    // tolerance has to cover the larger, downward step.
    EXPECT_NEAR(position(), 0.7, 0.0016);
  }
  EXPECT_GT(on, 0);
  EXPECT_GT(off, 0);
}

// At 0.9 the skip is outside the normal waiting range of 0.7 to 0.8. The override raises the upper
// limit to 1, and a single pass must both store the new range and switch the signal on, so the
// range has to be updated before the switches are computed.
TEST_F(LiftTest, WaitingRangeFollowsWaitWithTopInTheSameCycle) {
  build();
  place(0.9);
  plant->pass();
  EXPECT_EQ(sig(kIsWaiting), Value(0));
  EXPECT_EQ(lift().d.at("pos_waiting"), Value(List{0.7, 0.8}));
  lift().set_override("wait_with_top", 1);
  plant->pass();
  EXPECT_EQ(sig(kIsWaiting), Value(1));
  EXPECT_EQ(lift().d.at("pos_waiting"), Value(List{0.7, 1}));
}

// Half a second empties 500 of 1000 in the top range, a rate of 1000 per second, and 250 in the
// semi-top range, which pours at half that rate. No command is set and go-down is configured, so
// the skip keeps its position while it pours.
TEST_F(LiftTest, TipsFullyAtTheTopAndHalfInTheSemiTopRange) {
  struct Case {
    double position;
    double left_after_half_second;
  } cases[] = {{0.97, 500}, {0.92, 750}, {0.85, 1000}};
  for (const auto& c : cases) {
    build();
    plant->pass();
    lift().add_contents(plant->objs, {{"Aggregate", 800}, {"Cement", 200}}, 0, 0);
    place(c.position);
    plant->run_for(0.5);
    double left = lift().get_amount();  // not at the bottom: minus the skip's weight
    EXPECT_EQ(left, -260) << c.position;
    Contents load = Contents::from_value(lift().d.at("_contents"));
    EXPECT_NEAR(load.total(), c.left_after_half_second, 1e-6) << c.position;
    EXPECT_NEAR(load.get("Aggregate") / load.total(), 0.8, 1e-12) << "the mix leaves as held";
    EXPECT_NEAR(sink().received.total(), 1000 - c.left_after_half_second, 1e-6) << c.position;
  }
  // Continues with the plant of the last case, where the skip stands at 0.85 still holding the
  // full 1000.
  plant->run_for(1.5);
  EXPECT_EQ(sink().offers, 0) << "below the semi-top range nothing is offered";
  place(1.0);
  // At 1000 per second the load needs one second; the extra 0.01 s gives one more pass to clear a
  // rounding remainder.
  plant->run_for(1.01);
  EXPECT_NEAR(sink().received.total(), 1000, 1e-9);
}

// At the bottom the amount is the load alone, 40; elsewhere it is minus self_weight whatever the
// skip holds, -260 by default and -300 with the override.
TEST_F(LiftTest, WeighsItsLoadOnlyAtTheBottom) {
  build();
  lift().add_contents(plant->objs, {{"Water", 40}}, 0, 0);
  EXPECT_EQ(lift().get_amount(), 40);
  EXPECT_EQ(lift().get_info().at("amount"), Value(40.0));
  place(0.5);
  EXPECT_EQ(lift().get_amount(), -260);
  lift().set_override("self_weight", 300);
  EXPECT_EQ(lift().get_info().at("amount"), Value(-300.0));
  // The skip itself stays at 0.5, yet the overridden 0.05 lies in the bottom range, so the load is
  // weighed again.
  lift().set_override("position", 0.05);
  EXPECT_EQ(lift().get_amount(), 40) << "the position override decides the weighing";
  EXPECT_EQ(lift().get_info().at("d"), Value(lift().d));
}

// The warning needs both a position away from the bottom and something in the offer. It does not
// refuse the material: the whole offer is returned as taken and the 30 is added to the load.
TEST_F(LiftTest, LoadingAwayFromTheBottomIsWarnedAndAccepted) {
  build();
  LogCapture log;
  lift().add_contents(plant->objs, {{"Cement", 0}}, 0, 0);
  place(0.5);
  lift().add_contents(plant->objs, {}, 0, 0);
  EXPECT_EQ(log.count("warning: Lift1: pouring to lift in non-down position!"), 0)
      << "an empty offer is no loading";
  Contents offer{{"Cement", 30}};
  EXPECT_EQ(lift().add_contents(plant->objs, offer, 0, 0), offer);
  EXPECT_EQ(log.count("warning: Lift1: pouring to lift in non-down position!"), 1);
  EXPECT_EQ(Contents::from_value(lift().d.at("_contents")).get("Cement"), 30);
}

// An override beats the computed state for its own switch only. The two door inputs are
// complements fed by one flag, so DI_012 reads 1 at rest and drops to 0 when _is_door_open is
// forced.
TEST_F(LiftTest, OverridesForceSwitchesAndFaults) {
  build(true, {{"sig_is_total", "IORSH_DI_010"},
               {"sig_is_door_open", "IORSH_DI_011"},
               {"sig_is_not_door_open", "IORSH_DI_012"},
               {"sig_is_rope_loose", "IORSH_DI_013"},
               {"sig_fuse_malfunction", "IORSH_DI_014"}});
  place(0.5);
  plant->pass();
  for (const char* s : {"IORSH_DI_010", "IORSH_DI_011", "IORSH_DI_013", "IORSH_DI_014"})
    EXPECT_EQ(sig(s), Value(0)) << s;
  EXPECT_EQ(sig("IORSH_DI_012"), Value(1));

  lift().set_override("_is_up_semi", 1);
  lift().set_override("_is_door_open", 1);
  lift().set_override("_fuse_malfunction", 1);
  plant->pass();
  EXPECT_EQ(sig(kIsSemi), Value(1));
  EXPECT_EQ(sig(kIsUp), Value(0)) << "the top switch is left alone";
  EXPECT_EQ(sig("IORSH_DI_011"), Value(1));
  EXPECT_EQ(sig("IORSH_DI_012"), Value(0));
  EXPECT_EQ(sig("IORSH_DI_014"), Value(1));

  // A position override moves the switches, not the skip.
  lift().set_override("position", 0.0);
  plant->set(kGoUp, 1);
  plant->pass(0.1);
  EXPECT_EQ(sig(kIsDown), Value(1));
  // Travel started from the real 0.5 and added 0.01, although the switches already saw the
  // overridden 0.
  EXPECT_NEAR(position(), 0.51, 1e-12);
}

// Regression: fault flags given in the description raised the fault inputs; they exist only as
// the operator's overrides.
TEST_F(LiftTest, FaultFlagsInTheDescriptionAreNotFaults) {
  // The flags given here land in d, not among the overrides, so the inputs must stay at rest,
  // including the inverted door input at 1.
  build(true, {{"sig_is_total", "IORSH_DI_010"},
               {"sig_is_door_open", "IORSH_DI_011"},
               {"sig_is_not_door_open", "IORSH_DI_012"},
               {"sig_is_rope_loose", "IORSH_DI_013"},
               {"sig_fuse_malfunction", "IORSH_DI_014"},
               {"_is_total", 1},
               {"_is_door_open", 1},
               {"_is_rope_loose", 1},
               {"_fuse_malfunction", 1}});
  plant->pass();
  for (const char* s : {"IORSH_DI_010", "IORSH_DI_011", "IORSH_DI_013", "IORSH_DI_014"})
    EXPECT_EQ(sig(s), Value(0)) << s;
  EXPECT_EQ(sig("IORSH_DI_012"), Value(1));
}

TEST(Lift, StartsWithItsDefaultsAndDeclaredOverrides) {
  Plant p({{"Lift1", Map{{"_type", "Lift"}, {"up_speed", 0.2}}}});
  Node& lift = p.node("Lift1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : lift.d) keys.push_back(k);
  // The order shows that defaults are set first and the description is laid over them: up_speed
  // keeps its leading place with the new value 0.2, while _type, which has no default, comes at
  // the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"up_speed", "down_speed", "freefall_speed", "pos_up",
                                      "pos_up_semi", "pos_down", "pos_waiting", "pouring_speed",
                                      "self_weight", "position", "_contents", "_type"}));
  EXPECT_EQ(lift.d.at("up_speed"), Value(0.2));
  std::vector<std::string> overrides;
  for (const auto& [k, v] : lift._overrides) {
    overrides.push_back(k);
    // A declared override starts as null, which means it is not in force; the list shows which
    // names an operator can set.
    EXPECT_TRUE(v.is_null()) << k;
  }
  EXPECT_EQ(overrides,
            (std::vector<std::string>{"up_speed", "down_speed", "freefall_speed", "pouring_speed",
                                      "position", "self_weight", "_is_down", "_is_waiting",
                                      "_is_up_semi", "_is_up", "_is_total", "_is_door_open",
                                      "_is_rope_loose", "_fuse_malfunction", "wait_with_top"}));
}

// Required keys are looked up during the tick, not when the plant is built, so building succeeds
// and the error comes from tick(). The no-sink case starts at position 1 with an empty load,
// because the sink matters only in the discharge range.
TEST(Lift, MissingRequiredKeysFailTheTickNamingNodeAndKey) {
  struct Case {
    const char* name;
    const char* drop;
    Map extra;
    const char* message;
  } cases[] = {
      {"no go-up", "sig_go_up", {}, "Lift1: key 'sig_go_up' is missing"},
      {"no bottom switch", "sig_is_down", {}, "Lift1: key 'sig_is_down' is missing"},
      {"no top switch", "sig_is_up", {}, "Lift1: key 'sig_is_up' is missing"},
      {"no sink", "sink", {{"position", 1}}, "Lift1: key 'sink' is missing"},
      {"signal not in memory", "", {{"sig_go_wait", "IORSH_DO_1000"}}, "IORSH_DO_1000"},
  };
  for (const auto& c : cases) {
    Map desc = lift_description(true);
    // For the last case drop is empty and matches no key, so the description stays complete and
    // only the bad address can fail.
    desc.erase(c.drop);
    for (const auto& [k, v] : c.extra) desc.set(k, v);
    auto p =
        testing::plant_with_collector({{"Lift1", desc}, {"Sink", Map{{"_type", "Collector"}}}});
    try {
      p->node("Lift1").tick(p->objs, 1, 0.01, p->mem);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace zeb
