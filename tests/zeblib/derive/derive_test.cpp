// The derivation as a whole: golden structures of small plants, the log of a realistic one, and
// the reader errors that end it.
#include "zeblib/derive/derive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "derive_fixture.h"
#include "zeblib/config/config_error.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

using namespace testing_derive;

// The macro has to be defined by the build as a quoted string literal. Paths are appended to it
// with their own leading slash.
const std::string kData = ZEB_TEST_DATA_DIR;

// Returns ordered_json because a plain nlohmann::json object sorts its keys, and the golden
// comparison needs them in file order. EXPECT_TRUE does not stop the function: for an absent file
// it records the path, then parse throws on the empty input and the test ends there.
nlohmann::ordered_json read_json(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  return nlohmann::ordered_json::parse(in);
}

// Each row runs one set of three ini files through derive_plant and compares the result on three
// levels: the order of the top-level keys, the dumped value under each key, and the list of gaps.
// Apart from an exception, a failed row does not stop the ones after it.
TEST(Derive, GoldenStructures) {
  const std::string cfg = kData + "/config/", d = kData + "/derive/";
  struct {
    const char* name;
    std::string base, parameters, settings, expected;
    // Empty by default, so the realistic row, which leaves it out, also asserts that its plant has
    // no gaps.
    std::vector<std::string> gaps = {};
  } cases[] = {
      {"realistic (lift weighing, water flowmeter, inverted FreePath, metered additional water)",
       cfg + "base.ini", cfg + "parameters.ini", cfg + "settings.ini", d + "realistic.json"},
      {"conveyers into a reservoir, two mixers, humidity probes, thermometers 2 and 5",
       d + "conveyer_plant/base.ini",
       d + "conveyer_plant/parameters.ini",
       d + "conveyer_plant/settings.ini",
       d + "conveyer_plant/expected.json",
       {"Mixer2 has no volume: parameters.ini gives the [Mixer] parameters to Mixer1 only; lower "
        "[Structure] Mixers in base.ini to 1, or describe the plant in a structure document "
        "(derive-structure prints one to start from)"}},
      {"weighing conveyer timed by its scale",
       d + "weighing_conveyer/base.ini",
       d + "weighing_conveyer/parameters.ini",
       d + "weighing_conveyer/settings.ini",
       d + "weighing_conveyer/expected.json",
       {"Mixer1 has no volume: set Volume in [Mixer] of parameters.ini"}},
      {"weighing conveyer timed by its silos",
       d + "weighing_conveyer/base.ini",
       d + "weighing_conveyer/parameters_without_scale.ini",
       d + "weighing_conveyer/settings.ini",
       d + "weighing_conveyer/expected_without_scale.json",
       {"Mixer1 has no volume: set Volume in [Mixer] of parameters.ini"}},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    const DerivedPlant plant = derive_plant(c.base, c.parameters, c.settings);
    const nlohmann::ordered_json got = value_to_json(Value(plant.structure));
    const nlohmann::ordered_json want = read_json(c.expected);
    // The key lists are compared whole, so an extra, absent or reordered top-level key shows in
    // one failure. The loop over the expected keys below would not notice an extra key in the
    // derived structure.
    std::vector<std::string> got_keys, want_keys;
    for (const auto& [k, v] : got.items()) got_keys.push_back(k);
    for (const auto& [k, v] : want.items()) want_keys.push_back(k);
    EXPECT_EQ(got_keys, want_keys) << c.name;
    // Dumps compare key order and number kinds (5 is not 5.0) as well as values.
    for (const auto& [k, v] : want.items()) {
      // operator[] on a const json must not be used with an absent key. Such a key has already
      // failed the list comparison above, so it is skipped here.
      if (got.contains(k)) {
        EXPECT_EQ(got[k].dump(), v.dump()) << c.name << ": " << k;
      }
    }
    EXPECT_EQ(derivation_gaps(plant), c.gaps) << c.name;
  }
}

// Uses the input of the first golden row but ignores the returned plant. What is pinned is the
// sequence of steps, so moving a step in the derivation breaks this test even when the resulting
// structure stays the same.
TEST(Derive, RealisticPlantLogsEveryStep) {
  LogCapture log;
  const std::string cfg = kData + "/config/";
  derive_plant(cfg + "base.ini", cfg + "parameters.ini", cfg + "settings.ini");
  // Counts of zero are logged too. The rewiring runs in a fixed order: AggregateBin1 gets Lift1 as
  // its sink, its scale moves to Lift1, the four silos that fed it are pointed at Lift1, and then
  // the bin is removed, so no silo is left pointing at a deleted node. WaterBin1 likewise has its
  // sink set before a flowmeter takes its place.
  const std::vector<std::string> want = {
      "DEBUG: creating 1 mixers",
      "DEBUG: creating 1 lifts",
      "DEBUG: creating 0 conveyers",
      "DEBUG: creating 0 reservoirs",
      "DEBUG: creating horn",
      "DEBUG: creating 2 moisture probes",
      "DEBUG: creating thermometer 1",
      "DEBUG: creating thermometer 3",
      "DEBUG: overriding sink of AggregateBin1 to Lift1",
      "DEBUG: overriding sink of AdmixtureBin1 to Mixer1",
      "DEBUG: overriding sink of AdmixtureBin2 to Mixer1",
      "DEBUG: setting sink of CementBin1 to Mixer1",
      "DEBUG: setting sink of WaterBin1 to Mixer1",
      "DEBUG: rewiring scale from AggregateBin1 to Lift1",
      "DEBUG: setting sink of AggregateSilo1 from AggregateBin1 to Lift1",
      "DEBUG: setting sink of AggregateSilo2 from AggregateBin1 to Lift1",
      "DEBUG: setting sink of AggregateSilo3 from AggregateBin1 to Lift1",
      "DEBUG: setting sink of AggregateSilo4 from AggregateBin1 to Lift1",
      "DEBUG: removing AggregateBin1",
      "DEBUG: creating flowmeter to replace WaterBin1",
      "DEBUG: adding WaterFlowmeter1",
      "DEBUG: deleting WaterBin1",
      "DEBUG: deleting WaterScale1",
      "DEBUG: creating chute of concrete and plugging it after Mixer1",
      "DEBUG: additional water found",
      "DEBUG: adding flowmeter for additional water",
  };
  EXPECT_EQ(log.lines(), want);
}

// Covers input that lacks newer or optional keys. Moisture probes are looked up under their
// humidity names, first the count and then each probe section. An unspecified silo count becomes
// the largest one among the bins, 2 for Aggregate and 0 for Cement, and an unspecified FastSilo
// becomes the bin's whole list, [1, 2]. Each fallback has to leave a warning or info line at its
// place in the sequence.
TEST(Derive, ConveyerPlantLogsItsFallbacks) {
  LogCapture log;
  const std::string d = kData + "/derive/conveyer_plant/";
  derive_plant(d + "base.ini", d + "parameters.ini", d + "settings.ini");
  const std::vector<std::string> want = {
      "DEBUG: creating 2 mixers",
      "DEBUG: creating 0 lifts",
      "DEBUG: creating 2 conveyers",
      "DEBUG: creating 1 reservoirs",
      "WARNING: MoistureProbes not found, probably running old version of control. trying "
      "HumidityProbes",
      "DEBUG: creating 2 moisture probes",
      "WARNING: Moisture_Probe1 not found, probably running old version of control. trying "
      "Humidity_Probe1",
      "WARNING: Moisture_Probe2 not found, probably running old version of control. trying "
      "Humidity_Probe2",
      "DEBUG: creating thermometer 2",
      "DEBUG: creating thermometer 5",
      "WARNING: number of silos not specified for Aggregate! falling back to maximum value from "
      "individual bins.",
      "DEBUG: maximum value of silos for Aggregate is 2",
      "WARNING: number of silos not specified for Cement! falling back to maximum value from "
      "individual bins.",
      "DEBUG: maximum value of silos for Cement is 0",
      "INFO: sig_fast found for Aggregate_Bin1 but FastSilo not specified, defaulting to all bin "
      "silos [1, 2]",
      "DEBUG: setting sink of AggregateReservoir1 to Mixer1",
      "DEBUG: setting sink of Conveyer1 to AggregateReservoir1",
      "DEBUG: setting sink of Conveyer2 to AggregateReservoir1",
      "DEBUG: overriding sink of AggregateBin1 to Conveyer1",
      "DEBUG: overriding sink of AdmixtureBin1 to WaterBin1",
      "DEBUG: setting sink of WaterBin1 to Mixer1",
      "DEBUG: creating flowmeter to replace AggregateBin1",
      "DEBUG: adding AggregateFlowmeter1",
      "DEBUG: deleting AggregateBin1",
      "DEBUG: deleting AggregateScale1",
      "DEBUG: creating chute of concrete and plugging it after Mixer1",
      "DEBUG: additional water found",
      "DEBUG: additional water has no meter",
  };
  EXPECT_EQ(log.lines(), want);
}

// Each row spoils one thing in an otherwise derivable plant and states which kind of ConfigError
// must come out. An exception of another family is not caught here and ends the whole test, later
// rows included.
TEST(Derive, ReaderErrorsEndTheDerivation) {
  struct {
    const char* name;
    Ini base;
    std::string settings;
    const char* kind;  // "section", "key" or "value"
    // Text that must occur in the message. It names the last thing looked up, which need not be
    // the thing dropped: without MoistureProbes the reader goes on to HumidityProbes, and that is
    // the key reported.
    const char* detail;
  } cases[] = {
      {"no mixer count", minimal_base().drop("Structure", "Mixers"), default_settings(), "key",
       "Mixers"},
      {"mixer without [General]", minimal_base().drop_section("General"), default_settings(),
       "section", "General"},
      {"count not a number", minimal_base().set("Structure", "Lifts", "one"), default_settings(),
       "value", "Lifts"},
      {"signal not a number", minimal_base().set("BinaryOutput_Signals", "O_Mxr1on", "8a"),
       default_settings(), "value", "O_Mxr1on"},
      {"no HumidityProbes to fall back on", minimal_base().drop("Aggregate", "MoistureProbes"),
       default_settings(), "key", "HumidityProbes"},
      {"empty entry in a silo list",
       [] {
         // A bin is added first so that there is a silo list to read. The empty entry between the
         // two commas must be refused, not skipped to give 1 and 2.
         Ini b = minimal_base();
         add_bin(b, "Cement", "CEM", 1, 2, 20);
         b.set("Cement_Bin1", "FastSilo", "1,,2");
         return b;
       }(),
       default_settings(), "value", "FastSilo"},
      {"scale input without calibration",
       [] {
         // The added bin brings in an analog input that needs calibration. The settings of this
         // row keep both calibration sections but leave them empty, so the error must be about the
         // key Offset1 and not about a section.
         Ini b = minimal_base();
         add_bin(b, "Cement", "CEM", 1, 1, 20);
         return b;
       }(),
       "[AnalogInput_Offsets]\n[AnalogInput_Coefficients]\n", "key", "Offset1"},
      {"additional-water meter without counter coefficient",
       minimal_base()
           .set("BinaryOutput_Signals", "O_WTRadditional", "41")
           .set("BinaryInput_Signals", "I_WTRadditional", "49"),
       "[Counter_Coefficients]\nCounter0=1\n", "key", "Counter1"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files files;
    try {
      files.derive(c.base, "", c.settings);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ConfigError& e) {
      // A dynamic_cast on a pointer gives null when the type does not match, so the chain turns
      // the caught class into the word used in the table. Another subclass of ConfigError becomes
      // "other", which no row expects.
      const std::string kind = dynamic_cast<const MissingSectionError*>(&e) ? "section"
                               : dynamic_cast<const MissingKeyError*>(&e)   ? "key"
                               : dynamic_cast<const BadValueError*>(&e)     ? "value"
                                                                            : "other";
      EXPECT_EQ(kind, c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Regression: "Silos=50000000" grew memory by 130 MB a second, kept start-up deaf to a stop
// signal and ended in a bare std::bad_alloc. A count beyond the I/O memory's addresses now
// ends the derivation at once, naming section and key.
TEST(Derive, CountsBeyondThePlantsAddressesAreRefused) {
  struct Case {
    const char* section;
    const char* key;
  };
  // One count per row is set to 50000000 while the others keep small values, so the section and
  // key in the error can come only from the count under test.
  const std::vector<Case> cases = {
      {"Aggregate", "Silos"},     {"Cement", "Bins"},         {"Water", "Scales"},
      {"Structure", "Mixers"},    {"Structure", "Lifts"},     {"Structure", "Conveyers"},
      {"Structure", "Reservoirs"}, {"Aggregate", "MoistureProbes"},
      {"Cement_Bin1", "Silos"},
  };
  for (const Case& k : cases) {
    LogCapture quiet;
    Files files;
    Ini base = minimal_base();
    add_bin(base, "Cement", "CEM", 1, 2, 20);
    base.set(k.section, k.key, "50000000");
    try {
      files.derive(base);
      ADD_FAILURE() << k.section << " " << k.key << ": no error";
    } catch (const BadValueError& e) {
      EXPECT_EQ(e.section(), k.section);
      EXPECT_EQ(e.key(), k.key);
      // For the first row the message must contain "[Aggregate] Silos = 50000000 is more than a
      // plant can hold".
      EXPECT_NE(std::string(e.what()).find(std::string("[") + k.section + "] " + k.key +
                                           " = 50000000 is more than a plant can hold"),
                std::string::npos)
          << e.what();
    }
  }
  // The largest count the addresses hold is still derived.
  LogCapture quiet;
  Files files;
  Ini base = minimal_base();
  // This is the accepted side of the limit. Looking for the silo with the last number shows that
  // the count was used in full and not cut down to some lower maximum.
  base.set("Aggregate", "Silos", "1000");
  EXPECT_TRUE(files.derive(base).structure.contains("AggregateSilo1000"));
}

// The suffix makes a path that was never written, while the other two files do exist. An absent
// base.ini thus behaves like one without sections: the error comes from the first section lookup,
// not from opening the file.
TEST(Derive, MissingBaseIniFailsOnItsFirstSection) {
  LogCapture quiet;
  Files files;
  EXPECT_THROW(derive_plant(files.write("x", "") + ".absent", files.write("p.ini", ""),
                            files.write("s.ini", default_settings())),
               MissingSectionError);
}

}  // namespace
}  // namespace zeb
