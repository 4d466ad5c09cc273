/*
 * Checks how node parameters and silo placements travel between maps keyed by node, such as
 * AggregateSilo2, and ini files that also carry the control system's own section names, such as
 * Aggregate_Bin1_Silo2. The key helpers take a node key apart, and calc_legacy_section builds the
 * second name from the parts, with a silo-to-bin map supplying the bin. Exports write a node under
 * both names where a legacy one exists. Imports use legacy sections only as far as the map covers
 * them, so both directions need the same map.
 */
#include "zeblib/exchange/placements.h"

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/derive/comm.h"

namespace zeb {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(KeyHelpers, IndexTypeAndMaterial) {
  struct Case {
    // Optional because get_index also accepts a null key. The other helpers take a plain string
    // view, which is why the loop skips them for the null row.
    std::optional<std::string_view> key;
    std::optional<int> index;
    std::optional<std::string> node_type;
    std::optional<std::string> material;
  };
  // The index is the longest number from 1 to 20 at the end of the key: AggregateSilo12 gives 12
  // and not 2, while AdmixtureSilo21 gives 1. Type and material go by the words in the key, and a
  // leading Lift wins, so LiftedMixer1 counts as a lift. Keys without a material use the node type
  // for both.
  const Case cases[] = {
      {"AggregateSilo12", 12, "Silo", "Aggregate"},
      {"AggregateSilo2", 2, "Silo", "Aggregate"},
      {"CementBin20", 20, "Bin", "Cement"},
      {"WaterScale1", 1, "Scale", "Water"},
      {"AdmixtureSilo21", 1, "Silo", "Admixture"},  // numbers above 20 are not recognised
      {"Lift1", 1, "Lift", "Lift"},
      {"Mixer1", 1, "Mixer", "Mixer"},
      {"Miscellaneous", std::nullopt, "Miscellaneous", "Miscellaneous"},
      {"LiftedMixer1", 1, "Lift", "Lift"},
      {"Conveyer0", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string name(c.key.value_or("<null>"));
    EXPECT_EQ(get_index(c.key), c.index) << name;
    if (!c.key) continue;
    EXPECT_EQ(get_node_type(*c.key), c.node_type) << name;
    EXPECT_EQ(get_material(*c.key), c.material) << name;
    EXPECT_EQ(get_material_type(*c.key), c.material) << name;
  }
}

TEST(CalcLegacySection, ByNodeKind) {
  // Maps a material and silo number to the number of the bin below: Aggregate silo 2 belongs to
  // bin 1, Cement silo 3 to bin 2.
  const SiloToBin map{{{"Aggregate", 2}, 1}, {{"Cement", 3}, 2}};
  struct Case {
    const char* key;
    const SiloToBin* silo_to_bin;
    std::optional<std::string> want;
  };
  const SiloToBin none;
  // Bins and scales keep their number, while Lift1 and Mixer1 lose it. A silo has a legacy name
  // only through the map: with Aggregate silo 2 in bin 1 it becomes Aggregate_Bin1_Silo2, and
  // without an entry there is none. Conveyers have none at all, which is an ordinary result and
  // not an error.
  const Case cases[] = {
      {"AggregateBin1", &none, "Aggregate_Bin1"},
      {"WaterScale12", &none, "Water_Scale12"},
      {"AggregateSilo2", &map, "Aggregate_Bin1_Silo2"},
      {"CementSilo3", &map, "Cement_Bin2_Silo3"},
      {"CementSilo4", &map, std::nullopt},
      {"AggregateSilo2", &none, std::nullopt},
      {"Lift1", &none, "Lift"},
      {"Mixer1", &none, "Mixer"},
      {"Miscellaneous", &none, "Miscellaneous"},
      {"Conveyer1", &none, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(calc_legacy_section(c.key, *c.silo_to_bin), c.want) << c.key;
  try {
    // Must throw instead of returning nothing. get_index finds a 1 at the end of such a number, so
    // without the check the bin could be written over the section of bin 1.
    calc_legacy_section("AggregateBin21", none);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "AggregateBin21: numbers above 20 cannot be written under the control system's "
                 "section names");
  }
}

// An absent section, an absent key and an empty value all give the same null, so callers cannot
// tell them apart. Blanks before a value are dropped.
TEST(IniGetEmptyToNone, AbsentOrBlankIsNull) {
  ZebConfigParser ini;
  ini.read_string("[S]\nName=\nLong=  x\n", "t.ini");
  EXPECT_EQ(ini_get_empty_to_none(ini, "S", "Name"), Value());
  EXPECT_EQ(ini_get_empty_to_none(ini, "S", "Missing"), Value());
  EXPECT_EQ(ini_get_empty_to_none(ini, "Nope", "Name"), Value());
  EXPECT_EQ(ini_get_empty_to_none(ini, "S", "Long"), Value("x"));
}

TEST(ParametersToIni, LegacyAndNodeKeySectionsAndReadBack) {
  TempDir dir;
  std::string fn = dir / "parameters.ini";
  const SiloToBin map{{{"Aggregate", 2}, 1}};
  Map params{{"AggregateBin1", Value(Map{{"Capacity", 2500}, {"Flush_Duration", 1.5}})},
             {"Lift1", Value(Map{{"Start_Delay", 3}})},
             {"AggregateSilo2", Value(Map{{"Batch_Fine", 20.0}, {"Temperature", Value()}})},
             {"CementSilo3", Value(Map{{"Density_Current", 1.2}})}};
  parameters_to_ini_f(params, fn, map);
  // Each node is written twice, under the legacy name first and then under its key. CementSilo3 is
  // not in the map and gets its own section only. Null becomes an empty value, and 20.0 keeps its
  // fraction, without which it would come back as a whole number.
  EXPECT_EQ(read_bytes(fn),
            "[General]\nChanges=1\n\n"
            "[Aggregate_Bin1]\nCapacity=2500\nFlush_Duration=1.5\n\n"
            "[AggregateBin1]\nCapacity=2500\nFlush_Duration=1.5\n\n"
            "[Lift]\nStart_Delay=3\n\n"
            "[Lift1]\nStart_Delay=3\n\n"
            "[Aggregate_Bin1_Silo2]\nBatch_Fine=20.0\nTemperature=\n\n"
            "[AggregateSilo2]\nBatch_Fine=20.0\nTemperature=\n\n"
            "[CementSilo3]\nDensity_Current=1.2\n\n");
  // The import reads the same values back under the same node keys.
  Map back = parameters_from_ini_f(fn, map);
  // Goes from the input to the result, so entries that only the import produced would not be
  // noticed here.
  for (const auto& [k, v] : params) {
    ASSERT_TRUE(back.contains(k)) << k;
    for (const auto& [name, value] : v.as_map()) {
      EXPECT_EQ(back.at(k).as_map().at(name), value) << k << " " << name;
      // Kinds are checked as well as values, so 2500 has to come back whole and 20.0 real.
      EXPECT_EQ(back.at(k).as_map().at(name).kind(), value.kind()) << k << " " << name;
    }
  }
}

TEST(ParametersToIni, ChangesCounterAdvancesByOnePerExport) {
  TempDir dir;
  std::string fn = dir / "parameters.ini";
  // Opens the file anew on each call, so the count is the one stored on disk and not one
  // remembered between exports.
  auto changes = [&] { return ZebConfigParser(fn).getint("General", "Changes"); };
  // The parameters are empty, which shows that the counter moves with every export and not only
  // when a value has changed.
  parameters_to_ini_f({}, fn, {});
  EXPECT_EQ(changes(), 1) << "export over a missing file";
  parameters_to_ini_f({}, fn, {});
  parameters_to_ini_f({}, fn, {});
  EXPECT_EQ(changes(), 3) << "two more exports";
  write_bytes(fn, "[General]\nChanges=x\n");
  parameters_to_ini_f({}, fn, {});
  EXPECT_EQ(changes(), 1) << "a counter that is not whole restarts";
}

// CementBin1 comes first and could be written, yet the bad key after it must stop the whole
// export. Even the counter stays at 4, so the names have to be worked out before the file is
// saved.
TEST(ParametersToIni, KeyAboveTwentyIsRefusedAndNothingWritten) {
  TempDir dir;
  std::string fn = dir / "parameters.ini";
  write_bytes(fn, "[General]\nChanges=4\n");
  Map params{{"CementBin1", Value(Map{{"Capacity", 1}})},
             {"AggregateBin21", Value(Map{{"Capacity", 1}})}};
  EXPECT_THROW(parameters_to_ini_f(params, fn, {}), ValueError);
  EXPECT_EQ(read_bytes(fn), "[General]\nChanges=4\n");
}

TEST(Placements, RoundTripUnderBothSchemes) {
  TempDir dir;
  std::string fn = dir / "placements.ini";
  const SiloToBin map{{{"Aggregate", 2}, 1}};
  // One silo is in the map and one is not, and their optional fields are null in different places,
  // so both naming paths and both forms of each number field are covered.
  Map placements{{"AggregateSilo2", Value(Map{{"type", "Aggregate"},
                                              {"subtype", "Štěrk"},
                                              {"name", "Kačerov 8/16"},
                                              {"name_long", Value()},
                                              {"silo_minor", 2},
                                              {"substitution", Value()}})},
                 {"CementSilo1", Value(Map{{"type", "Cement"},
                                           {"subtype", Value()},
                                           {"name", "CEM I 42,5 R"},
                                           {"name_long", "Portlandský cement"},
                                           {"silo_minor", Value()},
                                           {"substitution", 3}})}};
  placements_to_ini_f(placements, fn, map);
  std::string bytes = read_bytes(fn);
  // The literal stops after \xE8 because a hex escape takes in all hex digits that follow, and the
  // next letter of the name is an e.
  EXPECT_NE(bytes.find("[AggregateSilo2]\nName=Ka\xE8"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("[Aggregate_Bin1_Silo2]\n"), std::string::npos);
  EXPECT_EQ(bytes.find("[Cement_Bin"), std::string::npos) << "an unmapped silo has no legacy name";

  // The file now holds the first silo under two section names, and they must merge into one
  // placement.
  EXPECT_EQ(placements_from_ini_f(fn, map), placements);
  EXPECT_EQ(placements_from_ini_f(fn, {}), placements) << "node-key sections alone suffice";
}

TEST(Placements, LegacySectionsOfTheMappedBinOnly) {
  TempDir dir;
  std::string fn = dir / "placements.ini";
  // The map puts Aggregate silo 2 in bin 1, so the section for bin 3 is passed over although it
  // names the same silo. Cement silo 1 has no entry and is passed over too. With WaterSilo1, which
  // needs no map, that leaves two placements.
  write_bytes(fn,
              "[Aggregate_Bin1_Silo2]\nName=from bin 1\nSilo_Minor=1\n\n"
              "[Aggregate_Bin3_Silo2]\nName=from bin 3\n\n"
              "[Cement_Bin1_Silo1]\nName=cement\n\n"
              "[WaterSilo1]\nName=  \nSilo_Minor=2.0\nSubstitution=4\n");
  const SiloToBin map{{{"Aggregate", 2}, 1}};
  Map got = placements_from_ini_f(fn, map);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("AggregateSilo2").as_map().at("name"), Value("from bin 1"));
  EXPECT_EQ(got.at("AggregateSilo2").as_map().at("silo_minor"), Value(1));
  const Map& water = got.at("WaterSilo1").as_map();
  // The section has no key for the material; it is taken from the node key WaterSilo1.
  EXPECT_EQ(water.at("type"), Value("Water"));
  EXPECT_EQ(water.at("name"), Value()) << "blank name";
  EXPECT_EQ(water.at("subtype"), Value()) << "absent type";
  // Unlike a whole-number field in a batch record, where 2.0 is an error, a placement number that
  // is not whole is read as null.
  EXPECT_EQ(water.at("silo_minor"), Value()) << "not a whole number";
  EXPECT_EQ(water.at("substitution"), Value(4));
  EXPECT_EQ(placements_from_ini_f(fn, {}).size(), 1u)
      << "without a map legacy sections are ignored";

  write_bytes(fn, "[Aggregate_Bin1_Silo2_Old]\nName=x\n");
  // With a map in use, a section that begins like a legacy silo name but goes on after the number
  // is refused instead of ignored.
  EXPECT_THROW(placements_from_ini_f(fn, map), BadValueError);
}

// The file must not even be created, so the keys have to be checked before it is opened for
// writing.
TEST(Placements, KeyAboveTwentyIsRefused) {
  TempDir dir;
  Map p{{"AggregateSilo21",
         Value(Map{{"type", "Aggregate"}, {"silo_minor", Value()}, {"substitution", Value()}})}};
  EXPECT_THROW(placements_to_ini_f(p, dir / "p.ini", {}), ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir / "p.ini"));
}

// Silo keys without a number from 1 to 20 used to stop the whole export when a silo-to-bin
// map was given; errors named "<no file>".
TEST(ParametersToIni, SiloKeysWithoutANumberAreWrittenUnderTheirOwnSectionOnly) {
  TempDir dir;
  std::string fn = dir / "parameters.ini";
  const SiloToBin map{{{"Aggregate", 1}, 1}};
  Map params{{"WaterAdditionalSilo", Value(Map{{"Capacity", 1}})},
             {"AggregateSilo0", Value(Map{{"Capacity", 2}})},
             {"AggregateSilo1", Value(Map{{"Capacity", 3}})}};
  parameters_to_ini_f(params, fn, map);
  ZebConfigParser ini(fn);
  // Only AggregateSilo1 has both a usable number and a map entry, so it alone gets a legacy
  // section, placed before its own. The other two are written once, under their keys.
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"General", "WaterAdditionalSilo",
                                                      "AggregateSilo0", "Aggregate_Bin1_Silo1",
                                                      "AggregateSilo1"}));
  // The failure arises when the text is encoded for the file, and the message still has to name
  // the path the caller passed in.
  Map bad{{"CementBin1", Value(Map{{"Name", "\xe4\xb8\xad"}})}};  // not in Windows-1250
  try {
    parameters_to_ini_f(bad, fn, map);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(fn), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("<no file>"), std::string::npos) << e.what();
  }
}

// Placements differ from parameters here: a key without a silo number from 1 up is left out
// without an error, while the parameter export writes it under its own name.
TEST(Placements, KeysWithoutASiloNumberAreSkipped) {
  TempDir dir;
  std::string fn = dir / "p.ini";
  auto placement = [] {
    return Value(Map{{"type", "Aggregate"}, {"silo_minor", 1}, {"substitution", Value()}});
  };
  Map p{{"WaterAdditionalSilo", placement()},
        {"AggregateSilo0", placement()},
        {"AggregateSilo3", placement()}};
  placements_to_ini_f(p, fn, {});
  EXPECT_EQ(ZebConfigParser(fn).sections(), (std::vector<std::string>{"AggregateSilo3"}));
}

// A 200,000-character section name used to overflow the stack in the section-name match.
TEST(Placements, HugeSectionNameReads) {
  ZebConfigParser ini;
  // Begins like a legacy section and ends in _Silo without a number, so a matcher has to go
  // through the whole length before it can decide.
  std::string name = "Aggregate_Bin" + std::string(200000, 'x') + "_Silo";
  ini.read_string("[" + name + "]\nName=n\n[" + std::string(200000, '_') + "]\nName=m\n");
  EXPECT_EQ(placements_from_ini(ini, {}).size(), 1u);
  // Giving a map brings in the check of legacy names, and the same text that was read above is now
  // refused with an ordinary error.
  EXPECT_THROW(placements_from_ini(ini, {{{"Aggregate", 1}, 1}}), BadValueError);
}

}  // namespace
}  // namespace zeb
