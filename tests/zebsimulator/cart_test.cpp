// Cart: travel between stations, the automatic emptying cycle, gate and empty flag.
#include "zebsimulator/equipment/cart.h"

#include <gtest/gtest.h>

#include "transport_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Line;
using testing::Tank;

// Three stations on DI 1..3, go-to commands on DO 1..3, discharging into the tank "T".
Structure cart(Map extra = {}) {
  // Stations count from 0, so IORSH_DI_003 reports position 2. The null entry leaves station 1
  // without a go-to command; a test reaches it through the go_to_position_once override instead.
  Map c{{"_type", "Cart"},
        {"sink", "T"},
        {"sigs_position", List{"IORSH_DI_001", "IORSH_DI_002", "IORSH_DI_003"}},
        {"sigs_go_to_position", List{"IORSH_DO_001", Value(), "IORSH_DO_003"}},
        {"sig_go_up", "IORSH_DO_004"},
        {"sig_go_down", "IORSH_DO_005"},
        {"sig_is_going_up", "IORSH_DI_004"},
        {"sig_is_going_down", "IORSH_DI_005"},
        {"sig_is_open", "IORSH_DI_006"},
        {"sig_is_closed", "IORSH_DI_007"},
        {"sig_is_empty", "IORSH_DI_008"},
        {"sig_is_nonempty", "IORSH_DI_009"},
        {"sig_is_automat", "IORSH_DI_010"}};
  // Extras go in last and replace a default under the same key, so a test can also blank one out:
  // a null sink ends as "key 'sink' is missing" at the first tick.
  for (const auto& [k, v] : extra) c.set(k, v);
  return {{"Cart", c}, {"T", Map{{"_type", "Tank"}}}};
}

double position(Line& p) { return p.node("Cart").d.at("position").as_real(); }

// The cart moves 0.3 positions per second and a station counts as reached 0.02 before it, so the
// trip from 0 ends at 1.98 after 1.98 / 0.3 = 6.6 s, or 660 passes of 0.01 s. With automat 0 no
// emptying cycle follows.
TEST(Cart, TravelsToAStationAndStopsWithinReach) {
  Line p(cart({{"automat", 0}}));
  p.set("IORSH_DO_003", 1);
  p.pass();
  // One pass with the command on stores the target; the travel has to go on after the command
  // drops.
  p.set("IORSH_DO_003", 0);
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1)) << "still at station 0";
  double arrived = -1;
  // The bound is 10 s of simulated time. If the cart does not stop, arrived stays at -1 and the
  // check after the loop fails instead of the loop running forever.
  for (int i = 0; i < 1000 && arrived < 0; ++i) {
    p.pass();
    if (p.sig("IORSH_DI_003") == Value(1)) {
      EXPECT_GE(position(p), 1.98 - 1e-9);
    }
    if (p.sig("IORSH_DI_004") == Value(0)) arrived = p.t - 100.0;
  }
  EXPECT_NEAR(arrived, 6.6, 0.03);
  EXPECT_LT(position(p), 2.0);
  EXPECT_GE(position(p), 1.98 - 1e-9);
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(1));
  EXPECT_FALSE(p.node("Cart").d.contains("go_to_position"));
  EXPECT_FALSE(p.node("Cart").d.contains("_open_and_close_and_return_cycle"));
  p.run_for(1);
  EXPECT_NEAR(position(p), 1.98, 0.003) << "not snapped onto the station";
}

// From the arrival at about 6.6 s the gate opens, pours above 0.9, stays open until the load is
// gone and closes; only then does the cart leave for station 0. The cycle key is 1 while opening
// and pouring, 2 while closing, and is removed at the end.
TEST(Cart, AutomaticEmptyingCycleAndReturnHome) {
  Line p(cart({{"pos_home", 0}, {"sig_is_going_home", "IORSH_DI_011"}}));
  auto& tank = p.get<Tank>("T");
  Node& c = p.node("Cart");
  // The load is 800. At 10 per pass, the rate the gate test measures, it takes 80 passes or 0.8 s
  // once pouring begins.
  c.add_contents(p.objs, {{"Aggregate", 600}, {"Water", 200}}, p.t, 0.01);
  p.set("IORSH_DO_003", 1);
  p.pass();
  p.set("IORSH_DO_003", 0);
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(0));
  p.run_for(6.7);
  ASSERT_EQ(c.d.get("_open_and_close_and_return_cycle", Value()), Value(1));
  // The single pass plus 6.7 / 0.01 = 670 more make 671 offers, so they are made even while the
  // gate is shut and the cart is under way.
  EXPECT_EQ(tank.offers, 671) << "the sink is offered a share every cycle";
  EXPECT_EQ(tank.contents.total(), 0);
  // Opening: nothing pours until the gate passes 0.9 (about 3 s at 0.3 per second).
  p.run_for(2.8);
  EXPECT_EQ(tank.contents.total(), 0);
  // The gate has now been opening for about 3.2 s, which at 0.3 per second gives 0.96, past the
  // pouring threshold.
  p.run_for(0.3);
  EXPECT_GT(tank.contents.total(), 0);
  p.run_for(1.5);
  EXPECT_EQ(c.get_amount(), 0);
  EXPECT_NEAR(tank.contents.get("Aggregate"), 600, 1e-9);
  EXPECT_NEAR(tank.contents.get("Water"), 200, 1e-9);
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(0)) << "closing";
  EXPECT_EQ(c.d.at("_open_and_close_and_return_cycle"), Value(2));
  p.run_for(3.4);
  EXPECT_FALSE(c.d.contains("_open_and_close_and_return_cycle"));
  EXPECT_EQ(p.sig("IORSH_DI_007"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_005"), Value(1)) << "going home";
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(1));
  p.run_for(7);
  EXPECT_NEAR(position(p), 0, 0.02);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(0));
  EXPECT_FALSE(c.d.contains("_open_and_close_and_return_cycle")) << "arrival home starts nothing";
}

TEST(Cart, HeldGoToCommandKeepsTheGateOpen) {
  Line p(cart());
  p.set("IORSH_DO_003", 1);
  p.run_for(20);
  // Each cycle re-arms the opening phase, which at full opening turns to closing at once.
  EXPECT_GT(p.node("Cart").d.at("open").as_real(), 0.99);
  // With the command gone nothing re-arms the opening, and the closing phase can run through from
  // 1 to 0.
  p.set("IORSH_DO_003", 0);
  p.run_for(4);
  EXPECT_EQ(p.node("Cart").d.at("open"), Value(0));
}

TEST(Cart, ArrivalWithoutEmptyingCycle) {
  struct {
    const char* name;
    Map extra;
  } cases[] = {
      {"arrival at home", {{"pos_home", 2}}},
      {"automatic mode off", {{"automat", 0}}},
  };
  for (auto& c : cases) {
    Line p(cart(c.extra));
    // With pos_home 2 the cart starts at home, so it is moved off to 1.5 first. The way back to
    // 1.98 takes 0.48 / 0.3 = 1.6 s, within the 3 s below.
    p.node("Cart").d.set("position", 1.5);
    p.set("IORSH_DO_003", 1);
    p.pass();
    p.set("IORSH_DO_003", 0);
    p.run_for(3);
    EXPECT_NEAR(position(p), 2, 0.02) << c.name;
    EXPECT_FALSE(p.node("Cart").d.contains("_open_and_close_and_return_cycle")) << c.name;
    EXPECT_EQ(p.node("Cart").d.at("open"), Value(0)) << c.name;
  }
}

TEST(Cart, OneShotTargetAndManualTravel) {
  Line p(cart({{"automat", 0}}));
  Node& c = p.node("Cart");
  // One pass uses the override up: it becomes null and its value moves into go_to_position, which
  // the travel then follows.
  c.set_override("go_to_position_once", 1);
  p.pass();
  EXPECT_TRUE(c._overrides.at("go_to_position_once").is_null());
  EXPECT_EQ(c.d.at("go_to_position"), Value(1));
  p.set("IORSH_DO_005", 1);  // going down has no effect while a target is set
  // With the pass before, these are 201 steps of 0.003 upwards, which make 0.603.
  p.run_for(2);
  EXPECT_NEAR(position(p), 0.603, 1e-9);
  EXPECT_EQ(p.sig("IORSH_DI_004"), Value(1));
  p.set("IORSH_DO_005", 0);
  p.run_for(2);
  EXPECT_NEAR(position(p), 1, 0.02);
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  // Without a target the manual commands move the cart, within the track.
  p.set("IORSH_DO_005", 1);
  // From about 0.98 the cart needs 3.3 s to the lower end. For the rest of the 5 s it stays at
  // exactly 0, while the going-down signal stays on as long as the command does.
  p.run_for(5);
  EXPECT_EQ(c.d.at("position"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_005"), Value(1));
  p.set("IORSH_DO_005", 0);
  p.set("IORSH_DO_004", 1);
  p.run_for(10);
  EXPECT_EQ(c.d.at("position"), Value(2));
  EXPECT_EQ(c.d.at("_dir"), Value("up"));
  p.set("IORSH_DO_004", 0);
  p.pass();
  EXPECT_TRUE(c.d.at("_dir").is_null());
  // The position override moves only the sensors.
  c.set_override("position", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_003"), Value(0));
  EXPECT_EQ(c.d.at("position"), Value(2));
}

// The empty flag is stored state: it starts on, the filling hint clears it, and the gate reaching
// full opening sets it again.
TEST(Cart, GateInputsAndEmptyLatch) {
  Line p(cart({{"automat", 0},
               {"sig_open", "IORSH_DO_006"},
               {"sig_close", "IORSH_DO_007"},
               {"sig_filling_hint", "IORSH_DO_008"}}));
  Node& c = p.node("Cart");
  c.add_contents(p.objs, {{"Cement", 5000}}, p.t, 0.01);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_007"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_008"), Value(1)) << "the flag does not look at the load";
  EXPECT_EQ(p.sig("IORSH_DI_010"), Value(0));
  p.set("IORSH_DO_008", 1);
  p.pass();
  p.set("IORSH_DO_008", 0);
  EXPECT_EQ(p.sig("IORSH_DI_008"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_009"), Value(1));
  p.set("IORSH_DO_006", 1);
  // After 3.2 s at 0.3 per second the gate is at 0.96, so it pours but is not fully open. Full
  // opening comes at about 3.33 s, which the next 0.2 s cross.
  p.run_for(3.2);
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_008"), Value(0));
  p.run_for(0.2);
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_008"), Value(1)) << "set by the fully open gate";
  EXPECT_GT(c.get_amount(), 0) << "while material is still inside";
  p.set("IORSH_DO_006", 0);
  p.set("IORSH_DO_007", 1);
  p.run_for(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_008"), Value(1)) << "a latch";
  // Overrides force the gate inputs and the empty flag.
  c.set_override("sig_is_closed", 1);
  c.set_override("sig_is_open", 1);
  c.set_override("is_empty", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_007"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_009"), Value(1));
  c.set_override("open", 1);
  const double before = c.get_amount();
  // One pass of 0.01 s at 1000 per second takes out 10.
  p.pass();
  EXPECT_NEAR(before - c.get_amount(), 10, 1e-9) << "the open override discharges";
}

// A tank with take 0 refuses what it is offered, so the load of 1 stays in the cart. The cycle
// turns to closing only once the cart is empty; here it is still in phase 1 after 20 s, although
// arriving and opening take only about 10 s.
TEST(Cart, EmptyingWaitsWhileAnythingIsLeft) {
  Structure s = cart();
  s.at("T").as_map().set("take", 0);
  Line p(s);
  p.node("Cart").add_contents(p.objs, {{"Cement", 1}}, p.t, 0.01);
  p.set("IORSH_DO_003", 1);
  p.pass();
  p.set("IORSH_DO_003", 0);
  p.run_for(20);
  EXPECT_EQ(p.node("Cart").d.at("_open_and_close_and_return_cycle"), Value(1));
  EXPECT_EQ(p.node("Cart").d.at("open"), Value(1));
}

TEST(Cart, DeclaredStateAndOverrides) {
  Line p(cart({{"pos_home", 1}}));
  Node& c = p.node("Cart");
  EXPECT_EQ(c.d.at("position"), Value(1)) << "starts at home";
  std::vector<std::string> keys;
  // The comparison includes the order of the keys, so a new override must go into the list at its
  // own place.
  for (const auto& [k, v] : c._overrides) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"automat", "up_speed", "down_speed", "pouring_speed",
                                      "position", "go_to_position_once", "open", "open_speed",
                                      "sig_is_closed", "sig_is_open", "close_speed", "is_empty"}));
  Contents offer{{"Water", 3}};
  EXPECT_EQ(c.add_contents(p.objs, offer, p.t, 0.01), offer);
  Map info = c.get_info();
  EXPECT_EQ(info.at("amount"), Value(3.0));
  EXPECT_EQ(info.at("d").as_map().at("_contents"), Value(Map{{"Water", 3.0}}));
}

// Regression: a load given in the description was dropped at the first pass.
TEST(Cart, LoadGivenInTheDescriptionIsKept) {
  Line p(cart({{"_contents", Map{{"Aggregate", 40}, {"Water", 5}}}}));
  Node& c = p.node("Cart");
  EXPECT_EQ(c.get_amount(), 45);
  p.pass();
  EXPECT_EQ(c.get_amount(), 45);
  EXPECT_EQ(c.d.at("_contents"), Value(Map{{"Aggregate", 40}, {"Water", 5}}));
  c.set_override("open", 1);
  p.run_for(1);
  EXPECT_EQ(c.get_amount(), 0);
  EXPECT_EQ(p.get<testing::Tank>("T").contents, (Contents{{"Aggregate", 40}, {"Water", 5}}));

  try {
    // The load is checked while the line is being built, so the error comes from this constructor.
    // The keys in the next test pass construction and fail at the first tick.
    Line bad(cart({{"_contents", Map{{"Aggregate", "lots"}}}}));
    ADD_FAILURE() << "a load that is no amount was taken";
  } catch (const StructureError& e) {
    EXPECT_NE(std::string(e.what()).find("Cart: key '_contents' must map materials to amounts"),
              std::string::npos)
        << e.what();
  }
}

TEST(Cart, BadDescriptionsFailTheFirstTick) {
  struct {
    const char* name;
    const char* key;
    Value value;
    const char* error;
  } cases[] = {
      {"no stations", "sigs_position", List{},
       "Cart: key 'sigs_position' must list at least one station, got []"},
      {"go-to not a list", "sigs_go_to_position", "IORSH_DO_001",
       "Cart: key 'sigs_go_to_position' must be a list, got 'IORSH_DO_001'"},
      {"no sink", "sink", Value(), "Cart: key 'sink' is missing"},
  };
  for (auto& c : cases) {
    Line p(cart({{c.key, c.value}}));
    try {
      p.node("Cart").tick(p.objs, p.t, 0.01, p.mem);
      ADD_FAILURE() << c.name;
    } catch (const StructureError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zeb
