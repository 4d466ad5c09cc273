/*
 * Exercises silos as nodes in a small simulated plant: a structure is loaded into a rig, commands
 * are given as signals or overrides, ticks are run, and the results are read back. What a silo did
 * shows in three places: its switch and level signals, its stored state in `d`, and what the
 * recorder at its sink was offered and kept. Commands have to be set before the tick that should
 * see them, since gates move and material pours only while ticks run. The last test joins several
 * silos with a bin and checks the material balance.
 */
#include "zebsimulator/equipment/silo.h"

#include <gtest/gtest.h>

#include "silo_test_support.h"
#include "zeblib/config/hjson.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

using testing::LogCapture;
using testing::Rig;

constexpr const char* kOpen = "IORSH_DO_001";
constexpr const char* kOpenB = "IORSH_DO_002";
constexpr const char* kFast = "IORSH_DO_003";
constexpr const char* kIsOpen = "IORSH_DI_001";
constexpr const char* kIsClosed = "IORSH_DI_002";
constexpr const char* kIsOpenB = "IORSH_DI_003";
constexpr const char* kIsClosedB = "IORSH_DI_004";

// A silo with both gates, fast dosing and all four switches wired up. Entries in `extra` are set
// last, so they replace a default of the same key, such as `sink`, or add a new one.
Map silo(Map extra = {}) {
  Map m{{"_type", "Silo"},        {"sig_open", kOpen},          {"sink", "Bin"},
        {"sig_is_open", kIsOpen}, {"sig_is_closed", kIsClosed}, {"sig_open_b", kOpenB},
        {"sig_fast", kFast},      {"sig_is_open_b", kIsOpenB},  {"sig_is_closed_b", kIsClosedB}};
  for (const auto& [k, v] : extra) m.set(k, v);
  return m;
}

// The smallest plant that can pour: the sink is a recorder under the name that silo() uses, so a
// changed `sink` needs its own structure.
Structure cement_into_bin(Map extra = {}) {
  return {{"CementSilo1", silo(std::move(extra))}, {"Bin", Map{{"_type", "Recorder"}}}};
}

TEST(Silo, DefaultsOverridesAndSpeedByKey) {
  // The key's beginning gives the material, but the speed can depend on more of it:
  // WaterAdditionalWater pours 2 while WaterAdditionalSilo pours 10, like WaterSilo1.
  struct {
    const char* key;
    Value speed;
    const char* material;
  } cases[] = {{"AggregateSilo1", 100, "Aggregate"}, {"AdmixtureSilo2", 0.5, "Admixture"},
               {"CementSilo1", 30, "Cement"},        {"WaterSilo1", 10, "Water"},
               {"WaterAdditionalWater", 2, "Water"}, {"WaterAdditionalSilo", 10, "Water"},
               {"AggregateBin1", 100, "Aggregate"}};
  for (const auto& c : cases) {
    // The capture has to exist before the silo, because the debug line is written during
    // construction.
    LogCapture log;
    Silo s(c.key);
    EXPECT_EQ(s.material, c.material) << c.key;
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.d) keys.push_back(k);
    // The vectors are compared in order, so a default that moves to another place fails here just
    // like one that is missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"speed", "open", "open_b", "open_speed",
                                              "close_speed", "level", "amount"}));
    EXPECT_EQ(s.d.at("speed"), c.speed) << c.key;
    // The kind is checked as well as the value, so that a whole-number speed such as 100 and a
    // fractional one such as 0.5 each keep their number type.
    EXPECT_EQ(s.d.at("speed").kind(), c.speed.kind()) << c.key;
    EXPECT_TRUE(s.d.at("amount").is_null());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "debug: " + std::string(c.key) + ": overriding pouring speed to " +
                                  c.speed.str());
  }
  Silo s("CementSilo1");
  std::vector<std::string> overrides;
  for (const auto& [k, v] : s._overrides) {
    overrides.push_back(k);
    // Null means that no override is in force; each entry starts that way and gets its null back
    // when a command is withdrawn.
    EXPECT_TRUE(v.is_null()) << k;
  }
  EXPECT_EQ(overrides,
            (std::vector<std::string>{"open", "open_b", "sig_is_open_state", "sig_is_closed_state",
                                      "sig_is_open_b_state", "sig_is_closed_b_state", "speed",
                                      "open_speed", "close_speed", "level", "amount"}));
  EXPECT_EQ(s.get_info(), (Map{{"d", Value(s.d)}, {"material", "Cement"}}));
}

TEST(Silo, KeyWithoutMaterialIsRejectedAtLoading) {
  // The three keys cover no material before "Silo", a material in the wrong letter case, and a
  // word that is no known material. Building the rig already throws, before any tick.
  for (const char* key : {"Silo1", "cementSilo1", "Sand"}) {
    try {
      Rig r({{key, silo()}, {"Bin", Map{{"_type", "Recorder"}}}});
      ADD_FAILURE() << key << " was accepted";
    } catch (const StructureError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(key) + ": unable to determine silo material");
    }
  }
}

// With dt 0.125 the gate moves in exact steps: 1/16 opening, 1/8 closing.
TEST(Silo, GateTimingAndSwitches) {
  Rig r(cement_into_bin());
  r.set(kOpen, 1);
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsClosed), Value(0)) << "the closed switch drops in the first tick";
  EXPECT_EQ(r.sig(kIsOpen), Value(0));
  // Fourteen more ticks make fifteen in all, which leaves the gate at 15/16: neither end switch
  // may be on while it travels.
  for (int i = 1; i < 15; ++i) r.pass(0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(0)) << "not yet open after 1.875 s";
  EXPECT_EQ(r.sig(kIsClosed), Value(0));
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(1)) << "open at exactly 1 after 2 s";
  EXPECT_EQ(r.node("CementSilo1").d.at("open"), Value(1));

  r.set(kOpen, 0);
  // Seven closing steps of 1/8 leave the gate at 1/8, so the closed switch has to wait for the
  // eighth.
  for (int i = 0; i < 7; ++i) r.pass(0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(0));
  EXPECT_EQ(r.sig(kIsClosed), Value(0)) << "still closing after 0.875 s";
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsClosed), Value(1)) << "closed 1 s after release";
  EXPECT_EQ(r.sig(kIsClosedB), Value(1));
  EXPECT_EQ(r.sig(kIsOpenB), Value(0));
}

// Each open gate pours the cement speed of 30 per second, so two give 60. Fast dosing opens gate B
// only together with the command for gate A, whereas gate B's own command works alone.
TEST(Silo, GateBFollowsItsCommandOrFastDosing) {
  struct {
    const char* name;
    int open, open_b, fast;
    double rate;  // poured per second once the gates have settled
    Value is_open_b;
  } cases[] = {
      {"gate A only", 1, 0, 0, 30, 0},      {"both gates", 1, 1, 0, 60, 1},
      {"fast with gate A", 1, 0, 1, 60, 1}, {"fast without gate A", 0, 0, 1, 0, 0},
      {"gate B alone", 0, 1, 0, 30, 1},
  };
  for (const auto& c : cases) {
    Rig r(cement_into_bin());
    r.set(kOpen, c.open);
    r.set(kOpenB, c.open_b);
    r.set(kFast, c.fast);
    // Three seconds exceed the 2 s opening time, so the following second is measured at full flow
    // and the smaller pours of the opening phase are left out by the subtraction.
    r.run_for(3, 0.125);
    double before = r.recorder("Bin").held.get("Cement");
    r.run_for(1, 0.125);
    EXPECT_DOUBLE_EQ(r.recorder("Bin").held.get("Cement") - before, c.rate) << c.name;
    EXPECT_EQ(r.sig(kIsOpenB), c.is_open_b) << c.name;
  }
}

TEST(Silo, GateBWithoutItsCommandsStaysClosed) {
  Rig r({{"CementSilo1", Map{{"_type", "Silo"}, {"sig_open", kOpen}, {"sink", "Bin"}}},
         {"Bin", Map{{"_type", "Recorder"}}}});
  r.set(kOpen, 1);
  r.run_for(3, 0.125);
  EXPECT_EQ(r.node("CementSilo1").d.at("open_b"), Value(0));
}

TEST(Silo, AmountCommandLimitsTheSupply) {
  Rig r(cement_into_bin());
  Node& s = r.node("CementSilo1");
  s.set_override("amount", 50);
  r.set(kOpen, 1);
  r.pass(0.125);
  // The gate moves before the pour is worked out: it is already at 1/16 in this tick, so 30 *
  // 0.0625 * 0.125 = 0.234375 leaves the supply.
  EXPECT_EQ(s.d.at("amount"), Value(50 - 30 * 0.0625 * 0.125));
  EXPECT_TRUE(s._overrides.at("amount").is_null()) << "the command is used once";
  // Ten seconds would let more than 200 through, so the recorder's total of 50 can only come from
  // the limit.
  r.run_for(10, 0.125);
  EXPECT_NEAR(r.recorder("Bin").held.get("Cement"), 50, 1e-9);
  EXPECT_EQ(s.d.at("amount"), Value(0.0));
  int offers = r.recorder("Bin").offers;
  r.pass(0.125);
  EXPECT_EQ(r.recorder("Bin").offers, offers + 1) << "the sink is offered every tick";
  EXPECT_EQ(r.recorder("Bin").last_offer, (Contents{{"Cement", 0}}));

  // As a command, zero or a negative amount lifts the limit: the stored amount becomes null and
  // the fully open gate offers 30 * 0.125 = 3.75 again, although the supply had run out.
  for (Value unlimited : {Value(0), Value(-5)}) {
    s.set_override("amount", unlimited);
    r.pass(0.125);
    EXPECT_TRUE(s.d.at("amount").is_null()) << unlimited.repr();
    EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), 30 * 0.125);
  }
}

TEST(Silo, LimitedSupplyCountsOnlyWhatTheSinkTakes) {
  Rig r({{"CementSilo1", silo({{"amount", 10}})},
         {"Bin", Map{{"_type", "Recorder"}, {"take", 0.5}}}});
  Node& s = r.node("CementSilo1");
  s.set_override("open", 1);
  r.pass(0.125);  // offers 3.75, the sink takes half
  EXPECT_DOUBLE_EQ(s.d.at("amount").as_real(), 10 - 1.875);
  // Once less than 3.75 is left, the whole rest is offered and half of it taken, so the supply
  // halves with each tick. It nears zero without reaching it exactly, hence the small bound below.
  r.run_for(20, 0.125);
  EXPECT_NEAR(s.d.at("amount").as_real() + r.recorder("Bin").held.total(), 10, 1e-9);
  EXPECT_LT(s.d.at("amount").as_real(), 1e-6);
}

TEST(Silo, LevelReading) {
  // The reading is level * 8191, cut toward zero and held within -8192 to 8191. For example 0.75
  // gives 6143.25 and reads 6143, -0.5 gives -4095.5 and reads -4095, and -2 stops at -8192.
  struct {
    Value level, raw;
  } cases[] = {{1.0, 8191}, {1.2, 8191}, {0.75, 6143}, {0, 0}, {-0.5, -4095}, {-2, -8192}};
  for (const auto& c : cases) {
    Rig r(cement_into_bin({{"sig_level", "IORSH_AI_005"}, {"level", c.level}}));
    r.pass();
    EXPECT_EQ(r.sig("IORSH_AI_005"), c.raw) << c.level.repr();
    EXPECT_TRUE(r.sig("IORSH_AI_005").is_int());
  }
  Rig r(cement_into_bin({{"sig_level", "IORSH_AI_005"}}));
  r.node("CementSilo1").set_override("level", 0.5);
  r.pass();
  EXPECT_EQ(r.sig("IORSH_AI_005"), Value(4095));
}

TEST(Silo, OverriddenGateAndSwitches) {
  Rig r(cement_into_bin());
  Node& s = r.node("CementSilo1");
  // An overridden position takes effect at once, without the 2 s of travel, for the switches and
  // the pour alike.
  s.set_override("open", 1);
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsOpen), Value(1));
  EXPECT_EQ(r.sig(kIsClosed), Value(0));
  EXPECT_EQ(s.d.at("open"), Value(0)) << "the stored position stays closed underneath";
  EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), 30 * 0.125);

  // A null override hands control back to the stored position, which never left 0, so the gate
  // starts from there and reaches 1/16 in the next tick.
  s.set_override("open", Value());
  s.set_override("sig_is_closed_state", 0);
  s.set_override("sig_is_open_b_state", true);
  s.set_override("speed", 100);
  r.set(kOpen, 1);
  r.pass(0.125);
  EXPECT_EQ(r.sig(kIsClosed), Value(0));
  EXPECT_EQ(r.sig(kIsOpenB), Value(true));
  // Forcing gate B's open switch changes only the reading: the pour is still that of gate A alone,
  // 100 * 0.0625 * 0.125 = 0.78125.
  EXPECT_DOUBLE_EQ(r.recorder("Bin").last_offer.get("Cement"), 100 * 0.0625 * 0.125);
}

TEST(Silo, MoistureProbeIsToldWhetherMaterialTouchesIt) {
  Rig inside({{"Probe", Map{{"_type", "MoistureProbe"}}},
              {"AggregateSilo1", silo({{"moisture_probe", "Probe"}})},
              {"Bin", Map{{"_type", "Recorder"}}}});
  inside.pass();
  // With the probe inside the silo, the closed gates do not matter: material touches it in the
  // very first tick.
  EXPECT_EQ(inside.node("Probe").d.at("_material_is_touching"), Value(true));

  Rig under(
      {{"Probe", Map{{"_type", "MoistureProbe"}}},
       {"AggregateSilo1",
        silo({{"moisture_probe", "Probe"}, {"moisture_probe_is_under", true}, {"amount", 5}})},
       {"Bin", Map{{"_type", "Recorder"}, {"take", 0}}}});
  // A probe under the silo is given the amount offered in the tick rather than a plain true or
  // false, so it reads 0 as long as nothing falls past it.
  Node& probe = under.node("Probe");
  under.pass(0.125);
  EXPECT_EQ(probe.d.at("_material_is_touching"), Value(0.0)) << "gates closed";
  under.set(kOpen, 1);
  under.pass(0.125);
  EXPECT_EQ(probe.d.at("_material_is_touching"), Value(100 * 0.0625 * 0.125))
      << "touched by what is offered, though the sink takes none";
  EXPECT_EQ(under.node("AggregateSilo1").d.at("amount"), Value(5.0));
  // Written straight into the stored state, 0 means an empty supply. The same 0 given as an
  // override would mean unlimited.
  under.node("AggregateSilo1").d.set("amount", 0);
  under.pass(0.125);
  EXPECT_EQ(probe.d.at("_material_is_touching"), Value(0.0)) << "supply used up";
}

TEST(Silo, FailsInItsFirstTickNamingNodeAndKey) {
  struct {
    const char* name;
    Structure structure;
    const char* message;
  } cases[] = {
      {"no sig_open",
       {{"CementSilo1", Map{{"_type", "Silo"}, {"sink", "Bin"}}},
        {"Bin", Map{{"_type", "Recorder"}}}},
       "CementSilo1: key 'sig_open' is missing"},
      {"no sink",
       {{"CementSilo1", Map{{"_type", "Silo"}, {"sig_open", kOpen}}}},
       "CementSilo1: key 'sink' is missing"},
      {"sink takes no material",
       {{"CementSilo1", silo({{"sink", "CementSilo2"}})},
        {"CementSilo2", silo()},
        {"Bin", Map{{"_type", "Recorder"}}}},
       "CementSilo2 cannot receive material"},
      {"signal not in memory",
       {{"CementSilo1", silo({{"sig_open", "IORSH_DO_1000"}})},
        {"Bin", Map{{"_type", "Recorder"}}}},
       "IORSH_DO_1000"},
      {"probe that is no probe",
       {{"CementSilo1", silo({{"moisture_probe", "Bin"}})}, {"Bin", Map{{"_type", "Recorder"}}}},
       "CementSilo1: moisture_probe 'Bin' is not a moisture probe"},
  };
  for (const auto& c : cases) {
    // The rig is built outside the try block: these structures must load without complaint and
    // fail only when the first tick uses the faulty entry.
    Rig r(c.structure);
    try {
      r.pass();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      // Only part of the text is compared, so the message may carry more around the expected
      // words.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Silos feeding an SBM bin and a flow silo feeding a second sink, read from a document and
// run for ten simulated minutes with the gates cycling: no material appears or vanishes.
TEST(Silo, CircuitFromHjsonConservesMaterial) {
  // Unquoted Hjson strings run to the end of the line, so the entries that share a line with
  // others have to be quoted.
  const char* doc = R"(
    {
      # the cement silo doses fast through gate B while sig_fast is given
      CementSilo1: {
        _type: Silo
        sig_open: IORSH_DO_001
        sig_fast: IORSH_DO_002
        sig_is_closed: IORSH_DI_001
        sink: SBM1
        amount: 40000
      }
      AggregateSilo1: {
        _type: "Silo", sig_open: "IORSH_DO_003", sig_open_b: "IORSH_DO_004", sink: "SBM1"
        amount: 90000
      }
      SBM1: {
        _type: "SBMBin", sink: "Out", sig_rotary_speed: "IORSH_AO_01", level_max: 800
        curve: [[0, 0], [0.5, 30], [1, 45]]
      }
      WaterFlow1: {
        _type: "FlowSilo", sink: "Water", sig_open: "IORSH_DO_005", sig_flow_out: "IORSH_AO_02"
        amount: 700
      }
      Out: { _type: "Recorder" }
      Water: { _type: "Recorder" }
    }
  )";
  Structure s = value_from_json(parse_hjson(doc, "circuit.hjson")).as_map();
  Rig r(s);
  r.set("IORSH_AO_01", 3000);
  r.set("IORSH_AO_02", 2500);
  for (int minute = 0; minute < 10; ++minute) {
    for (int second = 0; second < 60; ++second) {
      // The 23 s cycle does not divide a minute, so the gate pattern starts at a different phase
      // each minute. Fast dosing falls in the first 5 of the 12 seconds in which the cement gate
      // is commanded open.
      int phase = (minute * 60 + second) % 23;
      r.set("IORSH_DO_001", phase < 12 ? 1 : 0);
      r.set("IORSH_DO_002", phase < 5 ? 1 : 0);
      r.set("IORSH_DO_003", phase % 7 < 3 ? 1 : 0);
      r.set("IORSH_DO_004", phase % 2);
      r.set("IORSH_DO_005", phase > 8 ? 1 : 0);
      r.run_for(1, 0.1);
    }
  }
  double silos = r.node("CementSilo1").d.at("amount").as_real() +
                 r.node("AggregateSilo1").d.at("amount").as_real();
  double held = r.node("SBM1").get_amount();
  double out = r.recorder("Out").held.total();
  // These lower bounds make sure that material really moved; a plant standing still would pass the
  // balance as well.
  EXPECT_GT(out, 1000);
  EXPECT_GT(held, 0);
  // The supplies began with 40000 + 90000 = 130000, and the division makes the tolerance relative
  // to that total.
  EXPECT_NEAR((silos + held + out) / 130000, 1, 1e-9);
  // Cement is balanced on its own too, since a mix-up between cement and aggregate inside the bin
  // would leave the total unchanged.
  EXPECT_NEAR(r.recorder("Out").held.get("Cement") +
                  dynamic_cast<SBMBin&>(r.node("SBM1")).contents.get("Cement") +
                  r.node("CementSilo1").d.at("amount").as_real(),
              40000, 40000 * 1e-9);
  // Water has its own sink and never meets the other materials, so its 700 are balanced
  // separately.
  double water = r.node("WaterFlow1").d.at("amount").as_real() + r.recorder("Water").held.total();
  EXPECT_GT(r.recorder("Water").held.total(), 100);
  EXPECT_NEAR(water / 700, 1, 1e-9);
}

}  // namespace
}  // namespace zeb
