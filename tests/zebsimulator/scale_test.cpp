// Weighing scale: calibration, tare, clamping and truncation, noise, overrides, failures.
#include "zebsimulator/equipment/scale.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "zeblib/process/random.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/equipment/bin.h"

// The test programs are compiled in batches: this file's helpers keep a scope of their own.
namespace zeb::scale_test {
namespace {

using testing::Plant;

const Map kFinal{{"_type", "Final"}};

// A scale under one closed cement bin that empties into a final sink.
Structure weighed(Map scale) {
  scale.set("_type", "Scale");
  scale.set("sig", "IORSH_AI_01");
  // The bin's 'scale' key is what puts it into the scale's '_sources'. No test here sets its open
  // signal, so the weight given by hold() stays through the passes.
  return {{"CementBin1", Map{{"_type", "Bin"},
                             {"sig_open", "IORSH_DO_001"},
                             {"sink", "Out"},
                             {"scale", "CementScale1"}}},
          {"CementScale1", scale},
          {"Out", kFinal}};
}

void hold(Plant& p, double amount) {
  // Assignment replaces the contents, so a test can lower the weight as well as raise it. The cast
  // throws if the node is not a Bin.
  dynamic_cast<Bin&>(p.node("CementBin1")).contents = {{"Cement", amount}};
}

TEST(Scale, CoefficientFromRange) {
  struct {
    const char* name;
    Map desc;
    Value coefficient, offset;
  } cases[] = {
      {"range only", Map{{"range", 8191}, {"offset", 50}}, 1.0, 0},
      {"coefficient null", Map{{"range", 100}, {"coefficient", Value()}}, 100.0 / 8191, 0},
      {"coefficient given", Map{{"range", 100}, {"coefficient", 2}, {"offset", 50}}, 2, 50},
      {"range 0 derives nothing", Map{{"range", 0}}, Value(), Value()},
  };
  for (const auto& c : cases) {
    Scale s("S");
    // A derived coefficient is range / 8191, so a range of 100 gives about 0.0122 per count.
    // Deriving it also sets the offset to 0, dropping the 50 of the first case, while a given
    // coefficient wins over the range and keeps its offset.
    s.from_dict(c.desc);
    EXPECT_EQ(s.d.get("coefficient", Value()), c.coefficient) << c.name;
    EXPECT_EQ(s.d.get("offset", Value()), c.offset) << c.name;
  }
}

TEST(Scale, ReadingIsClampedThenTruncated) {
  struct {
    double held;
    Value offset;
    Value raw;
  } cases[] = {{1234.9, 0, 1234}, {0, 0, 0},         {99999, 0, 8191},
               {10.5, -20, -9},   {8191.9, 0, 8191}, {0, -9000, -8192}};
  for (const auto& c : cases) {
    Plant p(weighed(Map{{"coefficient", 1}, {"offset", c.offset}}));
    hold(p, c.held);
    p.pass();
    // Truncation goes toward zero: 10.5 - 20 = -9.5 reads -9, where rounding down would give -10.
    // The limits are -8192 and 8191, so 99999 reads 8191 and -9000 reads -8192.
    EXPECT_EQ(p.sig("IORSH_AI_01"), c.raw) << c.held << " with offset " << c.offset.repr();
    EXPECT_EQ(p.node("CementScale1").d.at("out_raw"), c.raw);
  }
}

TEST(Scale, TareFollowsTheWeightWhileCommanded) {
  Plant p(weighed(Map{{"range", 8191}, {"sig_tare", "IORSH_DO_002"}}));
  hold(p, 500);
  p.set("IORSH_DO_002", 1);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(0));
  hold(p, 700);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(0)) << "the tare keeps following";
  // Releasing the command keeps the last tare, 700, so the emptied bin reads 0 - 700.
  p.set("IORSH_DO_002", 0);
  hold(p, 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(-700)) << "emptied after taring reads negative";
  p.node("CementScale1").set_override("tare", 20000);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(-8192));
  // The override hides the stored tare of 700, so a weight of 5 reads 5.
  p.node("CementScale1").set_override("tare", 0);
  hold(p, 5);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(5));
}

TEST(Scale, GrossWeightSourcesOffsetAndOverrides) {
  Plant p(weighed(Map{{"coefficient", 0.5}, {"offset", 10}, {"_amount_offset", 3}}));
  Node& s = p.node("CementScale1");
  hold(p, 20);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(56)) << "(20 + 3) / 0.5 + 10";
  // The reported amount is the gross weight, 20 held plus the '_amount_offset' of 3, before
  // coefficient and offset are applied.
  EXPECT_EQ(s.get_info(), (Map{{"d", Value(s.d)}, {"amount", 23.0}}));
  // The override replaces the whole gross weight, the 3 included: 0 / 0.5 + 10 = 10.
  s.set_override("amount", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(10)) << "an amount override of 0 reads empty";
  // A null value lifts the amount override, so the computed reading is 56 again while the signal
  // carries the overridden 4000.
  s.set_override("amount", Value());
  s.set_override("out_raw", 4000);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(4000));
  EXPECT_EQ(s.d.at("out_raw"), Value(56)) << "d keeps the computed value";

  // A source listed twice (given in the description and wired from `scale`) counts twice.
  Plant twice(weighed(Map{{"coefficient", 1}, {"_sources", List{"CementBin1"}}}));
  hold(twice, 7);
  twice.pass();
  EXPECT_EQ(twice.sig("IORSH_AI_01"), Value(14));

  Plant none({{"S", Map{{"_type", "Scale"},
                        {"sig", "IORSH_AI_01"},
                        {"coefficient", 2},
                        {"offset", 100},
                        {"tare", 50},
                        {"_amount_offset", 999}}}});
  EXPECT_TRUE(none.node("S").get_info().at("amount").is_null()) << "before the first tick";
  // 100 - 50 / 2 = 75. Without sources the '_amount_offset' of 999 is left out; counting it would
  // give (999 - 50) / 2 + 100, truncated to 574.
  none.pass();
  EXPECT_EQ(none.sig("IORSH_AI_01"), Value(75)) << "no sources: trunc(offset - tare / coef)";
}

TEST(Scale, NoiseHasTheRequestedSpread) {
  seed_random(42);
  // An offset of 1000 is over a hundred times the expected spread, so the readings stay far from
  // zero and from the clamping limits.
  Plant p(weighed(Map{{"coefficient", 1}, {"offset", 1000}, {"noise_sigma", 0.001}}));
  const int n = 4000;
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; ++i) {
    p.pass();
    double x = p.sig("IORSH_AI_01").as_real() - 1000;
    sum += x;
    sum2 += x * x;
  }
  double mean = sum / n;
  // The variance is the mean square less the squared mean. The expected 8.19 is 0.001 of 8191, so
  // noise_sigma works as a fraction of the raw range and not as a number of counts.
  double sd = std::sqrt(sum2 / n - mean * mean);
  EXPECT_NEAR(mean, 0, 0.5);
  EXPECT_NEAR(sd, 8.19, 0.4) << "truncation adds a little spread";
}

TEST(Scale, BrokenDescriptionFailsTheTick) {
  struct {
    const char* name;
    Map desc;
    const char* error;
  } cases[] = {
      {"no sig", Map{{"_type", "Scale"}, {"coefficient", 1}}, "S: key 'sig' is missing"},
      {"no coefficient", Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}},
       "S: key 'coefficient' is missing (give it, or a range)"},
      {"zero coefficient", Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}, {"coefficient", 0}},
       "S: key 'coefficient' must be a non-zero number, got 0"},
      {"null offset",
       Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}, {"coefficient", 1}, {"offset", Value()}},
       "S: key 'offset' must be a number, got nothing"},
      {"source without an amount",
       Map{{"_type", "Scale"},
           {"sig", "IORSH_AI_01"},
           {"coefficient", 1},
           {"_sources", List{"Out"}}},
       "S: Out has no amount"},
      {"source that is no node",
       Map{{"_type", "Scale"},
           {"sig", "IORSH_AI_01"},
           {"coefficient", 1},
           {"_sources", List{"Nope"}}},
       "S: _sources 'Nope' is not a node of the structure"},
  };
  for (const auto& c : cases) {
    // Construction stands outside the try, so these descriptions must load, even the one whose
    // '_sources' names no node, and fail only in the pass. A null offset is refused there,
    // although a scale with no offset key at all works, as the doubled source test shows.
    Plant p({{"S", c.desc}, {"Out", kFinal}});
    try {
      p.pass();
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zeb::scale_test
