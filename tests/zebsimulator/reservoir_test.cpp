// Reservoir: outlet held open by its command, closed switch, pouring beyond its capacity.
#include "zebsimulator/equipment/reservoir.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace zeb {
namespace {

using testing::Plant;

TEST(Reservoir, OutletFollowsTheHeldCommand) {
  Plant p({{"Reservoir1", Map{{"_type", "Reservoir"},
                              {"sig_open", "IORSH_DO_001"},
                              {"sig_is_closed", "IORSH_DI_001"},
                              {"sink", "Out"}}},
           {"Out", Map{{"_type", "Final"}}}});
  Reservoir& r = dynamic_cast<Reservoir&>(p.node("Reservoir1"));
  Reservoir fresh("R");
  EXPECT_EQ(Value(fresh.d).repr(), "{'capacity': 200, 'pouring_speed': 200, 'open': 0}");
  EXPECT_EQ(Value(fresh._overrides).repr(), "{'open': None}");
  // All 300 are accepted although the default capacity is 200: capacity does not limit what
  // add_contents takes.
  EXPECT_EQ(r.add_contents(p.objs, {{"Aggregate", 300}}, p.t, 0.1), (Contents{{"Aggregate", 300}}));
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(true));
  EXPECT_DOUBLE_EQ(r.get_amount(), 300) << "more than its capacity, shut";
  // The command acts within the same pass: a pouring_speed of 200 over 0.1 s removes 20, so 300
  // becomes 280. Clearing it stops the flow just as promptly.
  p.set("IORSH_DO_001", 1);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(false));
  EXPECT_DOUBLE_EQ(r.get_amount(), 280);
  p.set("IORSH_DO_001", 0);
  p.pass(0.1);
  EXPECT_EQ(r.d.at("open"), Value(0));
  EXPECT_DOUBLE_EQ(r.get_amount(), 280);
  // Another 20 leave, 280 to 260, while d still holds the commanded 0: an override changes the
  // effective value and not the stored one.
  r.set_override("open", 1);
  p.pass(0.1);
  EXPECT_DOUBLE_EQ(r.get_amount(), 260) << "the override opens the outlet";
  EXPECT_EQ(r.d.at("open"), Value(0));
}

TEST(Reservoir, WithoutOpenCommandItIsAChute) {
  Plant p({{"Reservoir1", Map{{"_type", "Reservoir"}, {"sink", "Out"}}},
           {"Out", Map{{"_type", "Final"}}}});
  Node& r = p.node("Reservoir1");
  EXPECT_EQ(r.add_contents(p.objs, {{"Water", 3}}, p.t, 0.1), (Contents{{"Water", 3}}));
  // Nothing is held even before the first pass: without 'sig_open' the 3 units do not wait for a
  // tick to leave.
  EXPECT_DOUBLE_EQ(r.get_amount(), 0);
  p.pass(0.1);
  EXPECT_EQ(r.d.at("open"), Value(0));
}

}  // namespace
}  // namespace zeb
