// Screw: a conveyer that takes nothing while it stands.
#include "zebsimulator/equipment/screw.h"

#include <gtest/gtest.h>

#include "transport_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Feeder;
using testing::Line;
using testing::Tank;

// Feeder, screw and tank in a row. The stock of 50 lasts 5 s at 10 per second, and the screw adds
// 2 s of travel.
Structure fed_screw() {
  return {
      {"Bin",
       Map{{"_type", "Feeder"}, {"sink", "S"}, {"rate", 10}, {"stock", Map{{"Aggregate", 50}}}}},
      {"S", Map{{"_type", "Screw"},
                {"length_sec", 2},
                {"sink", "T"},
                {"sig_start", "IORSH_DO_001"},
                {"sig_is_running", "IORSH_DI_001"}}},
      {"T", Map{{"_type", "Tank"}}}};
}

TEST(Screw, StandingScrewTakesNothing) {
  Line p(fed_screw());
  auto& bin = p.get<Feeder>("Bin");
  p.run_for(3);
  EXPECT_EQ(bin.get_amount(), 50) << "the material stays in the bin";
  EXPECT_EQ(p.node("S").get_amount(), 0);
  // Offering directly goes round the feeder: the empty result means that none of the 1 Cement was
  // accepted.
  EXPECT_EQ(p.node("S").add_contents(p.objs, {{"Cement", 1}}, p.t, 0.01), Contents{});
}

TEST(Screw, RunningScrewCarriesLikeABelt) {
  Line p(fed_screw());
  auto& bin = p.get<Feeder>("Bin");
  auto& tank = p.get<Tank>("T");
  p.set("IORSH_DO_001", 1);
  p.run_for(1.5);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  EXPECT_LT(bin.get_amount(), 50);
  EXPECT_EQ(tank.first_arrival, -1) << "nothing falls off before the travel time";
  // By the end of this run 7.5 s have passed, more than the 5 s that empty the bin plus 2 s of
  // travel, so the whole stock must have arrived.
  p.run_for(6);
  EXPECT_NEAR(tank.contents.total(), 50, 1e-9);
  EXPECT_NEAR(bin.get_amount(), 0, 1e-9);
  // The bin's first pour came one tick after the screw started (the bin ticks first).
  EXPECT_GE(tank.first_arrival - 100.0, 2.0);
}

TEST(Screw, RunningOverrideLetsAStoppedScrewTakeMaterial) {
  Line p(fed_screw());
  // No start signal is given, so only the override can admit the 10 that one second brings. The
  // stored flag stays 0 while the running signal reports the overridden state.
  p.node("S").set_override("is_running", 1);
  p.run_for(1);
  EXPECT_NEAR(p.node("S").get_amount(), 10, 1e-9);
  EXPECT_EQ(p.node("S").d.at("is_running"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
}

TEST(Screw, LoadsWithTheConveyersChecks) {
  Structure s = fed_screw();
  s.at("S").as_map().erase("length_sec");
  EXPECT_THROW(Line p(s), StructureError);
}

}  // namespace
}  // namespace zeb
