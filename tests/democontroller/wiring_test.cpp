/*
 * Reads plant documents into the demo controller's wiring and checks both outcomes. The first test
 * takes the example plant from disk and follows the links that read_wiring resolves, from a silo
 * by index to its bin or meter and from the bin to its scale, then hands the same wiring to
 * read_recipe. The second feeds small inline documents, each of which must be refused with a
 * WiringError of exactly the text given.
 */
#include "democontroller/wiring.h"

#include <gtest/gtest.h>

#include "democontroller/recipe.h"
#include "zeblib/config/hjson.h"

namespace zeb::demo {
namespace {

TEST(Wiring, ReadsTheDemoPlant) {
  const DemoWiring w =
      read_wiring(parse_hjson_file(std::string(ZEB_EXAMPLES_DIR) + "/demo/structure.hjson"));
  const Silo& agg = w.silo("AggregateSilo1");
  EXPECT_EQ(agg.material, "Aggregate");
  EXPECT_EQ(agg.open, 0);
  EXPECT_EQ(agg.is_closed, 11);
  // Stop here on a negative index: the cast to std::size_t below would turn -1 into a huge number
  // and read far outside the vector.
  ASSERT_GE(agg.bin, 0);
  const Bin& bin = w.bins[static_cast<std::size_t>(agg.bin)];
  EXPECT_EQ(bin.key, "AggregateBin1");
  const Scale& scale = w.scales[static_cast<std::size_t>(bin.scale)];
  EXPECT_EQ(scale.sig, 0);
  EXPECT_NEAR(scale.cal.value(8191), 2000, 1e-9) << "range is the weight at raw 8191";
  EXPECT_EQ(w.silo("AggregateSilo2").bin, agg.bin) << "both aggregate silos share one bin";
  const Silo& water = w.silo("WaterSilo1");
  ASSERT_GE(water.meter, 0);
  EXPECT_EQ(w.meters[static_cast<std::size_t>(water.meter)].pulse, 40);
  ASSERT_TRUE(w.conveyer);
  EXPECT_EQ(w.mixer.key, "Mixer1");
  EXPECT_EQ(w.mixer.is_open, std::vector<Index>{61});
  EXPECT_EQ(w.mixer.start_duration, 2);
  ASSERT_TRUE(w.chute);
  EXPECT_EQ(w.sensors.size(), 2u);

  Recipe r = read_recipe(parse_hjson_file(std::string(ZEB_EXAMPLES_DIR) + "/demo/recipe.hjson"), w);
  EXPECT_EQ(r.items.size(), 4u);
}

TEST(Wiring, RejectsWhatTheControllerCannotDrive) {
  // Appended to every case but the last, so that a lack of a mixer cannot be what is refused. It
  // also defines the Final node that several sinks name.
  const std::string mixer =
      "Mixer1: {_type: \"Mixer\", sig_start: \"IORSH_DO_010\", sig_open: \"IORSH_DO_012\", "
      "sig_level: \"IORSH_AI_20\", volume: 1, sink: \"Final\"}\nFinal: {_type: \"Final\"}\n";
  struct Case {
    std::string doc, error;
  };
  // Some documents hold two faults and so fix the order of the checks: IORSH_DO_200 with sink
  // Final would also fail like the first case, yet the signal is reported, and a missing sig_open
  // comes before the unknown Bin9.
  const Case cases[] = {
      {"AggregateSilo1: {_type: \"Silo\", sig_open: \"IORSH_DO_000\", sink: \"Final\"}\n" + mixer,
       "AggregateSilo1: sink 'Final' is neither a bin on a scale nor a pulse meter, so its "
       "dosing cannot be measured"},
      {"AggregateSilo1: {_type: \"Silo\", sig_open: \"IORSH_DO_200\", sink: \"Final\"}\n" + mixer,
       "AggregateSilo1: sig_open: 'IORSH_DO_200' is not a signal IORSH_DO_0 to 127 exchanged "
       "with the controller"},
      {"AggregateSilo1: {_type: \"Silo\", sig_open: \"IORSH_DI_000\", sink: \"Final\"}\n" + mixer,
       "AggregateSilo1: sig_open: 'IORSH_DI_000' is not a signal IORSH_DO_0 to 127 exchanged "
       "with the controller"},
      {"AggregateSilo1: {_type: \"Silo\", sink: \"Bin9\"}\n" + mixer,
       "AggregateSilo1: sig_open is missing; the demo controller needs it"},
      {"AggregateSilo1: {_type: \"Silo\", sig_open: \"IORSH_DO_000\", sink: \"Bin9\"}\n" + mixer,
       "AggregateSilo1: sink: 'Bin9' is not a node of the structure"},
      {"WaterSilo1: {_type: \"Silo\", sig_open: \"IORSH_DO_000\", sink: \"AggregateBin1\"}\n"
       "AggregateBin1: {_type: \"Bin\", sig_open: \"IORSH_DO_001\", sink: \"Final\"}\n" +
           mixer,
       "AggregateBin1: scale is missing; the demo controller weighs in bins on a scale"},
      {"Final: {_type: \"Final\"}", "structure: no Mixer node; the demo plant needs one"},
  };
  for (const auto& c : cases) {
    try {
      read_wiring(parse_hjson(c.doc, "test"));
      ADD_FAILURE() << c.error;
    } catch (const WiringError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace zeb::demo
