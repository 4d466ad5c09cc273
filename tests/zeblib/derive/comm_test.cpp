/*
 * Checks how the parameters of an INI file become settings of the nodes in a plant structure.
 * parameters_from_ini_f() reads typed values into one map per node, from_legacy_params() renames
 * the keys by node type, and merge_deep() lays the result over the structure.
 * apply_lubrication_interval() then turns hours into seconds on the merged map. The steps are
 * first tested alone on small inputs, then run in that order over the plant files. Most results
 * are compared as repr() text, which also fixes the order of keys.
 */
#include "zeblib/derive/comm.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zeblib/config/zebconfigparser.h"

namespace zeb {
namespace {

using testing::temp_file;

// repr() tells 12 from 12.0 and null from absent-looking values, so comparisons check the kind.
std::string repr_of(const Map& m) { return Value(m).repr(); }

TEST(ParametersImport, ValuesAreTypedByTheirDecimalPoint) {
  // A decimal point makes a value real, its absence makes it whole: "5." gives 5.0 and "600" gives
  // 600. An exponent is allowed with a point, so "1.5e3" gives 1500.0. An empty value becomes None
  // and keeps its key.
  const Map params =
      parameters_from_ini_f(temp_file("typed.ini",
                                      "[Mixer]\nVolume=1.5\nIdle_Duration=600\nVibration=0.0\n"
                                      "Horn_Duration=\nOffset=-3\nBig=1.5e3\nPoint=5.\n"),
                            {});
  EXPECT_EQ(repr_of(params),
            "{'Mixer1': {'Volume': 1.5, 'Idle_Duration': 600, 'Vibration': 0.0, "
            "'Horn_Duration': None, 'Offset': -3, 'Big': 1500.0, 'Point': 5.0}}");
}

TEST(ParametersImport, BadValuesAndSiloSectionNamesAreRejected) {
  struct Case {
    std::string text, message;
  };
  // The hint about the comma is given for "1,5", where swapping it yields a number, but not for
  // "1,5,2". "fast" has neither point nor comma and is reported as a bad whole number. A name that
  // starts like a silo section but doesn't fit the form is an error even when the section has no
  // keys, as with BinA.
  const std::vector<Case> cases = {
      // A decimal comma is read as a real miswritten, and the message says how to write it.
      {"[Mixer]\nVolume=1,5\n",
       ": [Mixer] Volume = '1,5' is not a number (write a decimal point, not a comma: 1.5)"},
      {"[Mixer]\nVolume=1,5,2\n", ": [Mixer] Volume = '1,5,2' is not a number"},
      {"[Mixer]\nVolume=1.5.2\n", ": [Mixer] Volume = '1.5.2' is not a number"},
      {"[Lift]\nStart_Delay=fast\n", ": [Lift] Start_Delay = 'fast' is not a whole number"},
      {"[Aggregate_Bin1_Silo2_old]\nBatch_Fine=1\n",
       ": section [Aggregate_Bin1_Silo2_old] is not a silo section of the form "
       "<class>_Bin<b>_Silo<s>"},
      {"[Aggregate_BinA_Silo2]\n",
       ": section [Aggregate_BinA_Silo2] is not a silo section of the form "
       "<class>_Bin<b>_Silo<s>"},
      {"[Aggregate_Bin1_Silo]\n",
       ": section [Aggregate_Bin1_Silo] is not a silo section of the form "
       "<class>_Bin<b>_Silo<s>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The path is kept because the expected message begins with it.
    const std::string fn = temp_file("bad_parameters.ini", c.text);
    try {
      parameters_from_ini_f(fn, {});
      FAIL() << "no error";
    } catch (const BadValueError& e) {
      EXPECT_EQ(e.what(), fn + c.message);
    }
  }
}

TEST(ParametersImport, SectionsGiveNodeKeys) {
  // Underscores are dropped from section names, and Lift and Mixer get the number 1. A silo loses
  // its bin part and its number is read as a number: Water_Bin1_Silo02 gives WaterSilo2. [General]
  // is left out. Water_Scale1 and Water_Scale_1 both give WaterScale1; the later section replaces
  // the earlier one whole, so b is gone and only c is left.
  const Map params = parameters_from_ini_f(
      temp_file("keys.ini",
                "[General]\nLanguage=1\n[Lift]\na=1\n[Mixer]\na=2\n[Aggregate_Scale1]\na=3\n"
                "[Cement_Bin2]\na=4\n[Miscellaneous]\na=5\n[Water_Bin1_Silo02]\na=6\n"
                "[Water_Scale1]\nb=7\n[Water_Scale_1]\nc=8\n"),
      {});
  EXPECT_EQ(repr_of(params),
            "{'Lift1': {'a': 1}, 'Mixer1': {'a': 2}, 'AggregateScale1': {'a': 3}, "
            "'CementBin2': {'a': 4}, 'Miscellaneous': {'a': 5}, 'WaterSilo2': {'a': 6}, "
            "'WaterScale1': {'c': 8}}");
  // A file that doesn't exist gives an empty map, not an error.
  EXPECT_TRUE(parameters_from_ini_f(::testing::TempDir() + "no_parameters.ini", {}).empty());
}

TEST(ParametersImport, SiloSectionsFilteredBySiloToBin) {
  // Two sections describe aggregate silo 2, under bins 1 and 3. Since the bin is not part of the
  // node key, both would become AggregateSilo2.
  const std::string fn = temp_file("silos.ini",
                                   "[Aggregate_Bin1_Silo2]\nBatch_Fine=10\n"
                                   "[Aggregate_Bin3_Silo2]\nBatch_Fine=30\n"
                                   "[Cement_Bin1_Silo1]\nBatch_Fine=5\n");
  struct Case {
    std::string name;
    SiloToBin silo_to_bin;
    std::string expected;
  };
  // The map leads from class and silo number to the bin whose section counts. Once it has entries,
  // a silo without one is left out, so the second row has no CementSilo1. An empty map switches
  // the filter off, and the value 30 from the later section replaces 10.
  const std::vector<Case> cases = {
      {"mapped to bin 1",
       {{{"Aggregate", 2}, 1}, {{"Cement", 1}, 1}},
       "{'AggregateSilo2': {'Batch_Fine': 10}, 'CementSilo1': {'Batch_Fine': 5}}"},
      {"mapped to bin 3", {{{"Aggregate", 2}, 3}}, "{'AggregateSilo2': {'Batch_Fine': 30}}"},
      {"empty map: last section wins",
       {},
       "{'AggregateSilo2': {'Batch_Fine': 30}, 'CementSilo1': {'Batch_Fine': 5}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repr_of(parameters_from_ini_f(fn, c.silo_to_bin)), c.expected);
  }
}

TEST(ParametersImport, LegacyParamsMapTables) {
  struct Case {
    std::string type;
    size_t rows;
    std::string first, last;
  };
  // Row order matters, because the loop compares the types by position.
  const std::vector<Case> cases = {
      {"Mixer", 15, "volume", "lubrication_pulse_max"},
      {"Lift", 5, "check_run_duration", "start_delay_of_first_batch"},
      {"LiftedMixer", 12, "volume", "wait_in_waiting_duration"},
      {"Scale", 4, "range", "tolerance"},
      {"Flowmeter", 3, "range", "empty_threshold"},
      {"Silo", 14, "humidity_theoretical", "automatic_pour_retries"},
      {"FlowSilo", 14, "humidity_theoretical", "automatic_pour_retries"},
      {"Bin", 7, "capacity", "vibration_amount"},
      {"SBMBin", 3, "capacity", "close_delay"},
  };
  // Must stop the test on a mismatch, as the loop uses the same index for both tables.
  ASSERT_EQ(kLegacyParamsMap.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.type);
    EXPECT_EQ(kLegacyParamsMap[i].type, c.type);
    const auto rows = legacy_params_of(c.type);
    // Stops here if the count is wrong, since front() and back() on an empty range would be
    // undefined.
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front().key, c.first);
    EXPECT_EQ(rows.back().key, c.last);
  }
  // A type without a table gives an empty range, so its nodes take over no parameters.
  EXPECT_TRUE(legacy_params_of("Conveyer").empty());
  // ini_key is the name used in the file, key the one used in the node.
  EXPECT_EQ(legacy_params_of("Silo")[1].ini_key, "HumidityProbe_Number");
  EXPECT_EQ(legacy_params_of("Mixer")[13].ini_key, "Lubricating_Interval");
}

TEST(ParametersImport, FromLegacyParams) {
  // WaterFlowmeter1 borrows its parameters: they come from WaterScale1 and are renamed by the
  // table for Scale instead of the one for Flowmeter. WaterFlowmeter2 uses its own section and
  // type.
  const Map stru = {
      {"General", Map{{"_type", "General"}}},
      {"Mixer1", Map{{"_type", "Mixer"}, {"sink", "Final"}}},
      {"Conveyer1", Map{{"_type", "Conveyer"}}},
      {"AggregateSilo1", Map{{"_type", "Silo"}}},
      {"AggregateSilo2", Map{{"_type", "FlowSilo"}}},
      {"WaterFlowmeter1", Map{{"_type", "Flowmeter"},
                              {"_params_from_k", "WaterScale1"},
                              {"_params_from_type", "Scale"}}},
      {"WaterFlowmeter2", Map{{"_type", "Flowmeter"}, {"_params_from_k", ""}}},
  };
  const Map params = {
      {"Mixer1", Map{{"Volume", 1.5}, {"Horn_Duration", nullptr}, {"Unknown", 3}}},
      {"Conveyer1", Map{{"Capacity", 3}}},
      {"AggregateSilo1",
       Map{{"Batch_Fine", 100}, {"HumidityProbe_Number", 2}, {"Thermometer_Number", 0}}},
      {"AggregateSilo2", Map{{"HumidityProbe_Number", 3.7}, {"Thermometer_Number", 5}}},
      {"WaterScale1",
       Map{{"Range", 500}, {"Quiet_Duration", 1.0}, {"Tolerance_Zero", 2}, {"Tolerance", 2}}},
      {"WaterFlowmeter2", Map{{"Range", 50}, {"Tolerance", 1}}},
      {"CementSilo9", Map{{"Batch_Fine", 1}}},
  };
  // Nulls and unknown keys are dropped, as are Conveyer1, whose type has no table, and
  // CementSilo9, which has no node. A probe number is cut to a whole one, 3.7 giving
  // MoistureProbe3, and 0 means no probe. Tolerance is taken over for WaterFlowmeter1 through the
  // Scale table but not for WaterFlowmeter2, as the Flowmeter table has no row for it.
  EXPECT_EQ(
      repr_of(from_legacy_params(stru, params)),
      "{'Mixer1': {'volume': 1.5}, "
      "'AggregateSilo1': {'fine_dosing_threshold': 100, 'moisture_probe': 'MoistureProbe2'}, "
      "'AggregateSilo2': {'moisture_probe': 'MoistureProbe3', 'thermometer': 'Thermometer5'}, "
      "'WaterFlowmeter1': {'range': 500, 'steadying_duration': 1.0, 'empty_threshold': 2, "
      "'tolerance': 2}, "
      "'WaterFlowmeter2': {'range': 50}}");
}

TEST(ParametersImport, FillProbes) {
  struct Case {
    Map in;
    std::string out;
  };
  // The number keys are removed in any case. Zero, whole or real, leaves nothing behind; another
  // number is cut, not rounded, so 4.9 gives Thermometer4. The new key goes to the end of the map.
  const std::vector<Case> cases = {
      {{{"_moisture_probe_number", 2}, {"a", 1}}, "{'a': 1, 'moisture_probe': 'MoistureProbe2'}"},
      {{{"_moisture_probe_number", 0}, {"_thermometer_number", 0.0}}, "{}"},
      {{{"_thermometer_number", 4.9}}, "{'thermometer': 'Thermometer4'}"},
      {{{"b", 2}}, "{'b': 2}"},
  };
  for (const Case& c : cases) {
    // fill_probes() works on a map of nodes and changes it in place, so the case is wrapped as the
    // single node S.
    Map partial = {{"S", c.in}};
    fill_probes(partial);
    EXPECT_EQ(partial.at("S").repr(), c.out) << Value(c.in).repr();
  }
}

TEST(ParametersImport, ExpandDictAndMergeDeep) {
  const Map a = {{"x", Map{{"p", 1}, {"q", List{1, 2}}}}, {"e", Map{}}, {"y", 2}};
  const Map b = {{"z", Map{{"r", Map{{"s", "t"}}}}}, {"x", Map{{"q", 3}, {"n", nullptr}}}};
  // Taken before the calls, to show at the end that neither argument was changed.
  const std::string a_before = repr_of(a);
  const std::string b_before = repr_of(b);

  // Each leaf comes with its path of keys. A list is a leaf and isn't entered. An empty map holds
  // no leaf, so e disappears.
  const auto leaves = expand_dict(a);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].first, (std::vector<std::string>{"x", "p"}));
  EXPECT_EQ(leaves[1].first, (std::vector<std::string>{"x", "q"}));
  EXPECT_EQ(leaves[1].second.repr(), "[1, 2]");
  EXPECT_EQ(leaves[2].first, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(expand_dict(Map{{"e", Map{{"f", Map{}}}}}).empty());

  // The later argument wins leaf by leaf: q becomes 3 while p survives. A null counts as a value
  // and is kept. Known keys hold their place and new ones are added behind. The empty map e is
  // lost here too.
  EXPECT_EQ(repr_of(merge_deep(a, b)),
            "{'x': {'p': 1, 'q': 3, 'n': None}, 'y': 2, 'z': {'r': {'s': 't'}}}");
  EXPECT_EQ(repr_of(merge_deep(b, a)),
            "{'z': {'r': {'s': 't'}}, 'x': {'q': [1, 2], 'n': None, 'p': 1}, 'y': 2}");
  EXPECT_EQ(repr_of(merge_deep()), "{}");
  // A map over a leaf and a leaf over a map: the later argument wins.
  EXPECT_EQ(repr_of(merge_deep(Map{{"k", 1}}, Map{{"k", Map{{"m", 2}}}})), "{'k': {'m': 2}}");
  EXPECT_EQ(repr_of(merge_deep(Map{{"k", Map{{"m", 2}}}}, Map{{"k", 1}})), "{'k': 1}");
  EXPECT_EQ(repr_of(a), a_before);
  EXPECT_EQ(repr_of(b), b_before);
}

TEST(ParametersImport, LubricationHoursToSeconds) {
  // The result keeps the kind of number: 24 hours give 86400, 1.5 hours give 5400.0. Zero hours
  // remove the key without setting an interval. Lift1 keeps its hours key because the step looks
  // at the type, and LiftedMixer is not Mixer.
  Map stru = {
      {"Mixer1", Map{{"_type", "Mixer"}, {"_lubrication_interval_hours", 24}, {"v", 1}}},
      {"Mixer2", Map{{"_type", "Mixer"}, {"_lubrication_interval_hours", 1.5}}},
      {"Mixer3", Map{{"_type", "Mixer"}, {"_lubrication_interval_hours", 0}}},
      {"Mixer4", Map{{"_type", "Mixer"}}},
      {"Lift1", Map{{"_type", "LiftedMixer"}, {"_lubrication_interval_hours", 2}}},
  };
  apply_lubrication_interval(stru);
  EXPECT_EQ(repr_of(stru),
            "{'Mixer1': {'_type': 'Mixer', 'v': 1, 'lubrication_interval': 86400}, "
            "'Mixer2': {'_type': 'Mixer', 'lubrication_interval': 5400.0}, "
            "'Mixer3': {'_type': 'Mixer'}, 'Mixer4': {'_type': 'Mixer'}, "
            "'Lift1': {'_type': 'LiftedMixer', '_lubrication_interval_hours': 2}}");
}

// The import steps of the derivation over the plant files of the test data.
TEST(ParametersImport, PlantConfiguration) {
  // The mapping has to be loaded first, because the import uses it to choose among the silo
  // sections.
  const SiloToBin silo_to_bin = load_silo_to_bin_mapping(ZEB_TEST_DATA_DIR "/config/base.ini");
  const Map params = parameters_from_ini_f(ZEB_TEST_DATA_DIR "/config/parameters.ini", silo_to_bin);
  EXPECT_FALSE(params.contains("General"));
  EXPECT_EQ(params.at("AggregateSilo1").as_map().at("Batch_Fine").repr(), "100");
  EXPECT_EQ(params.at("Miscellaneous").as_map().at("Conveyer_Empty_Duration").repr(), "8.0");

  // The volume of 1 is there to be overridden by the file, while sink has no counterpart among the
  // parameters and must survive the merge.
  const Map stru = {
      {"General", Map{{"_type", "General"}}},
      {"Mixer1", Map{{"_type", "Mixer"}, {"sink", "Final"}, {"volume", 1}}},
      {"Lift1", Map{{"_type", "Lift"}, {"scale", "AggregateScale1"}}},
      {"AggregateScale1", Map{{"_type", "Scale"}}},
      {"AggregateSilo1", Map{{"_type", "Silo"}, {"sink", "Lift1"}}},
      {"AggregateSilo2", Map{{"_type", "Silo"}, {"sink", "Lift1"}}},
      {"AggregateSilo3", Map{{"_type", "Silo"}, {"sink", "Lift1"}}},
      {"AggregateSilo4", Map{{"_type", "Silo"}, {"sink", "Lift1"}}},
      {"WaterFlowmeter1", Map{{"_type", "Flowmeter"},
                              {"sink", "Mixer1"},
                              {"_params_from_k", "WaterScale1"},
                              {"_params_from_type", "Scale"}}},
  };
  // The parameters go second so that they win over the structure. The lubrication step must follow
  // the merge: it needs _type, which the structure holds and the output of from_legacy_params()
  // lacks.
  Map merged = merge_deep(stru, from_legacy_params(stru, params));
  apply_lubrication_interval(merged);

  const Map& mixer = merged.at("Mixer1").as_map();
  EXPECT_EQ(mixer.at("sink").repr(), "'Final'");
  EXPECT_EQ(mixer.at("volume").repr(), "1.5");
  EXPECT_EQ(mixer.at("lubrication_interval").repr(), "86400");
  EXPECT_FALSE(mixer.contains("_lubrication_interval_hours"));
  EXPECT_FALSE(mixer.contains("lubrication_pulse_max")) << "empty in the file";
  // An absent parameter gets no key at all, so code that reads the node must cope without it.
  EXPECT_FALSE(merged.at("Lift1").as_map().contains("start_delay_of_first_batch"));
  EXPECT_EQ(merged.at("Lift1").as_map().at("coming_down_delay").repr(), "2.5");

  struct SiloCase {
    std::string key, moisture_probe, thermometer;  // "" for absent
  };
  // The four silos cover both probes, either one alone, and none.
  for (const SiloCase& c :
       std::vector<SiloCase>{{"AggregateSilo1", "MoistureProbe1", "Thermometer1"},
                             {"AggregateSilo2", "MoistureProbe2", ""},
                             {"AggregateSilo3", "", "Thermometer3"},
                             {"AggregateSilo4", "", ""}}) {
    SCOPED_TRACE(c.key);
    const Map& silo = merged.at(c.key).as_map();
    EXPECT_EQ(silo.get("moisture_probe", "").str(), c.moisture_probe);
    EXPECT_EQ(silo.get("thermometer", "").str(), c.thermometer);
    // The number keys are only a step on the way to the probe names and must not stay in the
    // finished node.
    EXPECT_FALSE(silo.contains("_moisture_probe_number"));
    EXPECT_FALSE(silo.contains("_thermometer_number"));
  }
  EXPECT_EQ(merged.at("AggregateSilo1").as_map().at("fine_dosing_threshold").repr(), "100");
  // The flowmeter keeps its own type and the keys that name its source; the borrowed Scale
  // parameters are added after them.
  EXPECT_EQ(repr_of(merged.at("WaterFlowmeter1").as_map()),
            "{'_type': 'Flowmeter', 'sink': 'Mixer1', '_params_from_k': 'WaterScale1', "
            "'_params_from_type': 'Scale', 'range': 500, 'steadying_duration': 1.0, "
            "'empty_threshold': 2, 'tolerance': 2}");
  EXPECT_EQ(repr_of(merged.at("General").as_map()), "{'_type': 'General'}");
}

}  // namespace
}  // namespace zeb
