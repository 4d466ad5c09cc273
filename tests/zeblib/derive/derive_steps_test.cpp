// The derivation's steps on small plants: which nodes and keys each configuration gives.
#include <gtest/gtest.h>

#include "derive_fixture.h"

namespace zeb {
namespace {

using namespace testing_derive;

// The sign of an input number tells its sense: 12 fills the direct key and -12 the inverted one,
// both naming input 12 padded to three digits.
TEST(DerivePlantWide, FreePathAndConveyerFuseByWiring) {
  struct {
    const char* free_path;
    const char *freepath, *freepath_inv;
  } cases[] = {
      {"x", "<absent>", "<absent>"},
      {"12", "'IORSH_DI_012'", "<absent>"},
      {"-12", "<absent>", "'IORSH_DI_012'"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    auto p = f.derive(minimal_base().set("BinaryInput_Signals", "I_FreePath", c.free_path));
    // An unassigned free path leaves both keys out altogether, which key_of() shows as "<absent>",
    // unlike the conveyer fuse keys below.
    EXPECT_EQ(key_of(p, "Other", "sig_freepath"), c.freepath) << c.free_path;
    EXPECT_EQ(key_of(p, "Other", "sig_freepath_inv"), c.freepath_inv) << c.free_path;
    // The fuse keys are present with the value None although minimal_base() assigns no fuse input.
    // A reader of the structure can therefore look them up without testing for the key.
    EXPECT_EQ(key_of(p, "Other", "sig_cnv_fuse_ok"), "None");
    EXPECT_EQ(key_of(p, "Other", "sig_cnv_fuse_not_ok"), "None");
  }
}

// Covers two ways of being unassigned: O_Horn is explicitly "x" while O_Semaphore does not occur
// in the INI at all. Neither may create a node or a log line.
TEST(DerivePlantWide, HornAndSemaphoreOnlyWhenAssigned) {
  {
    // The block ends this capture before the next one starts, so the empty-log checks and the
    // later list of messages cannot mix.
    LogCapture log;
    Files f;
    auto p = f.derive(minimal_base().set("BinaryOutput_Signals", "O_Horn", "x"));
    EXPECT_FALSE(p.structure.contains("TruckChangeHorn"));
    EXPECT_FALSE(p.structure.contains("Semaphore1"));
    EXPECT_TRUE(log.matching("horn").empty());
    EXPECT_TRUE(log.matching("semaphore").empty());
  }
  LogCapture log;
  Files f;
  auto p = f.derive(minimal_base()
                        .set("BinaryOutput_Signals", "O_Horn", "3")
                        .set("BinaryOutput_Signals", "O_Semaphore", "4"));
  // Comparing the whole repr() also catches additional keys and a changed key order, which single
  // key_of() checks would miss.
  EXPECT_EQ(Value(desc(p, "TruckChangeHorn")).repr(),
            "{'_type': 'Horn', 'sig_out': 'IORSH_DO_003'}");
  EXPECT_EQ(Value(desc(p, "Semaphore1")).repr(),
            "{'_type': 'Semaphore', 'sig_green': 'IORSH_DO_004'}");
  // Pins the order of the creation steps. Counted kinds are logged even at 0, whereas horn and
  // semaphore appear only because they are assigned here.
  EXPECT_EQ(log.matching("creating "),
            (std::vector<std::string>{"DEBUG: creating 1 mixers", "DEBUG: creating 0 lifts",
                                      "DEBUG: creating 0 conveyers", "DEBUG: creating 0 reservoirs",
                                      "DEBUG: creating horn", "DEBUG: creating semaphore",
                                      "DEBUG: creating 0 moisture probes"}));
}

// The older key HumidityProbes is a fallback for a missing MoistureProbes, not for one that is 0.
// The first row drops the newer key and gets 2 probes with one warning; the second keeps
// MoistureProbes=0 and gets none, although HumidityProbes says 2.
TEST(DerivePlantWide, MoistureProbeCount) {
  struct {
    const char* name;
    Ini base;
    size_t warnings, probes;
  } cases[] = {
      {"HumidityProbes of an older control",
       minimal_base()
           .drop("Aggregate", "MoistureProbes")
           .set("Aggregate", "HumidityProbes", "2")
           .set("AnalogInput_Signals", "Moisture_Probe1", "10")
           .set("AnalogInput_Signals", "Moisture_Probe2", "11"),
       1, 2},
      {"MoistureProbes 0 is a count", minimal_base().set("Aggregate", "HumidityProbes", "2"), 0, 0},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Files f;
    auto p = f.derive(c.base);
    EXPECT_EQ(log.matching("probably running old version").size(), c.warnings) << c.name;
    size_t probes = 0;
    // starts_with() gives a bool, which adds 1 for a probe node and 0 for another.
    for (const auto& k : node_keys(p.structure)) probes += k.starts_with("MoistureProbe");
    EXPECT_EQ(probes, c.probes) << c.name;
  }
}

// The mixer's open switches form a list with the half-open one first: semi 20 and opened 17 give
// 20, then 17. With neither assigned the key still exists, holding an empty list.
TEST(DeriveMixing, MixerOpenSwitches) {
  struct {
    const char *semi, *opened, *want;
  } cases[] = {
      {"x", "x", "[]"},
      {"x", "17", "['IORSH_DI_017']"},
      {"20", "17", "['IORSH_DI_020', 'IORSH_DI_017']"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    auto p = f.derive(minimal_base()
                          .set("BinaryInput_Signals", "I_Mxr1semi", c.semi)
                          .set("BinaryInput_Signals", "I_Mxr1opened", c.opened));
    EXPECT_EQ(key_of(p, "Mixer1", "sigs_is_open"), c.want) << c.semi << " " << c.opened;
  }
}

// The sign is read relative to the input's own name, which may be the opposite of the key.
// I_Lft1zoneOK=40 is a positive "zone OK" and so fills sig_is_not_door_open, while -40 fills
// sig_is_door_open.
TEST(DeriveMixing, LiftSwitchesBySense) {
  struct {
    const char* zone;
    const char *door_open, *not_door_open;
  } cases[] = {
      {"40", "None", "'IORSH_DI_040'"},
      {"-40", "'IORSH_DI_040'", "None"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    auto p = f.derive(minimal_base()
                          .set("Structure", "Lifts", "1")
                          .set("BinaryInput_Signals", "I_Lft1zoneOK", c.zone)
                          .set("BinaryInput_Signals", "I_Lft1rope", "28")
                          .set("BinaryInput_Signals", "I_Lft1fuseOK", "-30"));
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_door_open"), c.door_open) << c.zone;
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_not_door_open"), c.not_door_open) << c.zone;
    // A positive rope input goes directly to the "loose" key, since here input and key have the
    // same sense.
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_rope_loose"), "'IORSH_DI_028'");
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_not_rope_loose"), "None");
    // The fuse input is -30, so the negated key receives input 30 and the direct one stays None.
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_fuse_ok"), "None");
    EXPECT_EQ(key_of(p, "Lift1", "sig_is_not_fuse_ok"), "'IORSH_DI_030'");
    EXPECT_EQ(key_of(p, "Lift1", "sink"), "'Mixer1'");
  }
}

// Conveyers pour into the lift if there is one, otherwise into the reservoir, otherwise into the
// mixer. Aggregate bins prefer a conveyer, then the lift, then the mixer. The last row shows that
// a reservoir without a conveyer does not attract the bin.
TEST(DeriveMixing, WhereConveyersAndAggregateBinsPour) {
  struct {
    const char *lifts, *reservoirs, *conveyers;
    const char *conveyer_sink, *bin_sink;
  } cases[] = {
      {"1", "1", "1", "'Lift1'", "'Conveyer1'"},
      {"0", "1", "1", "'AggregateReservoir1'", "'Conveyer1'"},
      {"0", "0", "2", "'Mixer1'", "'Conveyer1'"},
      {"1", "0", "0", "<none>", "'Lift1'"},
      {"0", "1", "0", "<none>", "'Mixer1'"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    // The reservoir's open output is assigned in all rows, including those with 0 reservoirs, so
    // the sinks depend on the counts alone.
    Ini base = minimal_base()
                   .set("Structure", "Lifts", c.lifts)
                   .set("Structure", "Reservoirs", c.reservoirs)
                   .set("Structure", "Conveyers", c.conveyers)
                   .set("BinaryOutput_Signals", "O_Rsv1AGGopen", "5");
    // Silo outlet 20 and open output 21. The open output keeps AggregateBin1 a bin; without it
    // there would be no such node to check.
    add_bin(base, "Aggregate", "AGG", 1, 1, 20);
    auto p = f.derive(base);
    const std::string name = std::string(c.lifts) + c.reservoirs + c.conveyers;
    // Wrapped in std::string so that the text is compared and not the two pointers.
    if (std::string(c.conveyer_sink) != "<none>") {
      for (const auto& k : node_keys(p.structure)) {
        // With two conveyers both are checked: they pour side by side into the same sink, not one
        // into the other.
        if (k.starts_with("Conveyer")) {
          EXPECT_EQ(key_of(p, k, "sink"), c.conveyer_sink) << name;
        }
      }
    }
    EXPECT_EQ(key_of(p, "AggregateBin1", "sink"), c.bin_sink) << name;
    if (std::string(c.reservoirs) == "1") {
      EXPECT_EQ(key_of(p, "AggregateReservoir1", "sink"), "'Mixer1'") << name;
      // A reservoir only passes material on, so its description has no scale key at all.
      EXPECT_EQ(key_of(p, "AggregateReservoir1", "scale"), "<absent>") << name;
    }
  }
}

// When the class gives no silo count, the largest count among its bins is used: bin 1 has 3 and
// bin 2 has 5, so 5 silos are made.
TEST(DeriveDosing, SiloCountFallsBackToTheLargestBin) {
  LogCapture log;
  Files f;
  Ini base = minimal_base();
  add_bin(base, "Aggregate", "AGG", 1, 3, 20);
  add_bin(base, "Aggregate", "AGG", 2, 5, 30);
  // Must come after both add_bin() calls, since each one writes the class's silo count again.
  base.drop("Aggregate", "Silos").set("Aggregate", "Scales", "1");
  auto p = f.derive(base);
  // The filter lets through both the warning and the debug line with the chosen maximum, in that
  // order.
  EXPECT_EQ(log.matching("for Aggregate"),
            (std::vector<std::string>{
                "WARNING: number of silos not specified for Aggregate! falling back to maximum "
                "value from individual bins.",
                "DEBUG: maximum value of silos for Aggregate is 5"}));
  EXPECT_TRUE(p.structure.contains("AggregateSilo5"));
  // Silo 6 would exist if the counts had been added up instead of compared.
  EXPECT_FALSE(p.structure.contains("AggregateSilo6"));
}

// Outputs 20, 21 and 22 are the three silos' outlets into bin 1. The fast and aid outputs belong
// to the bin and are handed down to its silos, chosen by FastSilo, VibrationSilo and AerationSilo.
TEST(DeriveDosing, OutletsSwitchesAndAidOutputs) {
  LogCapture log;
  Files f;
  Ini base = minimal_base();
  add_bin(base, "Aggregate", "AGG", 1, 3, 20);
  // A negative "closed" input reports the opposite state, so -31 becomes silo 2's sig_is_open with
  // input 31, while 30 stays silo 1's sig_is_closed.
  base.set("BinaryInput_Signals", "I_AGG2intoBin1closed", "-31")
      .set("BinaryInput_Signals", "I_AGG1intoBin1closed", "30")
      .set("BinaryOutput_Signals", "O_Bin1AGGfast", "40")
      .set("BinaryOutput_Signals", "O_Bin1AGGaid", "41")
      .set("Aggregate_Bin1", "VibrationSilo", "1")
      .set("Aggregate_Bin1", "AerationSilo", "1");
  auto p = f.derive(base);
  // Silo 2 has the fast output although no FastSilo was given, because the default is all silos of
  // the bin. It has no vibrator or aeration key, since those lists name silo 1 only.
  EXPECT_EQ(Value(desc(p, "AggregateSilo2")).repr(),
            "{'_type': 'Silo', 'sig_open': 'IORSH_DO_021', 'sig_is_closed': None, "
            "'sig_is_open': 'IORSH_DI_031', 'sink': 'AggregateBin1', 'sig_fast': 'IORSH_DO_040'}");
  EXPECT_EQ(key_of(p, "AggregateSilo1", "sig_is_closed"), "'IORSH_DI_030'");
  // One aid output may serve both purposes: output 41 is vibrator and aeration at once for silo 1.
  EXPECT_EQ(key_of(p, "AggregateSilo1", "sig_vibrator"), "'IORSH_DO_041'");
  EXPECT_EQ(key_of(p, "AggregateSilo1", "sig_aeration"), "'IORSH_DO_041'");
  EXPECT_EQ(key_of(p, "AggregateSilo2", "sig_vibrator"), "<absent>");
  EXPECT_EQ(log.matching("INFO"),
            (std::vector<std::string>{"INFO: sig_fast found for Aggregate_Bin1 but FastSilo not "
                                      "specified, defaulting to all bin silos [1, 2, 3]"}));

  // Takes over from `log` as the default logger, so only the second derivation's messages land
  // here. Both are destroyed in reverse order, which puts the loggers back one after the other.
  LogCapture log2;
  Files f2;
  // An explicit list replaces the default: silo 1 loses its fast key, silos 2 and 3 keep it, and
  // the INFO line about defaulting must vanish.
  base.set("Aggregate_Bin1", "FastSilo", "2,3");
  auto q = f2.derive(base);
  EXPECT_EQ(key_of(q, "AggregateSilo1", "sig_fast"), "<absent>");
  EXPECT_EQ(key_of(q, "AggregateSilo2", "sig_fast"), "'IORSH_DO_040'");
  EXPECT_EQ(key_of(q, "AggregateSilo3", "sig_fast"), "'IORSH_DO_040'");
  EXPECT_TRUE(log2.matching("INFO").empty());
}

// A negative closed switch can stand in for a missing opened switch: -42 alone becomes
// sig_is_open. Once opened has its own input 43, the closed key is filled as well and carries the
// inversion as a "!" before the signal name.
TEST(DeriveDosing, BinSwitchesAndSignals) {
  struct {
    const char *opened, *closed;
    const char *is_open, *is_closed;
  } cases[] = {
      {"x", "-42", "'IORSH_DI_042'", "None"},
      {"x", "42", "None", "'IORSH_DI_042'"},
      {"43", "-42", "'IORSH_DI_043'", "'!IORSH_DI_042'"},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    Ini base = minimal_base();
    add_bin(base, "Cement", "CEM", 1, 1, 20);
    // The requirement and granted signals are named for the whole class, not for a bin, yet are
    // expected on CementBin1.
    base.set("BinaryInput_Signals", "I_Bin1CEMopened", c.opened)
        .set("BinaryInput_Signals", "I_Bin1CEMclosed", c.closed)
        .set("BinaryOutput_Signals", "O_CementRequirement", "1")
        .set("BinaryInput_Signals", "I_CementOn", "3");
    auto p = f.derive(base);
    EXPECT_EQ(key_of(p, "CementBin1", "sig_is_open"), c.is_open) << c.opened << c.closed;
    EXPECT_EQ(key_of(p, "CementBin1", "sig_is_closed"), c.is_closed) << c.opened << c.closed;
    EXPECT_EQ(key_of(p, "CementBin1", "sig_requirement"), "'IORSH_DO_001'");
    EXPECT_EQ(key_of(p, "CementBin1", "sig_is_granted"), "'IORSH_DI_003'");
  }
}

// Target is resolved for admixture bins only: W1 and W2 lead to water bins and M1 to the mixer.
// Both water bins have open outputs (11 and 13), so they stay bins and can be poured into.
TEST(DeriveDosing, AdmixtureTargetsAndBinOptions) {
  LogCapture quiet;
  Files f;
  Ini base = minimal_base();
  add_bin(base, "Water", "WTR", 1, 1, 10);
  add_bin(base, "Water", "WTR", 2, 1, 12);
  // add_bin() numbers silos from 1 for each bin, so water silo 1 now has outlets into bins 1 and
  // 2. Dropping the second leaves it with bin 1 as its one destination.
  base.set("Water", "Silos", "1").drop("BinaryOutput_Signals", "O_WTR1intoBin2");
  base.set("BinaryOutput_Signals", "O_WTR2intoBin2", "x");
  add_bin(base, "Admixture", "ADM", 1, 1, 20);
  add_bin(base, "Admixture", "ADM", 2, 1, 22);
  add_bin(base, "Admixture", "ADM", 3, 1, 24);
  add_bin(base, "Aggregate", "AGG", 1, 1, 30);
  // The three calls above each set the class count to 1 and gave silo 1 an outlet into each bin
  // (20, 22, 24). Only the bins' keys are checked below.
  base.set("Admixture", "Silos", "3")
      .set("Admixture_Bin1", "Target", "W1")
      .set("Admixture_Bin2", "Target", "W2")
      .set("Admixture_Bin3", "Target", "M1")
      .set("Admixture_Bin3", "OverflowsToBin", "1")
      .set("Aggregate_Bin1", "Target", "W1")
      .set("General", "AdmixtureBinsOpenWithoutTension", "1");
  auto p = f.derive(base);
  EXPECT_EQ(key_of(p, "AdmixtureBin1", "sink"), "'WaterBin1'");
  EXPECT_EQ(key_of(p, "AdmixtureBin2", "sink"), "'WaterBin2'");
  EXPECT_EQ(key_of(p, "AdmixtureBin3", "sink"), "'Mixer1'");
  // The helper key _target is gone once it has been turned into a sink.
  EXPECT_EQ(key_of(p, "AdmixtureBin1", "_target"), "<absent>");
  EXPECT_EQ(key_of(p, "AdmixtureBin1", "_open_without_tension"), "1");
  EXPECT_EQ(key_of(p, "AdmixtureBin3", "overflows_to"), "'AdmixtureBin1'");
  // An aggregate bin ignores Target when its sink is chosen; the text W1 merely stays behind in
  // _target.
  EXPECT_EQ(key_of(p, "AggregateBin1", "sink"), "'Mixer1'");
  EXPECT_EQ(key_of(p, "AggregateBin1", "_target"), "'W1'");
  // The open-without-tension setting is limited to admixture bins, even though it comes from the
  // General section.
  EXPECT_EQ(key_of(p, "AggregateBin1", "_open_without_tension"), "<absent>");
}

// With no open output on the bin and a lift present, the bin disappears. The lift takes over its
// scale, and both silos pour directly into the skip.
TEST(DeriveRewire, BinWithoutGateIntoALiftIsWeighedInTheSkip) {
  LogCapture log;
  Files f;
  // WeighingConveyer is switched on deliberately: it applies to AggregateBin1, which no longer
  // exists here, so the setting must have no effect.
  Ini base = minimal_base().set("Structure", "Lifts", "1").set("General", "WeighingConveyer", "1");
  add_bin(base, "Aggregate", "AGG", 1, 2, 20, /*open_output=*/false);
  auto p = f.derive(base);
  EXPECT_FALSE(p.structure.contains("AggregateBin1"));
  EXPECT_EQ(key_of(p, "Lift1", "scale"), "'AggregateScale1'");
  EXPECT_EQ(key_of(p, "AggregateSilo1", "sink"), "'Lift1'");
  EXPECT_EQ(key_of(p, "AggregateSilo2", "sink"), "'Lift1'");
  EXPECT_TRUE(log.matching("morphing").empty()) << "no weighing conveyer without AggregateBin1";
}

// The belt must be longer than the farthest silo's distance to its end. The silos give 3 and 4,
// the maximum is 4, and a length that does not fit is overridden to 5.
TEST(DeriveFinish, WeighingConveyerTooShortFromItsSilos) {
  LogCapture log;
  Files f;
  Ini base = minimal_base().set("General", "WeighingConveyer", "1");
  add_bin(base, "Aggregate", "AGG", 1, 2, 20);
  // No check duration is given, so the silos' distances are what the length is corrected from.
  auto p = f.derive(base,
                    "[Aggregate_Bin1]\nCapacity=2000\nFilling_Delay=0.5\nClose_Delay=1\n"
                    "[Aggregate_Bin1_Silo1]\nTimeDistanceToConveyerEnd=3\n"
                    "[Aggregate_Bin1_Silo2]\nTimeDistanceToConveyerEnd=4\n");
  EXPECT_EQ(key_of(p, "AggregateBin1", "length_sec"), "5");
  // Two kinds of missing signal again: sig_stop is left out, while sig_fuse_malfunction is present
  // as None.
  EXPECT_EQ(key_of(p, "AggregateBin1", "sig_stop"), "<absent>");
  EXPECT_EQ(key_of(p, "AggregateBin1", "sig_fuse_malfunction"), "None");
  EXPECT_EQ(log.matching("conveyer_end is"),
            std::vector<std::string>{"DEBUG: max time_distance_to_conveyer_end is 4"});
  EXPECT_EQ(log.matching("too small"),
            std::vector<std::string>{"DEBUG: length_sec too small, overriding to 5"});
}

// The valve decides whether there is additional water at all; a meter without it creates nothing.
// With a valve alone the silo pours into the mixer, and with both the flowmeter sits between them.
TEST(DeriveFinish, AdditionalWaterNeedsItsValve) {
  struct {
    const char *valve, *meter;
    const char* silo_sink;
    bool flowmeter;
  } cases[] = {
      {"x", "49", nullptr, false},
      {"41", "x", "'Mixer1'", false},
      {"41", "49", "'WaterAdditionalFlowmeter'", true},
  };
  for (const auto& c : cases) {
    LogCapture quiet;
    Files f;
    auto p = f.derive(minimal_base()
                          .set("BinaryOutput_Signals", "O_WTRadditional", c.valve)
                          .set("BinaryInput_Signals", "I_WTRadditional", c.meter));
    // A null `silo_sink` in the table means that no silo node may exist.
    EXPECT_EQ(p.structure.contains("WaterAdditionalSilo"), c.silo_sink != nullptr) << c.valve;
    // Looking up a key of a missing node would fail the test inside desc(), so the sink is read
    // only where a silo is expected.
    if (c.silo_sink) {
      EXPECT_EQ(key_of(p, "WaterAdditionalSilo", "sink"), c.silo_sink);
    }
    EXPECT_EQ(p.structure.contains("WaterAdditionalFlowmeter"), c.flowmeter) << c.valve;
    if (c.flowmeter) {
      // input 49 is counted by counter 1, whose coefficient is 2.0 in the default settings
      EXPECT_EQ(Value(desc(p, "WaterAdditionalFlowmeter")).repr(),
                "{'_type': 'Flowmeter', 'sink': 'Mixer1', 'sig_pulse': 'IORSH_DI_049', "
                "'pulse_coefficient': 2.0}");
    }
  }
}

}  // namespace
}  // namespace zeb
