/*
 * Runs check_plant over small plants written as HJSON or built in code, and compares the findings
 * with what a user should read. The central table starts from one plant that yields no finding,
 * makes a single textual edit per case and expects exactly one finding, with its severity, key and
 * message. Address and key-name matching are also tested on their own through address_slip and
 * closest_key. The remaining tests cover input that must stay quiet: shared gate switches, unknown
 * types, null values, and the demo and derived plants.
 */
#include "zebsimulator/plant/plant_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "zeblib/config/hjson.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

// Turns HJSON text into the map check_plant takes: each top-level key is a node name, its value
// the node's description.
Structure plant_of(const std::string& hjson) {
  return value_from_json(parse_hjson(hjson, "plant.hjson")).as_map();
}

// Joins the findings into one line each, in the order the check gave them. An empty string means
// no finding, so a test that compares with "" prints the unexpected messages when it fails.
std::string listed(const std::vector<PlantFinding>& findings) {
  std::string out;
  for (const PlantFinding& f : findings)
    out += (f.error ? "error: " : "warning: ") + f.message + "\n";
  return out;
}

// Every part of the plant the slips below are made in, written correctly.
const char* const kGoodPlant = R"(
General: {_type: "General", sig_pc: "IORSH_DI_000"}
AggregateSilo1: {_type: "Silo", sig_open: "IORSH_DO_010", sig_is_closed: "IORSH_DI_011", sink: "AggregateBin1", speed: 60, }
AggregateSilo2: {_type: "Silo", sig_open: "IORSH_DO_012", sig_is_closed: "IORSH_DI_011", sink: "AggregateBin1"}
AggregateBin1: {_type: "Bin", sig_open: "IORSH_DO_020", sink: "Conveyer1", scale: "Scale1"}
Scale1: {_type: "Scale", sig: "IORSH_AI_01"}
Conveyer1: {_type: "Conveyer", sig_start: "IORSH_DO_030", sink: "Final", length_sec: 2, }
Flowmeter1: {_type: "Flowmeter", sig: "IORSH_AI_02", sig_reset: "IORSH_DO_999", sink: "Final"}
Final: {_type: "Final"}
)";

// The slip table below rests on this: a case can demand exactly one finding only because the
// unedited plant gives none. It already holds a switch shared by both silos (IORSH_DI_011) and an
// output beyond the exchanged range (IORSH_DO_999), and neither may be reported.
TEST(PlantCheck, AGoodPlantHasNoFindings) {
  EXPECT_EQ(listed(check_plant(plant_of(kGoodPlant))), "");
}

// Each slip a user makes in a plant file, made in the good plant, with what the check says.
TEST(PlantCheck, EachSlipIsNamedByNodeAndKey) {
  struct {
    const char* slip;
    const char* from;
    const char* to;
    // True for an error, false for a warning. In this table unknown keys and an input driven by
    // several nodes are warnings; wrong value types, bad addresses, dangling references and rings
    // are errors.
    bool error;
    // The key the finding is filed under, which need not be the edited one: moving General's
    // sig_pc to IORSH_DI_011 is reported at AggregateSilo2's sig_is_closed, the last of the three
    // nodes driving it.
    const char* key;
    // Any part of the expected message; it is searched for, so long texts can be cut short.
    const char* message;
  } cases[] = {
      {"misspelt key", "speed: 60", "sped: 60", false, "sped",
       "AggregateSilo1: unknown key 'sped' (did you mean 'speed'?)"},
      {"misspelt sink", "sink: \"Conveyer1\"", "sikn: \"Conveyer1\"", false, "sikn",
       "AggregateBin1: unknown key 'sikn' (did you mean 'sink'?)"},
      {"key of no class", "length_sec: 2", "length_sec: 2, colour: \"red\"", false, "colour",
       "Conveyer1: unknown key 'colour' (not a key of Conveyer, see docs/node-types.md)"},
      {"text for a number", "speed: 60", "speed: \"sixty\"", true, "speed",
       "AggregateSilo1: 'speed' must be a number, got 'sixty'"},
      {"number as a quoted text", "length_sec: 2", "length_sec: \"2\"", true, "length_sec",
       "Conveyer1: 'length_sec' must be a number, got '2'"},
      {"letters swapped in the prefix", "IORSH_DO_020", "IORHS_DO_020", true, "sig_open",
       "AggregateBin1: sig_open 'IORHS_DO_020' is not an I/O address: addresses read "
       "IORSH_DI_000 to IORSH_DI_127, IORSH_DO_000 to IORSH_DO_127 (three digits), IORSH_AI_00 "
       "to IORSH_AI_63 and IORSH_AO_00 to IORSH_AO_63 (did you mean 'IORSH_DO_020'?)"},
      {"a digit too many", "sig_pc: \"IORSH_DI_000\"", "sig_pc: \"IORSH_DI_0111\"", true,
       "sig_pc", "(did you mean 'IORSH_DI_111'?)"},
      {"input beyond the exchanged ones", "IORSH_DI_000", "IORSH_DI_200", true, "sig_pc",
       "General: sig_pc 'IORSH_DI_200' is beyond the digital inputs the controller exchanges "
       "(IORSH_DI_000 to IORSH_DI_127): the controller never sees it"},
      {"analog input beyond the exchanged ones", "IORSH_AI_01", "IORSH_AI_64", true, "sig",
       "Scale1: sig 'IORSH_AI_64' is beyond the analog inputs"},
      {"inverted name slips too", "IORSH_DO_030", "!IORSH_D0_030", true, "sig_start",
       "Conveyer1: sig_start 'IORSH_D0_030' is not an I/O address"},
      {"a number for a signal", "sig: \"IORSH_AI_02\"", "sig: 2", true, "sig",
       "Flowmeter1: 'sig' must name one signal, got 2"},
      {"input driven by two nodes", "sig_pc: \"IORSH_DI_000\"", "sig_pc: \"IORSH_DI_011\"",
       false, "sig_is_closed",
       "AggregateSilo2: IORSH_DI_011 is driven by 3 nodes: General (sig_pc), AggregateSilo1 "
       "(sig_is_closed), AggregateSilo2 (sig_is_closed); the one latest in the plant wins, the "
       "others never reach the controller"},
      {"sink naming no node", "sink: \"Final\", length", "sink: \"Finale\", length", true, "sink",
       "Conveyer1: sink 'Finale' is not a node of the structure"},
      {"scale naming no node", "scale: \"Scale1\"", "scale: \"Scale2\"", true, "scale",
       "AggregateBin1: scale 'Scale2' is not a node of the structure"},
      {"source naming no node", "sig: \"IORSH_AI_01\"", "sig: \"IORSH_AI_01\", _sources: [\"Bin9\"]",
       true, "_sources", "Scale1: _sources 'Bin9' is not a node of the structure"},
      {"ring in the material path", "sink: \"Final\", length", "sink: \"AggregateBin1\", length",
       true, "sink",
       "AggregateBin1: the material path AggregateBin1 -> Conveyer1 -> AggregateBin1 is a ring: "
       "material passed on would come back to where it started"},
  };
  for (const auto& c : cases) {
    std::string text = kGoodPlant;
    // Only the first match is replaced, so the text must pick out the intended node. Both
    // Conveyer1 and Flowmeter1 have the sink "Final"; adding ", length" selects the conveyer's.
    const size_t at = text.find(c.from);
    // Stops the test with the case's name if an edit to the good plant removed the text; replacing
    // at npos would throw instead.
    ASSERT_NE(at, std::string::npos) << c.slip;
    text.replace(at, std::string(c.from).size(), c.to);
    const std::vector<PlantFinding> findings = check_plant(plant_of(text));
    // One slip must not cause follow-up findings: with 'sink' misspelt as 'sikn', the missing sink
    // is not reported as well. The assertion also guards the findings[0] reads below.
    ASSERT_EQ(findings.size(), 1u) << c.slip << "\n" << listed(findings);
    EXPECT_EQ(findings[0].error, c.error) << c.slip;
    EXPECT_EQ(findings[0].key, c.key) << c.slip;
    EXPECT_NE(findings[0].message.find(c.message), std::string::npos)
        << c.slip << "\n" << findings[0].message;
  }
}

TEST(PlantCheck, AddressesTheControllerExchangesAndInternalSignalsPass) {
  // An empty result means no slip. Numbers such as 900 and 999 pass although they lie outside the
  // exchanged ranges, as do names that don't resemble an address, such as Mixer1_ready.
  for (const char* name : {"IORSH_DI_000", "IORSH_DI_127", "IORSH_DO_127", "IORSH_AI_00",
                           "IORSH_AI_63", "IORSH_AO_63", "IORSH_DO_999", "IORSH_DO_900",
                           "IORSH_AO_999", "Mixer1_ready", "T_sig_open"})
    EXPECT_EQ(address_slip(name), "") << name;
  // 128 is one past the last digital input, and analog addresses take two digits, so both 064 and
  // 5 fail. Near misses of the prefix, lower case included, are refused rather than taken for
  // internal signals.
  for (const char* name : {"IORSH_DI_128", "IORSH_AI_064", "IORSH_AI_5", "iorsh_di_010",
                           "IORSH_DX_010", "IORS_DO_010", "IORSH_DI_1000"})
    EXPECT_NE(address_slip(name), "") << name;
}

TEST(PlantCheck, ClosestKeyOnlyWhenCloseEnough) {
  const std::vector<std::string> known{"sig_is_closed_state", "sig_is_open_state", "speed"};
  // The two long names share most of their letters, so this checks that the nearest wins: 'close'
  // lacks one letter of 'closed' but differs more from 'open'.
  EXPECT_EQ(closest_key("sig_is_close_state", known), "sig_is_closed_state");
  EXPECT_EQ(closest_key("sped", known), "speed");
  EXPECT_EQ(closest_key("colour", known), "");
}

// Gates reporting through one switch in series are read as one input: no finding.
TEST(PlantCheck, GateSwitchesSharedBySeveralNodesAreNoSlip) {
  // The third bin reports through sig_is_open while the others use sig_is_closed, so the exemption
  // covers both gate keys, not just one key repeated.
  const auto findings = check_plant(plant_of(R"(
AggregateBin1: {_type: "Bin", sig_open: "IORSH_DO_020", sig_is_closed: "IORSH_DI_030", sink: "Final"}
AggregateBin2: {_type: "Bin", sig_open: "IORSH_DO_021", sig_is_closed: "IORSH_DI_030", sink: "Final"}
AggregateBin3: {_type: "Bin", sig_open: "IORSH_DO_022", sig_is_open: "IORSH_DI_030", sink: "Final"}
Final: {_type: "Final"}
)"));
  EXPECT_EQ(listed(findings), "");
}

// Types the table does not know and descriptions that are no objects are left to the building of
// the registry, which names them.
TEST(PlantCheck, UnknownTypesAreLeftToTheRegistry) {
  // The key 'sped' would earn a warning on a known type such as Silo; here it must stay silent,
  // because an unknown type offers no keys to compare with.
  Structure s{{"Bin1", Map{{"_type", "Bucket"}, {"sped", 1}}}, {"X", Value(3)}};
  EXPECT_EQ(listed(check_plant(s)), "");
}

// The demo plant has no finding at all. The plants derived from the INI fixtures start: no
// errors (the controller's own parameters, which the derivation carries along, are no slip).
TEST(PlantCheck, ShippedAndDerivedPlantsPass) {
  namespace fs = std::filesystem;
  const fs::path data = ZEB_TEST_DATA_DIR;
  const Structure demo =
      value_from_json(parse_hjson_file((data / "../../examples/demo/structure.hjson").string()))
          .as_map();
  EXPECT_EQ(listed(check_plant(demo)), "");
  PlantCheckOptions derived;
  // Switches off the unknown-key findings for the derived plants, while the other checks stay on.
  derived.unknown_keys = false;
  for (const fs::path& file :
       {data / "derive/realistic.json", data / "derive/conveyer_plant/expected.json",
        data / "derive/weighing_conveyer/expected.json",
        data / "derive/weighing_conveyer/expected_without_scale.json"}) {
    const Structure s = value_from_json(parse_hjson_file(file.string())).as_map();
    std::string errors;
    // Warnings are dropped on purpose; only errors count against a derived plant.
    for (const PlantFinding& f : check_plant(s, class_table(), derived))
      if (f.error) errors += f.message + "\n";
    EXPECT_EQ(errors, "") << file;
  }
}

TEST(PlantCheck, NullStandsForANumberNotGiven) {
  // Value() is null. The same key given as the text "sixty" is an error in the table above, so
  // null has to be told apart from a wrong type.
  Structure s{{"AggregateSilo1", Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_001"},
                                     {"sink", "F"}, {"speed", Value()}}},
              {"F", Map{{"_type", "Final"}}}};
  EXPECT_EQ(listed(check_plant(s)), "");
}

}  // namespace
}  // namespace zeb
