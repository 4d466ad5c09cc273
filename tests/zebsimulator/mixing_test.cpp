// Inside the mixer: the mixing step and the consistency, moisture and level measurements with
// their raw analog inputs.
#include "zebsimulator/equipment/mixing.h"

#include <gtest/gtest.h>

#include "lift_mixer_support.h"

namespace zeb {
namespace {

using testing::Plant;

constexpr const char* kConsistency = "IORSH_AI_10";
constexpr const char* kMoisture = "IORSH_AI_11";
constexpr const char* kLevel = "IORSH_AI_12";

// Runs one mixer above a sink of type Final. The batch is added after the plant is built, and
// contents() reads the amounts back from the mixer's state on each call.
struct Mixing : ::testing::Test {
  void build(Contents contents, Map extra = {}) {
    Map desc{{"_type", "Mixer"},
             {"sink", "Final"},
             {"volume", 2},
             {"sig_consistency", kConsistency},
             {"sig_moisture", kMoisture},
             {"sig_level", kLevel}};
    for (const auto& [k, v] : extra) desc.set(k, v);
    plant =
        std::make_unique<Plant>(Structure{{"Mixer1", desc}, {"Final", Map{{"_type", "Final"}}}});
    mixer().add_contents(plant->objs, contents, 0, 0);
  }
  Node& mixer() { return plant->node("Mixer1"); }
  Contents contents() { return Contents::from_value(mixer().d.at("_contents")); }
  double state(const char* key) { return mixer().d.at(key).as_real(); }
  Value sig(const char* s) { return plant->sig(s); }

  std::unique_ptr<Plant> plant;
};

const Contents kBatch{{"Aggregate", 2000}, {"Cement", 400}, {"Water", 200}};

// For the batch, 200 of water at density 1000 takes 0.2 and 2400 of solids at 2500 take 0.96,
// together 1.16. Divided by the volume of 2 that is a level of 0.58, and moisture is 0.2 / 1.16.
// Raw values are the measurement times 8191 plus the offset, cut to an integer and held to 8191 at
// most: 0.58 gives 4750.
TEST_F(Mixing, MeasurementsAndTheirRawInputs) {
  struct Case {
    const char* name;
    Contents contents;
    bool running;
    Map extra;
    double consistency, moisture, level;
    int raw_consistency, raw_moisture, raw_level;
  } cases[] = {
      {"batch, motor running", kBatch, true, {}, 0.495, 0.2 / 1.16, 0.58, 4054, 1412, 4750},
      {"batch, motor stopped",
       kBatch,
       false,
       {{"consistency_offset", 12.7}},
       0,
       0.2 / 1.16,
       0.58,
       12,
       1412,
       4750},
      {"negative offset truncates toward zero",
       kBatch,
       false,
       {{"consistency_offset", -12.7}},
       0,
       0.2 / 1.16,
       0.58,
       -12,
       1412,
       4750},
      {"pure concrete", {{"Concrete", 2300}}, false, {}, 0, 1.0 / 9, 0.5, 0, 910, 4095},
      {"empty", {}, true, {}, 0, 0, 0, 0, 0, 0},
      {"overfilled",
       {{"Water", 3000}},
       false,
       {{"moisture_offset", 100}},
       0,
       1,
       1.5,
       0,
       8191,
       8191},
      {"other materials take no part", {{"Gravel", 500}}, true, {}, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    build(c.contents, c.extra);
    // The override makes the motor count as running at once; a real start would need time to pass,
    // and the batch would change meanwhile.
    if (c.running) mixer().set_override("is_running", 1);
    plant->pass(0);  // no time passes: nothing mixes or leaves
    EXPECT_NEAR(state("consistency"), c.consistency, 1e-12) << c.name;
    EXPECT_NEAR(state("moisture"), c.moisture, 1e-12) << c.name;
    EXPECT_NEAR(state("level"), c.level, 1e-12) << c.name;
    EXPECT_EQ(sig(kConsistency), Value(c.raw_consistency)) << c.name;
    EXPECT_EQ(sig(kMoisture), Value(c.raw_moisture)) << c.name;
    EXPECT_EQ(sig(kLevel), Value(c.raw_level)) << c.name;
  }
}

// Overrides go through the same scaling as computed values: 0.5 * 8191 = 4095.5 is cut to 4095,
// and -2 would give -16382 but is held at the lower bound of -8192.
TEST_F(Mixing, OverriddenMeasurementsDriveTheInputsOnly) {
  build(kBatch);
  mixer().set_override("level", 0.5);
  mixer().set_override("moisture", -2);
  mixer().set_override("consistency", 0.25);
  plant->pass(0);
  EXPECT_EQ(sig(kLevel), Value(4095));
  EXPECT_EQ(sig(kMoisture), Value(-8192));
  EXPECT_EQ(sig(kConsistency), Value(2047));
  EXPECT_NEAR(state("level"), 0.58, 1e-12) << "the state keeps the computed value";
}

// Concrete is worked out by volume, not by adding the masses: 0.04 / 1000 + 0.8 / 2500 = 0.00036,
// times the concrete density of 2300 gives 0.828, while the masses add up to 0.84.
TEST_F(Mixing, OneStepTurnsLiquidAndSolidsIntoConcrete) {
  build(kBatch);
  mixer().set_override("is_running", 1);
  plant->pass(0.01);
  // 0.04 of water binds 0.8 of solids (in the proportion 2000 : 400) into 0.828 of concrete.
  Contents c = contents();
  EXPECT_NEAR(c.get("Concrete"), 0.828, 1e-12);
  EXPECT_NEAR(c.get("Aggregate"), 2000 - 0.8 * 2000 / 2400, 1e-9);
  EXPECT_NEAR(c.get("Cement"), 400 - 0.8 * 400 / 2400, 1e-9);
  EXPECT_NEAR(c.get("Water"), 200 - 0.04, 1e-9);
  EXPECT_TRUE(c.contains("Admixture")) << "a converting step stores every material";
  EXPECT_EQ(c.get("Admixture"), 0);

  // Null removes the override and hands control back to the motor's own state, which was never
  // started.
  mixer().set_override("is_running", Value());
  plant->run_for(1);
  EXPECT_NEAR(contents().get("Concrete"), 0.828, 1e-12) << "a standing motor mixes nothing";
}

// Solids and liquid run out differently. With 0.79 of solids for a step that needs 0.8, nothing is
// converted. When only 0.01 of the 0.04 of liquid is left, the step shrinks to a quarter and uses
// it up.
TEST_F(Mixing, ConvertsWholeStepsOnly) {
  struct Case {
    const char* name;
    Contents contents;
    double concrete;  // after one step of 0.01 s
  } cases[] = {
      {"solids short of the step", {{"Cement", 0.79}, {"Water", 5}}, 0},
      {"exactly enough solids", {{"Cement", 0.8}, {"Water", 5}}, 0.828},
      {"the last of the liquid", {{"Cement", 100}, {"Admixture", 0.01}}, 0.828 / 4},
      {"no liquid", {{"Cement", 100}, {"Water", 0}}, 0},
  };
  for (const auto& c : cases) {
    build(c.contents);
    mixer().set_override("is_running", 1);
    plant->pass(0.01);
    EXPECT_NEAR(contents().get("Concrete"), c.concrete, 1e-12) << c.name;
  }
}

TEST_F(Mixing, WaterAndCementAloneGainTheOtherKeys) {
  build({{"Water", 10}, {"Cement", 100}});
  mixer().set_override("is_running", 1);
  plant->pass(0.01);
  Contents c = contents();
  // The five keys are the two given, the concrete, and the aggregate and admixture stored with 0.
  EXPECT_EQ(c.size(), 5u);
  EXPECT_EQ(c.get("Aggregate"), 0);
  EXPECT_EQ(c.get("Admixture"), 0);
  EXPECT_NEAR(c.get("Cement"), 99.2, 1e-12);
}

}  // namespace
}  // namespace zeb
