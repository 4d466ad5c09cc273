// General, Other, Horn, Semaphore and Final.
#include <gtest/gtest.h>

#include "test_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Plant;

// Builds plants of one to three nodes, puts commands on signals or overrides on nodes, runs single
// passes and checks the signals driven and the records kept. What a pass drives can differ from
// what the node holds in its map, since an override replaces the output and may leave the node's
// own value alone. Several checks therefore look at both sides. Some need no pass at all, because
// key defaults, renamed keys and key order are settled when the plant is built.
TEST(General, FrozenInputsHoldTheirIdleLevelAndFollowOverrides) {
  Plant p({{"General", Map{{"_type", "General"},
                           {"sig_pc", "IORSH_DI_001"},
                           {"sigs_freeze",
                            List{"!IORSH_DI_010", List{"IORSH_DI_011", List{"!IORSH_DI_012"}}}}}}});
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  // The mark "!" means an idle level of 1; an input without it idles at 0.
  EXPECT_EQ(p.sig("IORSH_DI_010"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_012"), Value(1));
  Node& g = p.node("General");
  // Lists nested to any depth used here come out as one flat list, in order and with their marks.
  EXPECT_EQ(g.d.at("_sigs_freeze_flat"),
            Value(List{"!IORSH_DI_010", "IORSH_DI_011", "!IORSH_DI_012"}));
  // The override is listed before anyone sets it, and its key is made from the signal name.
  EXPECT_TRUE(g._overrides.contains("_sig_freeze_IORSH_DI_011"));
  g.set_override("_sig_freeze_IORSH_DI_011", 1);
  g.set_override("pc", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(g.get_info().at("d"), Value(g.d));
}

// The frozen inputs find their overrides by remembered routes: overrides set, cleared and
// added under other keys between passes (which moves the keys of the override map) all reach
// them, and a second plant with the same inputs keeps its own.
TEST(General, FrozenInputOverridesFollowTheOverrideMapAsItChanges) {
  const Map general{{"_type", "General"},
                    {"sig_pc", "IORSH_DI_001"},
                    {"sigs_freeze", List{"!IORSH_DI_010", "IORSH_DI_011"}}};
  const Structure plant = {{"General", general}};
  Plant p(plant), other(plant);
  Node& g = p.node("General");
  // A pass before any override, so that the routes are first found in the map as it was built.
  p.pass();
  g.set_override("an_undeclared_key", 5);
  // An override gives the level itself: the signal goes to 0, and the mark "!" does not turn it
  // round.
  g.set_override("_sig_freeze_IORSH_DI_010", 0);
  p.pass();
  other.pass();
  EXPECT_EQ(p.sig("IORSH_DI_010"), Value(0));
  EXPECT_EQ(other.sig("IORSH_DI_010"), Value(1));
  // A null value clears an override. For a key the node never declared, the entry itself goes too,
  // as the last check shows.
  g.set_override("an_undeclared_key", Value());
  g.set_override("_sig_freeze_IORSH_DI_010", Value());
  g.set_override("_sig_freeze_IORSH_DI_011", true);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_010"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_011"), Value(true));
  EXPECT_FALSE(g._overrides.contains("an_undeclared_key"));
}

// Regression: the held levels were stored before their flat list, so the monitor showed the
// `_sig_freeze_` keys ahead of `_sigs_freeze_flat`.
TEST(General, FlatFreezeListComesBeforeTheHeldLevels) {
  Plant p({{"General", Map{{"_type", "General"},
                           {"sig_pc", "IORSH_DI_001"},
                           {"sigs_freeze", List{"!IORSH_DI_010", "IORSH_DI_011"}}}}});
  // No pass is run: the order is already fixed by building the plant.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.node("General").d) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pc", "_type", "sig_pc", "sigs_freeze", "_sigs_freeze_flat",
                                      "_sig_freeze_IORSH_DI_010", "_sig_freeze_IORSH_DI_011"}));
}

TEST(General, ObsoleteStopSignalsBecomeSigsFreeze) {
  Plant p({{"G", Map{{"_type", "General"},
                     {"sig_pc", "IORSH_DI_001"},
                     {"stop_signals", List{"!IORSH_DI_020"}}}}});
  // The renaming is done by the time the plant is built; the pass below shows that the list is
  // also acted on under its new name.
  EXPECT_FALSE(p.node("G").d.contains("stop_signals"));
  EXPECT_EQ(p.node("G").d.at("sigs_freeze"), Value(List{"!IORSH_DI_020"}));
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_020"), Value(1));
}

TEST(General, PcSignalDefaults) {
  Plant only_no_pc({{"G", Map{{"_type", "General"}, {"sig_no_pc", "IORSH_DI_002"}}}});
  // A level of 5 is neither of the two a PC input is driven to, so any write to this signal would
  // show.
  only_no_pc.set("IORSH_DI_000", 5);
  only_no_pc.pass();
  // The inverse signal: 0 while the PC is on.
  EXPECT_EQ(only_no_pc.sig("IORSH_DI_002"), Value(0));
  EXPECT_EQ(only_no_pc.sig("IORSH_DI_000"), Value(5)) << "no PC input is driven";

  Plant neither({{"G", Map{{"_type", "General"}}}});
  // With neither signal named, the node falls back to a PC signal of its own and drives it.
  EXPECT_EQ(neither.node("G").d.at("sig_pc"), Value("IORSH_DI_000"));
  neither.pass();
  EXPECT_EQ(neither.sig("IORSH_DI_000"), Value(1));
}

TEST(Other, SupplyHandshakeAndStatusOverrides) {
  Plant p({{"Other", Map{{"_type", "Other"},
                         {"sig_agg_req", "IORSH_DO_010"},
                         {"sig_agg_on", "IORSH_DI_030"},
                         {"sig_cem_req", "IORSH_DO_011"},
                         {"sig_cem_on", "IORSH_DI_031"},
                         {"sig_freepath", "IORSH_DI_032"},
                         {"sig_freepath_inv", "IORSH_DI_033"},
                         {"sig_cnv_fuse_ok", "IORSH_DI_034"},
                         {"sig_cnv_fuse_not_ok", "IORSH_DI_035"}}}});
  Node& o = p.node("Other");
  // Counts the overrides declared before any is set, so a status added to the node or taken from
  // it shows here.
  EXPECT_EQ(o._overrides.size(), 6u);
  p.set("IORSH_DO_010", 1);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_030"), Value(1)) << "answered in the same pass";
  EXPECT_EQ(p.sig("IORSH_DI_031"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_032"), Value(1));
  EXPECT_EQ(p.sig("IORSH_DI_033"), Value(0));
  o.set_override("agg_on", 0);
  // One override moves both signals of the pair: the fuse signal goes to 0 and its inverse to 1.
  o.set_override("cnv_fuse_ok", 0);
  // The request is dropped for one pass and raised again, so the node meets a new request while
  // the override holds.
  p.set("IORSH_DO_010", 0);
  p.pass();
  p.set("IORSH_DO_010", 1);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_030"), Value(0)) << "held back by the override";
  EXPECT_EQ(o.d.at("agg_on"), Value(1)) << "the state follows the request";
  EXPECT_EQ(p.sig("IORSH_DI_034"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_035"), Value(1));
}

TEST(HornAndSemaphore, RecordCommands) {
  Plant p(
      {{"Horn1", Map{{"_type", "Horn"}, {"sig_out", "IORSH_DO_001"}}},
       {"Light", Map{{"_type", "Semaphore"}, {"sig_green", "IORSH_DO_002"}}},
       {"Both",
        Map{{"_type", "Semaphore"}, {"sig_green", "IORSH_DO_002"}, {"sig_red", "IORSH_DO_003"}}}});
  p.set("IORSH_DO_001", 1);
  p.pass();
  EXPECT_EQ(p.node("Horn1").get_info(), (Map{{"_on", 1}}));
  // Light names no red signal, so its red is the opposite of green. Both names one, so each lamp
  // follows its own command and the two can be off or on together.
  EXPECT_EQ(p.node("Light").get_info(), (Map{{"_green", 0}, {"_red", 1}}));
  EXPECT_EQ(p.node("Both").get_info(), (Map{{"_green", 0}, {"_red", 0}}));
  p.set("IORSH_DO_002", 1);
  p.set("IORSH_DO_003", 1);
  p.pass();
  EXPECT_EQ(p.node("Light").get_info(), (Map{{"_green", 1}, {"_red", 0}}));
  EXPECT_EQ(p.node("Both").get_info(), (Map{{"_green", 1}, {"_red", 1}}));
}

TEST(HornAndSemaphore, MissingCommandFailsTheTick) {
  // Built outside the try block: the missing key must not stop the plant from being built, only
  // its first pass.
  Plant p({{"Horn1", Map{{"_type", "Horn"}}}});
  try {
    p.pass();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Horn1: key 'sig_out' is missing");
  }
}

TEST(Final, TakesEveryOfferAndKeepsNoRecord) {
  Plant p({{"Final", Map{{"_type", "Final"}}}});
  Contents offer{{"Concrete", 1e6}};
  // What comes back is the amount taken, here the whole offer, however large.
  EXPECT_EQ(p.node("Final").add_contents(p.objs, offer, 0, 0.01), offer);
  EXPECT_TRUE(p.node("Final").get_info().empty());
  // Asking for an amount is an error rather than 0, since nothing is kept to count.
  EXPECT_THROW(p.node("Final").get_amount(), StructureError);
}

}  // namespace
}  // namespace zeb
