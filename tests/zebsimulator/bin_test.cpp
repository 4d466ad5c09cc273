// Dosing bin: gate and pump rule, switches, discharge, overflow, flushing, stuck residue.
#include "zebsimulator/equipment/bin.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Plant;

// The message of the error a pass raises, or "" when it passes.
std::string pass_error(Plant& p, double dt = 0.1) {
  // The error becomes plain text so that a table can compare it with the expected message. A pass
  // without an error gives "", which then shows up as a mismatch.
  try {
    p.pass(dt);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Entries of extra replace the defaults of the same name, so a test can point the sink elsewhere.
// The type stays "Bin" unless extra names another.
Map bin(Map extra) {
  Map m{{"_type", "Bin"}, {"sink", "Out"}};
  for (auto& [k, v] : extra) m.set(k, v);
  return m;
}

// A closed gated bin that keeps whatever it receives: lets a test see what was handed over.
const Map kCatcher{{"_type", "Bin"}, {"sig_open", "IORSH_DO_099"}, {"sink", "Out"}};
// The helpers above name "Out" as the default sink, so plants built from them usually add this
// node under that key.
const Map kFinal{{"_type", "Final"}};

// The cast is to a reference, so a key that names another type of node throws std::bad_cast
// instead of giving a null pointer.
Bin& as_bin(Plant& p, const std::string& key) { return dynamic_cast<Bin&>(p.node(key)); }

TEST(Bin, MaterialAndPouringSpeedFromTheKey) {
  struct {
    const char* key;
    const char* material;
    // The start of the key decides when it holds two material names: "AggregateWater" is an
    // aggregate bin with speed 200, not a water bin with speed 20.
    Value speed;
  } cases[] = {{"AggregateBin1", "Aggregate", 200},
               {"AdmixtureBin2", "Admixture", 1},
               {"CementBin1", "Cement", 60},
               {"WaterBin1", "Water", 20},
               {"AggregateWater", "Aggregate", 200}};
  for (const auto& c : cases) {
    Bin b(c.key);
    EXPECT_EQ(b.material, c.material) << c.key;
    EXPECT_EQ(b.d.at("pouring_speed"), c.speed) << c.key;
  }
  Bin b("CementBin1");
  List keys;
  // The keys are compared as a list because list equality, unlike map equality, depends on order.
  // A key added to d or moved within it fails here.
  for (const auto& [k, v] : b.d) keys.push_back(k);
  EXPECT_EQ(Value(keys),
            Value(List{"open", "pouring_speed", "open_speed", "close_speed", "flush_speed",
                       "pump_open", "pump_open_speed", "pump_close_speed", "pump_is_flooded"}));
  EXPECT_EQ(b._overrides.size(), 11u);
  EXPECT_TRUE(b._overrides.contains("_stuck_amount"));
  // The material is settled in the constructor, so a key without a known one never yields a bin.
  try {
    Bin bad("Sand1");
    FAIL();
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "Sand1: unable to determine silo material");
  }
}

TEST(Bin, GateRuleTable) {
  // Start at 0.5, one tick of 0.1 s: opening adds 0.05, closing takes 0.1.
  struct {
    const char* name;
    bool has_open, has_close;
    int open, close;
    double expected;
  } cases[] = {
      {"open command given", true, true, 1, 0, 0.55},
      {"open wins over close", true, true, 1, 1, 0.55},
      {"close command given", true, true, 0, 1, 0.4},
      {"both configured, neither given: stops", true, true, 0, 0, 0.5},
      {"only open, dropped: spring return", true, false, 0, 0, 0.4},
      {"only close, not given: stays opening", false, true, 0, 0, 0.55},
      {"no commands: opens", false, false, 0, 0, 0.55},
  };
  for (const auto& c : cases) {
    Map desc = bin({});
    if (c.has_open) desc.set("sig_open", "IORSH_DO_001");
    if (c.has_close) desc.set("sig_close", "IORSH_DO_002");
    // The plant is new for each row, so a gate position or a recorded command state cannot carry
    // over into the next one.
    Plant p({{"AggregateBin1", desc}, {"Out", kFinal}});
    p.node("AggregateBin1").d.set("open", 0.5);
    // Both signals exist in the memory whether or not the bin is wired to them, so they can be set
    // for every row.
    p.set("IORSH_DO_001", c.open);
    p.set("IORSH_DO_002", c.close);
    p.pass(0.1);
    EXPECT_NEAR(p.node("AggregateBin1").d.at("open").as_real(), c.expected, 1e-12) << c.name;
    // A command's state is kept in d only when that command is configured.
    if (c.has_open) {
      EXPECT_EQ(p.node("AggregateBin1").d.at("sig_open_state"), Value(c.open));
    }
    EXPECT_EQ(p.node("AggregateBin1").d.contains("sig_close_state"), c.has_close) << c.name;
  }
}

TEST(Bin, GateSwitchesAndTheirOverrides) {
  Plant p({{"CementBin1", bin({{"sig_open", "IORSH_DO_001"},
                               {"sig_is_open", "IORSH_DI_001"},
                               {"sig_is_closed", "IORSH_DI_002"}})},
           {"Out", kFinal}});
  // The gate starts at 0 and no open command is given, so this pass reports it closed.
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  p.set("IORSH_DO_001", 1);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0)) << "the closed switch drops in the first tick";
  // One tick has already opened the gate to 0.05. Twenty more would bring it to 1.05, so the run
  // also reaches the clamp at 1.
  p.run_for(2.0, 0.1);
  EXPECT_EQ(p.node("CementBin1").d.at("open"), Value(1)) << "clamped to the bound as given";
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  Node& b = p.node("CementBin1");
  // These overrides replace what is written to the switch signals, not the gate position the
  // switches are derived from.
  b.set_override("sig_is_open", 0);
  b.set_override("sig_is_closed", "stuck");
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value("stuck")) << "written unchanged";
  // A null override lifts the earlier one, so the open switch follows the gate again. The gate
  // itself is then overridden to 0 for what the bin reports, which turns the switch off.
  b.set_override("sig_is_open", Value());
  b.set_override("open", 0);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0)) << "the gate override drives the switches";
  EXPECT_EQ(b.d.at("open"), Value(1)) << "while d keeps its own position";
}

// With neither an open nor a close command the bin acts as a chute: it hands an offer straight to
// its sink and answers with what the sink took.
TEST(Bin, UngatedBinKeepsNothing) {
  Plant p({{"WaterBin1", bin({{"sig_flush", "IORSH_DO_003"}, {"sink", "WaterBin2"}})},
           {"WaterBin2", kCatcher},
           {"Out", kFinal}});
  Bin& chute = as_bin(p, "WaterBin1");
  Contents offer{{"Water", 7}};
  EXPECT_EQ(chute.add_contents(p.objs, offer, p.t, 0.1), offer);
  p.set("IORSH_DO_003", 1);
  // Flushing adds 1 per second, so 21 ticks bring 2.1. All of it arrives although the gate
  // position is still climbing from 0 for the first 20 ticks, which shows that an ungated bin does
  // not wait for its gate.
  p.run_for(2.1, 0.1);
  EXPECT_DOUBLE_EQ(chute.get_amount(), 0);
  EXPECT_NEAR(as_bin(p, "WaterBin2").get_amount(), 7 + 2.1, 1e-9) << "flushing water passes on";
  EXPECT_EQ(chute.d.at("open"), Value(1));
}

TEST(Bin, GateWithOnlyOpenCommandClosesByItselfAndDischargeStops) {
  Plant p({{"CementBin1", bin({{"sig_open", "IORSH_DO_001"}, {"sink", "CementBin2"}})},
           {"CementBin2", kCatcher},
           {"Out", kFinal}});
  Bin& b = as_bin(p, "CementBin1");
  // The stock is large enough to outlast the discharge: even fully open for all three seconds, at
  // 60 per second, the bin would lose only 180.
  b.contents = {{"Cement", 1000}};
  p.set("IORSH_DO_001", 1);
  p.run_for(1.0, 0.1);
  p.set("IORSH_DO_001", 0);
  // The gate stands at about 0.5 and closes at 1.0 per second, so it is shut halfway through this
  // run. The amount read afterwards must then stay exactly the same.
  p.run_for(1.0, 0.1);
  EXPECT_EQ(b.d.at("open"), Value(0));
  double left = b.get_amount();
  p.run_for(1.0, 0.1);
  EXPECT_EQ(b.get_amount(), left);
  // What left the bin must be in the catcher, so the two amounts still add up to the 1000 put in.
  EXPECT_NEAR(left + as_bin(p, "CementBin2").get_amount(), 1000, 1e-9);
}

TEST(Bin, GateWithBothCommandsKeepsDischargingWhereItStopped) {
  Plant p({{"CementBin1",
            bin({{"sig_open", "IORSH_DO_001"}, {"sig_close", "IORSH_DO_002"}, {"sink", "CB"}})},
           {"CB", kFinal}});
  Bin& b = as_bin(p, "CementBin1");
  b.contents = {{"Cement", 1000}};
  p.set("IORSH_DO_001", 1);
  p.run_for(1.0, 0.1);  // half open
  p.set("IORSH_DO_001", 0);
  // Taken after the command drops, so that the ramp of the first second does not count. The gate
  // then rests at 0.5, and 60 x 0.5 over one second is 30.
  double before = b.get_amount();
  p.run_for(1.0, 0.1);
  EXPECT_NEAR(b.d.at("open").as_real(), 0.5, 1e-12);
  EXPECT_NEAR(before - b.get_amount(), 30, 1e-9) << "60 per second at half open";
}

TEST(Bin, DischargeSplitsOverTheMaterialsHeld) {
  Plant p({{"AggregateBin1", bin({{"sink", "AggregateBin2"}})},
           {"AggregateBin2", kCatcher},
           {"Out", kFinal}});
  Bin& b = as_bin(p, "AggregateBin1");
  b.contents = {{"Aggregate", 600}, {"Water", 200}};
  // The override gives full flow from the first tick; without it the gate would still be ramping
  // up. One tick then moves 200 x 0.1 = 20, shared 600 to 200, which is 15 and 5.
  b.set_override("open", 1);
  p.pass(0.1);
  EXPECT_EQ(as_bin(p, "AggregateBin2").contents, (Contents{{"Aggregate", 15}, {"Water", 5}}));
  EXPECT_EQ(b.contents, (Contents{{"Aggregate", 585}, {"Water", 195}}));
}

TEST(Bin, PumpedBinTricklesUntilThePumpRuns) {
  Plant p({{"WaterBin1", bin({{"sig_pump_open", "IORSH_DO_005"},
                              {"sig_pump_is_running", "IORSH_DI_005"},
                              {"sink", "WaterBin2"}})},
           {"WaterBin2", kCatcher},
           {"Out", kFinal}});
  Bin& b = as_bin(p, "WaterBin1");
  b.contents = {{"Water", 100}};
  b.set_override("open", 1);
  // A pumped bin needs both its gate and its pump. With the gate held open and the pump at 0, one
  // hundredth of the speed still gets through: 20 x 0.01 x 1 s = 0.2.
  p.run_for(1.0, 0.1);
  EXPECT_NEAR(as_bin(p, "WaterBin2").get_amount(), 0.2, 1e-9) << "20 x 0.01 per second";
  EXPECT_EQ(p.sig("IORSH_DI_005"), Value(0));
  EXPECT_EQ(b.get_pump_open(), Value(0));
  p.set("IORSH_DO_005", 1);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_005"), Value(1)) << "running while the pump ramps up";
  // Skips the rest of the pump's ramp so that the next second runs at the full 20. The amount is
  // read before and after because the trickle and the first ramp tick have already delivered
  // something.
  b.set_override("pump_open", 1);
  double before = as_bin(p, "WaterBin2").get_amount();
  p.run_for(1.0, 0.1);
  EXPECT_NEAR(as_bin(p, "WaterBin2").get_amount() - before, 20, 1e-9);

  Bin plain("WaterBin3");
  EXPECT_TRUE(plain.get_pump_open().is_null()) << "no pump without sig_pump_open";
}

TEST(Bin, OverflowPassesWholeOffersOnOnceAtCapacity) {
  Plant p(
      {{"AggregateBin1",
        bin({{"sig_open", "IORSH_DO_001"}, {"capacity", 100}, {"overflows_to", "AggregateBin2"}})},
       {"AggregateBin2", kCatcher},
       {"Out", kFinal}});
  Bin& b = as_bin(p, "AggregateBin1");
  b.contents = {{"Aggregate", 99}};
  Contents offer{{"Aggregate", 5}};
  // The bin holds 99, still below its capacity of 100, so it takes the whole offer and ends at
  // 104. An offer is not split at the limit.
  EXPECT_EQ(b.add_contents(p.objs, offer, p.t, 0.1), offer);
  EXPECT_DOUBLE_EQ(b.get_amount(), 104) << "checked before adding";
  // Now the bin is full, so the whole offer goes to the overflow bin, whose closed gate keeps it
  // there for counting.
  EXPECT_EQ(b.add_contents(p.objs, offer, p.t, 0.1), offer) << "still reported as taken";
  EXPECT_DOUBLE_EQ(b.get_amount(), 104);
  EXPECT_DOUBLE_EQ(as_bin(p, "AggregateBin2").get_amount(), 5);
  b.set_override("overflows_to", "");
  b.add_contents(p.objs, offer, p.t, 0.1);
  EXPECT_DOUBLE_EQ(b.get_amount(), 109) << "no overflow once the override empties the link";
}

// Regression: what the overflow bin refused was lost. Here the overflow is an ungated bin above
// a stopped screw, so it refuses everything: 199.95 of 300 vanished. The full bin now keeps it.
TEST(Bin, MaterialTheOverflowRefusesStaysInTheBin) {
  Plant p(
      {{"AggregateBin1",
        bin({{"sig_open", "IORSH_DO_001"}, {"capacity", 100}, {"overflows_to", "AggregateBin2"}})},
       {"AggregateBin2", bin({{"sink", "Screw1"}})},
       {"Screw1",
        Map{{"_type", "Screw"}, {"length_sec", 2}, {"sig_start", "IORSH_DO_002"}, {"sink", "Out"}}},
       {"Out", kFinal}});
  Bin& b = as_bin(p, "AggregateBin1");
  const Contents offer{{"Aggregate", 0.05}};
  // 6000 offers of 0.05 make 300, while the bin counts as full at about 100. From then on each
  // offer is first shown to the overflow, which refuses it, and then kept here.
  for (int i = 0; i < 6000; ++i)
    EXPECT_EQ(b.add_contents(p.objs, offer, p.t, 0.01), offer) << "reported as taken, offer " << i;
  EXPECT_NEAR(b.get_amount(), 300, 1e-9) << "the full bin holds what nobody else would take";
  // The ungated bin may not hold material that its stopped screw would not take, so nothing may be
  // left behind on the way.
  EXPECT_EQ(as_bin(p, "AggregateBin2").get_amount(), 0);
  EXPECT_EQ(p.node("Screw1").get_amount(), 0);

  p.set("IORSH_DO_002", 1);
  // The screw needs a pass to act on its start signal. The offer made after it goes through the
  // ungated bin into the screw, and the full bin gains nothing.
  p.pass();
  b.add_contents(p.objs, offer, p.t, 0.01);
  EXPECT_NEAR(b.get_amount(), 300, 1e-9) << "a taking overflow gets the whole offer again";
  EXPECT_NEAR(p.node("Screw1").get_amount(), 0.05, 1e-12);
}

TEST(Bin, StuckResidueKeepsTheScaleReadingAndThePumpFlooded) {
  Plant p({{"WaterBin1", bin({{"sig_pump_is_flooded", "IORSH_DI_006"},
                              {"scale", "WaterScale1"},
                              {"sink", "WaterBin2"}})},
           {"WaterBin2", kCatcher},
           {"Out", kFinal},
           {"WaterScale1", Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}, {"range", 8191}}}});
  Bin& b = as_bin(p, "WaterBin1");
  b.set_override("open", 1);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(0)) << "empty: not flooded";
  // The residue sets a floor under the reported amount without adding to the contents. An empty
  // bin therefore reports 30, keeps the pump flooded and still has nothing to discharge.
  b.set_override("_stuck_amount", 30);
  p.run_for(1.0, 0.1);
  EXPECT_EQ(p.sig("IORSH_AI_01"), Value(30));
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(1));
  EXPECT_DOUBLE_EQ(as_bin(p, "WaterBin2").get_amount(), 0) << "nothing discharged";
  // The reported amount is the larger of contents and residue, not their sum: 50 against 30 gives
  // 50.
  b.contents = {{"Water", 50}};
  EXPECT_DOUBLE_EQ(b.get_amount(), 50) << "a residue smaller than the contents does not count";
  // Only the written signal follows this override. In the pass the open gate lets out at most 20 x
  // 0.1 = 2, so the bin is far from empty and d still records it as flooded.
  b.set_override("pump_is_flooded", 0);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_006"), Value(0));
  EXPECT_EQ(b.d.at("pump_is_flooded"), Value(1));
  Map info = b.get_info();
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(info.at("d"), Value(b.d));
  EXPECT_EQ(info.at("amount"), Value(b.get_amount()));
  EXPECT_EQ(info.at("contents"), b.contents.to_value());
}

TEST(Bin, BrokenWiringFailsTheTickNamingNodeAndKey) {
  // Each fault lies in the wiring, and the plant is built outside pass_error. Construction must
  // therefore accept the description, and the error must come from the first pass with the node's
  // key in front.
  struct {
    const char* name;
    Map desc;
    const char* error;
  } cases[] = {
      {"no sink", Map{{"_type", "Bin"}}, "CementBin1: key 'sink' is missing"},
      {"sink cannot take material", bin({{"sink", "Scale1"}}),
       "CementBin1: Scale1 cannot receive material"},
      {"sink leads back to itself", bin({{"sink", "CementBin1"}}),
       "CementBin1: material passed on comes back to CementBin1; its sink or overflow leads "
       "round in a circle"},
      {"flush signal missing from the memory", bin({{"sig_flush", "IORSH_DO_1000"}}),
       "CementBin1: signal 'IORSH_DO_1000' is not in the memory"},
      {"overflow names no node",
       bin({{"sig_open", "IORSH_DO_001"},
            {"sig_flush", "IORSH_DO_002"},
            {"capacity", 0},
            {"overflows_to", "Nope"}}),
       "CementBin1: overflows_to 'Nope' is not a node of the structure"},
  };
  for (const auto& c : cases) {
    // Scale1 is present in each plant so that the second case names a node that exists but cannot
    // take material.
    Plant p({{"CementBin1", c.desc},
             {"Out", kFinal},
             {"Scale1", Map{{"_type", "Scale"}, {"sig", "IORSH_AI_01"}, {"coefficient", 1}}}});
    // The last case needs material on the move: flushing supplies the offer, and a capacity of 0
    // makes even an empty bin count as full, so the overflow link is looked up at once.
    p.set("IORSH_DO_002", 1);
    EXPECT_EQ(pass_error(p), c.error) << c.name;
  }
}

}  // namespace
}  // namespace zeb
