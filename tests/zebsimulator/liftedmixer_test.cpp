// The lifted mixer: one node, one load and one sink for the skip's travel and top discharge
// and the mixer's gates, motor and measurements.
#include "zebsimulator/equipment/liftedmixer.h"

#include <gtest/gtest.h>

#include "lift_mixer_support.h"

namespace zeb {
namespace {

using testing::Collector;
using testing::Plant;

// Commands and switches of both halves; the lift's and the mixer's signals belong to the same node
// here.
constexpr const char* kGoUp = "IORSH_DO_001";
constexpr const char* kGoDown = "IORSH_DO_003";
constexpr const char* kOpen = "IORSH_DO_012";
constexpr const char* kIsDown = "IORSH_DI_001";
constexpr const char* kIsUp = "IORSH_DI_004";

// A fresh plant is built for each test. With sig_go_down configured the skip holds its position
// when no command is on, so a position written into d stays until a test hoists it.
struct LiftedMixerTest : ::testing::Test {
  void SetUp() override {
    plant = testing::plant_with_collector({{"Mixer1", Map{{"_type", "LiftedMixer"},
                                                          {"sink", "Sink"},
                                                          {"volume", 2},
                                                          {"sig_go_up", kGoUp},
                                                          {"sig_go_down", kGoDown},
                                                          {"sig_is_down", kIsDown},
                                                          {"sig_is_up", kIsUp},
                                                          {"sig_open", kOpen},
                                                          {"sig_level", "IORSH_AI_12"}}},
                                           {"Sink", Map{{"_type", "Collector"}}}});
  }
  Node& mixer() { return plant->node("Mixer1"); }
  Collector& sink() { return static_cast<Collector&>(plant->node("Sink")); }
  // Sums the contents directly, because get_amount() gives minus the skip's weight once the skip
  // has left the bottom.
  double load() { return Contents::from_value(mixer().d.at("_contents")).total(); }

  std::unique_ptr<Plant> plant;
};

// The lift's keys and overrides come before the mixer's: the first 11 keys of d are the lift's,
// then the densities follow, and overrides 0 to 14 are the lift's with 18 of the mixer's after
// them. The pouring speed starts at 200.
TEST_F(LiftedMixerTest, StartsAsALiftThenAMixer) {
  Node& m = mixer();
  EXPECT_EQ(m.d.at("pouring_speed"), Value(200));
  EXPECT_EQ(m.d.at("position"), Value(0));
  EXPECT_EQ(m.d.at("is_running"), Value(0));
  EXPECT_EQ(m.get_amount(), 0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.d) keys.push_back(k);
  std::vector<std::string> first(keys.begin(), keys.begin() + 13);
  EXPECT_EQ(first, (std::vector<std::string>{"up_speed", "down_speed", "freefall_speed", "pos_up",
                                             "pos_up_semi", "pos_down", "pos_waiting",
                                             "pouring_speed", "self_weight", "position",
                                             "_contents", "solid_density", "liquid_density"}));
  std::vector<std::string> overrides;
  for (const auto& [k, v] : m._overrides) overrides.push_back(k);
  ASSERT_EQ(overrides.size(), 33u);
  EXPECT_EQ(overrides[14], "wait_with_top");
  EXPECT_EQ(overrides[15], "moisture");
  EXPECT_EQ(overrides[32], "is_lubricant_level_low");
}

// The skip climbs from 0.85 to 0.895 in 0.45 s, still below the semi-top range. It then spends
// about 0.5 s between 0.9 and 0.95, pouring 50 at half speed. The remaining 350 needs 1.75 s at
// 200 per second, so some is left after 1.7 s and none after 1.8 s.
TEST_F(LiftedMixerTest, TipsAtTheTopAtThePouringSpeed) {
  // Loaded before the move, while the skip is still at the bottom, where loading draws no warning.
  mixer().add_contents(plant->objs, {{"Concrete", 400}}, 0, 0);
  mixer().d.set("position", 0.85);
  plant->set(kGoUp, 1);
  plant->run_for(0.45);  // below 0.9
  EXPECT_NEAR(sink().received.total(), 0, 1e-9);
  plant->run_for(0.55);  // through the semi-top range at 100 per second (give or take a pass)
  EXPECT_NEAR(sink().received.total(), 50, 2.5);
  plant->run_for(1.7);
  EXPECT_GT(load(), 0);
  plant->run_for(0.1);
  EXPECT_NEAR(load(), 0, 1e-9) << "350 at 200 per second in the top range";
  EXPECT_EQ(plant->sig("IORSH_AI_12"), Value(0)) << "measured after both discharges";
}

TEST_F(LiftedMixerTest, TopAndBayDischargeTogetherIntoTheOneSink) {
  mixer().add_contents(plant->objs, {{"Concrete", 1000}}, 0, 0);
  mixer().d.set("position", 1);
  // Starts with the bay already open, so it pours at its full rate from the first pass instead of
  // opening gradually.
  mixer().d.set("open", 1);
  plant->set(kGoUp, 1);
  plant->set(kOpen, 1);
  plant->run_for(1);
  // The top tips 200 in the second and the bay adds another 200; the load of 1000 is large enough
  // that neither runs short.
  EXPECT_NEAR(sink().received.total(), 400, 1e-6);
  // 600 is still held, but away from the bottom the lift's weighing rule applies to the combined
  // node too.
  EXPECT_EQ(mixer().get_amount(), -260);
  EXPECT_EQ(mixer().get_info().at("amount"), Value(-260.0));
  mixer().set_override("self_weight", 100);
  EXPECT_EQ(mixer().get_info().at("amount"), Value(-100.0));
}

// Both halves write the same input in one pass. The lift alone would give 0 with the skip at the
// bottom, so reading 1 shows that the mixer's value is the one that remains; changing the order of
// the two halves would break this.
TEST_F(LiftedMixerTest, TheMixersValueWinsOnASignalBothDrive) {
  mixer().d.set("sig_is_closed", kIsUp);  // the bay's closed switch on the lift's top input
  plant->pass();
  EXPECT_EQ(plant->sig(kIsUp), Value(1)) << "bay closed, skip at the bottom";
}

}  // namespace
}  // namespace zeb
