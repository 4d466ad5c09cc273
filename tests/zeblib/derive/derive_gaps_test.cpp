// What start-up reports for a derived plant that could not run: every gap, in plain words, with
// the place in the configuration that fixes it.
#include <gtest/gtest.h>

#include "derive_fixture.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using namespace testing_derive;

// The one parameter a mixer cannot run without.
const std::string kMixerVolume = "[Mixer]\nVolume=2.0\n";

// A plant that runs (with kMixerVolume): one cement bin with two silos.
Ini sound_plant() {
  // A copy of the one-mixer base, so callers can chain further set() calls on the returned value
  // without touching another row's plant.
  Ini base = minimal_base();
  // Cement gets one scale on analog input 1 and one bin with outlets O_CEM1intoBin1=20 and
  // O_CEM2intoBin1=21. The bin's open output takes the next number, 22. The rows below break one
  // of these assignments or add something beside them.
  add_bin(base, "Cement", "CEM", 1, 2, 20);
  return base;
}

// Compares the complete gap list of each plant, so a second, unexpected gap fails a row just as a
// missing one does. The first row expects an empty list, which shows that the gaps of the rows
// built on sound_plant() come from their own change.
TEST(DerivationGaps, EachGapSaysWhatAndWhere) {
  // set() returns a reference into a temporary Ini. That is sound here because `base` is copied
  // from it before the temporary ends.
  struct {
    const char* name;
    Ini base;
    std::string parameters;
    std::vector<std::string> gaps;
  } cases[] = {
      {"sound plant", sound_plant(), "", {}},
      {"no mixer",
       sound_plant().set("Structure", "Mixers", "0"),
       "",
       {"the plant has no Mixer1, into which pour CementBin1: set [Structure] Mixers in "
        "base.ini to at least 1"}},
      {"probe with neither key",
       sound_plant().set("Aggregate", "MoistureProbes", "1"),
       "",
       {"MoistureProbe1 has no analog input: assign Moisture_Probe1 in [AnalogInput_Signals] of "
        "base.ini or lower [Aggregate] MoistureProbes"}},
      {"silo without outlet",
       sound_plant().set("Cement", "Silos", "3"),
       "",
       {"CementSilo3 has no outlet into any bin 1–10: assign O_CEM3intoBin<b> in "
        "[BinaryOutput_Signals] of base.ini or lower [Cement] Silos"}},
      {"outlet of a silo above the count",
       sound_plant().set("BinaryOutput_Signals", "O_CEM5intoBin1", "30"),
       "",
       {"O_CEM5intoBin1 is assigned but the plant has no CementSilo5: raise [Cement] Silos in "
        "base.ini to at least 5 or unassign that output in [BinaryOutput_Signals]"}},
      {"fast silo above the count",
       sound_plant().set("Cement_Bin1", "FastSilo", "1,7"),
       "",
       {"FastSilo in [Cement_Bin1] of base.ini names CementSilo7, which does not exist: raise "
        "[Cement] Silos in base.ini to at least 7 or remove 7 from that list"}},
      {"outlet into a missing bin",
       sound_plant()
           .set("BinaryOutput_Signals", "O_CEM2intoBin1", "x")
           .set("BinaryOutput_Signals", "O_CEM2intoBin3", "31"),
       "",
       {"CementSilo2 pours into CementBin3, which the plant does not have: raise [Cement] Bins "
        "in base.ini to at least 3 or unassign O_CEM2intoBin3 in [BinaryOutput_Signals]"}},
      {"corresponding scale above the count",
       sound_plant().set("Cement_Bin1", "CorrespondingScale", "2"),
       "",
       {"CementBin1 is weighed on CementScale2, which the plant does not have: change "
        "CorrespondingScale in [Cement_Bin1] of base.ini or raise [Cement] Scales to at least 2"}},
      {"overflow into a missing bin",
       sound_plant().set("Cement_Bin1", "OverflowsToBin", "4"),
       "",
       {"CementBin1 overflows into CementBin4, which the plant does not have: change "
        "OverflowsToBin in [Cement_Bin1] of base.ini"}},
      {"scale without analog input",
       sound_plant().set("AnalogInput_Signals", "Cement_Scale1", "x"),
       "",
       {"CementScale1 has no analog input: assign Cement_Scale1 in [AnalogInput_Signals] of "
        "base.ini"}},
      {"reservoir without open output",
       sound_plant().set("Structure", "Reservoirs", "1"),
       "",
       {"AggregateReservoir1 has no open output: assign O_Rsv1AGGopen in [BinaryOutput_Signals] "
        "of base.ini"}},
      {"bin above 10",
       [] {
         Ini b = sound_plant();
         // Bin 1 comes from sound_plant(). Bins 2 to 11 have no silos of their own, so they need
         // no outlets, and they share output 40 as their open output: a bin without one would turn
         // into a flowmeter and take scale 1 away from the others.
         for (int i = 2; i <= 11; ++i) {
           b.set("Cement_Bin" + std::to_string(i), "CorrespondingScale", "1")
               .set("Cement_Bin" + std::to_string(i), "Silos", "0")
               .set("BinaryOutput_Signals", "O_Bin" + std::to_string(i) + "CEMopen", "40");
         }
         // bin 11 on a scale of its own, which goes with it when it becomes a flowmeter
         b.set("Cement_Bin11", "CorrespondingScale", "2").set("Cement", "Scales", "2");
         // The class count is raised only here, after the bin sections exist. Analog input 2 for
         // scale 2 rules out a report about a missing input, leaving the bin number as the only
         // fault.
         return b.set("Cement", "Bins", "11").set("AnalogInput_Signals", "Cement_Scale2", "2");
       }(),
       "",
       {"CementBin11: only bins 1–10 are wired; lower [Cement] Bins in base.ini to 10 or "
        "fewer"}},
      {"scale shared with a bin that became a flowmeter",
       [] {
         Ini b = sound_plant();
         // With 0 silos the outlet loop does not run and O_Bin2CEMopen is set to "x". Both bins
         // now name scale 1, which is the conflict this row is about.
         add_bin(b, "Cement", "CEM", 2, 0, 40, /*open_output=*/false);
         // add_bin() has just overwritten the class's silo count with 0. Without putting 2 back,
         // the outlets of silos 1 and 2 would lie above the count and be reported as well.
         return b.set("Cement", "Silos", "2");
       }(),
       "",
       {"CementBin1 is weighed on CementScale1, which was removed when CementFlowmeter2 "
        "replaced a bin without open output: give the bins separate scales (CorrespondingScale "
        "in base.ini) or assign that bin's open output"}},
      {"flowmeter without the scale's input",
       [] {
         Ini b = minimal_base();
         add_bin(b, "Water", "WTR", 1, 1, 40, /*open_output=*/false);
         // Has to follow add_bin(), which assigns Water_Scale1 to input 1; set() replaces that
         // value.
         return b.set("AnalogInput_Signals", "Water_Scale1", "x");
       }(),
       "",
       {"WaterFlowmeter1 replaces a bin without open output and reads its amount through "
        "WaterScale1, which has no analog input: assign Water_Scale1 in [AnalogInput_Signals] "
        "of base.ini, or assign O_Bin1WTRopen so that the bin stays"}},
      {"weighing conveyer without its parameters",
       [] {
         // This flag turns AggregateBin1 into a weighing conveyer, which needs parameters an
         // ordinary bin does not. The row's parameters leave out three of them and give a check
         // duration of 2, for which the expected belt length is 0.0 s, so four gaps come from one
         // bin.
         Ini b = minimal_base().set("General", "WeighingConveyer", "1");
         add_bin(b, "Aggregate", "AGG", 1, 1, 20);
         return b;
       }(),
       "[Aggregate_Scale1]\nRange=3000\nCheck_Duration_Emptying_Weighing_Conveyer=2\n",
       {"AggregateBin1 is a weighing conveyer weighed on AggregateScale1 but "
        "[Aggregate_Scale1] of parameters.ini has no Delay_After_Stop_Of_Weighing_Conveyer: set "
        "it there",
        "AggregateBin1 is a weighing conveyer but has no capacity: set Capacity in "
        "[Aggregate_Bin1] of parameters.ini",
        "AggregateBin1 is a weighing conveyer but has no close_delay: set Close_Delay in "
        "[Aggregate_Bin1] of parameters.ini",
        "AggregateBin1 is a weighing conveyer with a belt length of 0.0 s, which is not above 0: "
        "raise Check_Duration_Emptying_Weighing_Conveyer in [Aggregate_Scale1] of "
        "parameters.ini above 2"}},
      {"mixer without volume",
       sound_plant(),
       "[Mixer]\nVolume=\n",
       {"Mixer1 has no volume: set Volume in [Mixer] of parameters.ini"}},
      {"second mixer",
       sound_plant().set("Structure", "Mixers", "2"),
       "",
       {"Mixer2 has no volume: parameters.ini gives the [Mixer] parameters to Mixer1 only; lower "
        "[Structure] Mixers in base.ini to 1, or describe the plant in a structure document "
        "(derive-structure prints one to start from)"}},
      {"lift without its required signals",
       sound_plant().set("Structure", "Lifts", "1").set("BinaryInput_Signals", "I_Lft1top", "5"),
       "",
       {"Lift1 has no sig_go_up: assign O_Lft1up in [BinaryOutput_Signals] of base.ini",
        "Lift1 has no sig_is_down: assign I_Lft1bottom in [BinaryInput_Signals] of base.ini"}},
      {"conveyer without start output",
       sound_plant()
           .set("Structure", "Conveyers", "1")
           .set("BinaryOutput_Signals", "O_Cnv1AGGon", "x"),
       "[Miscellaneous]\nConveyer_Empty_Duration=8\n",
       {"Conveyer1 has no start output: assign O_Cnv1AGGon in [BinaryOutput_Signals] of base.ini"}},
      {"silo naming a missing moisture probe",
       sound_plant(),
       "[Cement_Bin1_Silo2]\nHumidityProbe_Number=3\n",
       {"CementSilo2 takes its moisture from MoistureProbe3, which the plant does not have: change "
        "HumidityProbe_Number in the silo's section of parameters.ini or raise [Aggregate] "
        "MoistureProbes in base.ini"}},
      {"conveyer without its belt length",
       sound_plant()
           .set("Structure", "Conveyers", "1")
           .set("BinaryOutput_Signals", "O_Cnv1AGGon", "7"),
       "[Miscellaneous]\nConveyer_Finish_Duration=10\n",
       {"Conveyer1 needs a belt length above 0 s: set Conveyer_Empty_Duration in "
        "[Miscellaneous] of parameters.ini (now missing)"}},
  };
  for (const auto& c : cases) {
    // Takes the derivation's messages out of the test output. Its destructor restores the previous
    // logger, so one per row leaves nothing behind.
    LogCapture quiet;
    Files f;
    // A row without a [Mixer] section gets the volume put in front, so that Mixer1 does not add a
    // gap of its own. The "mixer without volume" row brings its own [Mixer] with an empty Volume
    // and is passed unchanged, which keeps the file from having two such sections.
    const std::string parameters = c.parameters.find("[Mixer]") == std::string::npos
                                       ? kMixerVolume + c.parameters
                                       : c.parameters;
    // Vector equality also fixes the order of the gaps, which matters for the rows that expect
    // several.
    EXPECT_EQ(derivation_gaps(f.derive(c.base, parameters)), c.gaps) << c.name;
  }
}

// Target W1 means WaterBin1. The message differs by why that bin is absent: never configured, or
// configured but replaced by a flowmeter.
TEST(DerivationGaps, AdmixtureIntoAWaterBinThePlantLacks) {
  // `water_gate` counts only when `water_bin` is true, and a null `gap` stands for an empty list.
  struct {
    const char* name;
    bool water_bin, water_gate;
    const char* gap;
  } cases[] = {
      {"no water bin", false, false,
       "AdmixtureBin1 pours into WaterBin1, which the plant does not have: change Target in "
       "[Admixture_Bin1] of base.ini, or give the plant WaterBin1 with its open output "
       "O_Bin1WTRopen"},
      {"water bin measured by a flowmeter", true, false,
       "AdmixtureBin1 pours into WaterBin1, which the plant does not have (it became "
       "WaterFlowmeter1 because O_Bin1WTRopen is unassigned): change Target in [Admixture_Bin1] "
       "of base.ini, or give the plant WaterBin1 with its open output O_Bin1WTRopen"},
      {"water bin with its gate", true, true, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    Ini base = sound_plant();
    add_bin(base, "Admixture", "ADM", 1, 1, 30);
    base.set("Admixture_Bin1", "Target", "W1");
    // Without the gate O_Bin1WTRopen is "x" and the bin becomes WaterFlowmeter1. Its scale keeps
    // analog input 1, so the flowmeter adds no gap and only the admixture bin's lost target is
    // left.
    if (c.water_bin) add_bin(base, "Water", "WTR", 1, 1, 40, c.water_gate);
    const auto gaps = derivation_gaps(f.derive(base, kMixerVolume));
    // The null test comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(gaps, c.gap ? std::vector<std::string>{c.gap} : std::vector<std::string>{}) << c.name;
  }
}

TEST(DerivationGaps, StartUpCheckListsEveryProblem) {
  LogCapture quiet;
  Files f;
  // No parameters are given: with 0 mixers there is no mixer to miss a volume, and the count stays
  // at 3. The faults are set in the order silo, scale, mixer but are expected as mixer, scale,
  // silo, so the report does not follow the order of the edits here.
  auto plant = f.derive(sound_plant()
                            .set("Cement", "Silos", "3")
                            .set("AnalogInput_Signals", "Cement_Scale1", "x")
                            .set("Structure", "Mixers", "0"));
  try {
    check_derived_plant(plant);
    // Reached only if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "no error";
  } catch (const StructureError& e) {
    // Compares the whole text, including the count in the heading and the two-space indent before
    // each problem.
    EXPECT_EQ(std::string(e.what()),
              "the plant derived from base.ini cannot run (3 problems):\n"
              "  the plant has no Mixer1, into which pour CementBin1: set [Structure] Mixers in "
              "base.ini to at least 1\n"
              "  CementScale1 has no analog input: assign Cement_Scale1 in [AnalogInput_Signals] "
              "of base.ini\n"
              "  CementSilo3 has no outlet into any bin 1–10: assign O_CEM3intoBin<b> in "
              "[BinaryOutput_Signals] of base.ini or lower [Cement] Silos");
  }
  // Here the mixer exists, so its volume must be given. Using `f` again is fine because derive()
  // rewrites all three files.
  EXPECT_NO_THROW(check_derived_plant(f.derive(sound_plant(), kMixerVolume)));
}

}  // namespace
}  // namespace zeb
