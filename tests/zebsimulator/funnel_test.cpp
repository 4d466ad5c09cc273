// Funnel: outlet latch, flushing, closed switches, pouring, pass-through without an outlet.
#include "zebsimulator/equipment/funnel.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace zeb {
namespace {

using testing::Plant;

// Out is a reservoir whose open command no test sets, so it keeps what it receives and its amount
// shows what the funnel poured. End exists only to give that reservoir a sink.
Structure funnel(Map extra) {
  Map m{{"_type", "Funnel"}, {"sink", "Out"}};
  for (auto& [k, v] : extra) m.set(k, v);
  return {{"Funnel1", m},
          {"Out", Map{{"_type", "Reservoir"}, {"sig_open", "IORSH_DO_099"}, {"sink", "End"}}},
          {"End", Map{{"_type", "Final"}}}};
}

// Gives access to contents and get_amount. A node that is not a Hopper makes the reference cast
// throw std::bad_cast, which fails the test.
Hopper& hopper(Plant& p, const char* key) { return dynamic_cast<Hopper&>(p.node(key)); }

// One tick with the open command is enough to open the outlet, and dropping the command does not
// shut it. The closed state goes to sig_is_closed and to each signal in sigs_is_closed, including
// those in nested lists.
TEST(Funnel, OutletIsALatch) {
  Plant p(funnel(Map{{"sig_open", "IORSH_DO_001"},
                     {"sig_close", "IORSH_DO_002"},
                     {"sig_is_closed", "IORSH_DI_001"},
                     {"sigs_is_closed", List{"IORSH_DI_002", List{"IORSH_DI_003"}}}}));
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(true)) << "written as a truth value";
  p.set("IORSH_DO_001", 1);
  p.pass(0.1);
  p.set("IORSH_DO_001", 0);
  p.pass(0.1);
  EXPECT_EQ(p.node("Funnel1").d.at("open"), Value(1)) << "stays open after the pulse";
  for (const char* sig : {"IORSH_DI_001", "IORSH_DI_002", "IORSH_DI_003"})
    EXPECT_EQ(p.sig(sig), Value(false)) << sig;
  // Both commands held: the outlet toggles on every tick.
  p.set("IORSH_DO_001", 1);
  p.set("IORSH_DO_002", 1);
  // The outlet is open here, so the first tick shuts it. A tick makes one change at most, judged
  // from the state it finds.
  for (int expected : {0, 1, 0, 1}) {
    p.pass(0.1);
    EXPECT_EQ(p.node("Funnel1").d.at("open"), Value(expected));
  }
  p.node("Funnel1").set_override("open", 0);
  p.pass(0.1);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(true)) << "the override drives the switch";
}

// With no sig_close configured, a dropped open command is not taken as a close command, even after
// 5 s.
TEST(Funnel, WithoutCloseCommandItNeverShuts) {
  Plant p(funnel(Map{{"sig_open", "IORSH_DO_001"}}));
  p.set("IORSH_DO_001", 1);
  p.pass(0.1);
  p.set("IORSH_DO_001", 0);
  p.run_for(5, 0.1);
  EXPECT_EQ(p.node("Funnel1").d.at("open"), Value(1));
}

// Flushing adds 1 unit of water per second, so a tick of 0.1 s brings the contents to 100.1.
// Opening then pours 200 * 0.1 = 20 and leaves 80.1.
TEST(Funnel, PoursFlushesAndReportsAmount) {
  Plant p(funnel(Map{{"sig_open", "IORSH_DO_001"}, {"sig_flush", "IORSH_DO_003"}}));
  Hopper& f = hopper(p, "Funnel1");
  f.contents = {{"Cement", 100}};
  p.pass(0.1);
  EXPECT_DOUBLE_EQ(f.get_amount(), 100) << "shut: offers nothing";
  p.set("IORSH_DO_003", 1);
  p.pass(0.1);
  EXPECT_EQ(f.contents, (Contents{{"Cement", 100}, {"Water", 0.1}})) << "flush water stays in";
  // Flushing ends before the outlet opens; otherwise the pouring tick would add another 0.1 of
  // water and the amounts below would not match.
  p.set("IORSH_DO_003", 0);
  p.set("IORSH_DO_001", 1);
  p.pass(0.1);
  EXPECT_NEAR(hopper(p, "Out").get_amount(), 20, 1e-12) << "200 per second";
  EXPECT_NEAR(f.get_amount(), 80.1, 1e-12);
  // A funnel's info nests d under its own key, next to the contents and their total.
  Map info = f.get_info();
  EXPECT_EQ(info.at("d"), Value(f.d));
  EXPECT_EQ(info.at("contents"), f.contents.to_value());
  EXPECT_EQ(info.at("amount"), Value(f.get_amount()));
}

// Without sig_open the funnel hands an offer straight to its sink and returns what was taken,
// before any tick. Flush water leaves in the tick that adds it, so Out holds 9 + 0.1 while the
// funnel stays empty. The open value remains 0 and has no effect on this path.
TEST(Funnel, WithoutOpenCommandItIsAChute) {
  Plant p(funnel(Map{{"sig_flush", "IORSH_DO_003"}}));
  Hopper& f = hopper(p, "Funnel1");
  Contents offer{{"Aggregate", 9}};
  EXPECT_EQ(f.add_contents(p.objs, offer, p.t, 0.1), offer);
  p.set("IORSH_DO_003", 1);
  p.pass(0.1);
  EXPECT_DOUBLE_EQ(f.get_amount(), 0);
  EXPECT_NEAR(hopper(p, "Out").get_amount(), 9.1, 1e-12);
  EXPECT_EQ(f.d.at("open"), Value(0));
}

// The description loads without a sink; the error comes from the first tick, even with nothing to
// pour.
TEST(Funnel, MissingSinkFailsTheFirstTick) {
  Plant p({{"Funnel1", Map{{"_type", "Funnel"}}}});
  try {
    p.pass(0.1);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Funnel1: key 'sink' is missing");
  }
}

}  // namespace
}  // namespace zeb
