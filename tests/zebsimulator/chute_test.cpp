// Chute.
#include "zebsimulator/equipment/chute.h"

#include <gtest/gtest.h>

#include "transport_support.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

using testing::Line;
using testing::Tank;

Structure chute(Map extra = {}) {
  Map c{{"_type", "Chute"},
        {"sink", "T"},
        {"sig_is_extended", "IORSH_DI_001"},
        {"sig_is_unextended", "IORSH_DI_002"}};
  for (const auto& [k, v] : extra) c.set(k, v);
  return {{"Ch", c}, {"T", Map{{"_type", "Tank"}}}};
}

// The end piece moves 0.3 per second, so 1 s takes it from 0 to 0.3 or from 0.5 to 0.2. With one
// command wired, its off state drives the piece the other way; with both wired and off it stays;
// with none wired it extends.
TEST(Chute, EndPieceTravel) {
  const Map both{{"sig_extend", "IORSH_DO_001"}, {"sig_unextend", "IORSH_DO_002"}};
  struct {
    const char* name;
    Map extra;
    int extend_cmd, unextend_cmd;
    double start, after_one_second;
  } cases[] = {
      {"no commands wired: extends", {}, 0, 0, 0, 0.3},
      {"both wired, none given: stays", both, 0, 0, 0.5, 0.5},
      {"extend", both, 1, 0, 0, 0.3},
      {"extend wins over retract", both, 1, 1, 0, 0.3},
      {"retract", both, 0, 1, 0.5, 0.2},
      {"only retract wired, off: extends", {{"sig_unextend", "IORSH_DO_002"}}, 0, 0, 0, 0.3},
      {"only extend wired, off: retracts", {{"sig_extend", "IORSH_DO_001"}}, 0, 0, 0.5, 0.2},
  };
  for (auto& c : cases) {
    Map extra = c.extra;
    // The extend key of the description sets the starting position, which gives the retracting
    // cases somewhere to come from.
    extra.set("extend", c.start);
    Line p(chute(extra));
    p.set("IORSH_DO_001", c.extend_cmd);
    p.set("IORSH_DO_002", c.unextend_cmd);
    p.run_for(1);
    EXPECT_NEAR(p.node("Ch").d.at("extend").as_real(), c.after_one_second, 1e-9) << c.name;
  }
}

TEST(Chute, LimitSwitches) {
  Line p(chute());
  Node& ch = p.node("Ch");
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0));
  // The first pass moved the piece to 0.003, which is enough to turn both switches off. After 331
  // passes it is at 0.993, still short; five more would give 1.008, which is held at 1.
  p.run_for(3.3);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  p.run_for(0.05);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1)) << "fully extended after about 3.3 s";
  EXPECT_EQ(ch.d.at("extend"), Value(1));
  ch.set_override("extend", 0);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(0));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(1));
  // These overrides replace the switch signals themselves and win over the extend override, which
  // alone gives the opposite of both.
  ch.set_override("sig_is_unextended_state", 0);
  ch.set_override("sig_is_extended_state", true);
  p.pass();
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(true));
  EXPECT_EQ(p.sig("IORSH_DI_002"), Value(0));
}

TEST(Chute, PassesMaterialAndFlushWaterToItsSink) {
  Line p(chute({{"sig_flush", "IORSH_DO_003"}}));
  Node& ch = p.node("Ch");
  auto& tank = p.get<Tank>("T");
  Contents offer{{"Concrete", 12}};
  // The offer goes on to the sink within the call, and the chute returns the part that was taken.
  EXPECT_EQ(ch.add_contents(p.objs, offer, p.t, 0.01), offer);
  p.set("IORSH_DO_003", 1);
  // Flush water runs at 1 per second by default, so 2 s give 2. At the overridden 10 per second
  // the next second adds 10, for 12 in total.
  p.run_for(2);
  EXPECT_NEAR(tank.contents.get("Water"), 2, 1e-9);
  EXPECT_EQ(tank.contents.get("Concrete"), 12);
  ch.set_override("flush_speed", 10);
  p.run_for(1);
  EXPECT_NEAR(tank.contents.get("Water"), 12, 1e-9);
  EXPECT_EQ(ch.get_info().size(), 1u);
}

// Regression: a ring of chutes handed the same offer round until the stack overflowed and the
// program died at its first pass. The pass now fails naming the chute the material came back to.
TEST(Chute, RingOfChutesFailsThePassInsteadOfOverflowingTheStack) {
  struct {
    const char* name;
    Structure plant;
    const char* error;
  } cases[] = {
      {"fed ring",
       {{"F", Map{{"_type", "Feeder"}, {"sink", "Ch1"}, {"rate", 10}}},
        {"Ch1", Map{{"_type", "Chute"}, {"sink", "Ch2"}}},
        {"Ch2", Map{{"_type", "Chute"}, {"sink", "Ch1"}}}},
       "F: Ch1: material passed on comes back to Ch1; its sink or overflow leads round in a "
       "circle"},
      {"flushing into itself",
       {{"Ch", Map{{"_type", "Chute"}, {"sink", "Ch"}, {"sig_flush", "IORSH_DO_003"}}}},
       "Ch: material passed on comes back to Ch; its sink or overflow leads round in a circle"},
  };
  for (auto& c : cases) {
    Line p(c.plant);
    // Only the second ring has a flush signal wired; the first gets its material from the feeder.
    p.set("IORSH_DO_003", 1);
    try {
      p.pass();
      ADD_FAILURE() << c.name << ": passed";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

// A ring through a node that keeps what it takes (a belt, a cart) is a loop with a delay, not a
// recursion: the material goes round and the passes go on.
TEST(Chute, RingThroughANodeThatHoldsMaterialKeepsRunning) {
  const Map belt{
      {"_type", "Conveyer"}, {"length_sec", 1}, {"sig_start", "IORSH_DO_001"}, {"sink", "Ch"}};
  const Map cart{{"_type", "Cart"}, {"sigs_position", List{"IORSH_DI_010"}}, {"sink", "Ch"}};
  for (const Map& holder : {belt, cart}) {
    Line p({{"H", holder}, {"Ch", Map{{"_type", "Chute"}, {"sink", "H"}}}});
    // The belt needs its start signal and the cart an open gate; otherwise the 12 would sit still
    // and never go round the ring.
    p.set("IORSH_DO_001", 1);
    p.node("H").add_contents(p.objs, {{"Concrete", 12}}, p.t, 0.01);
    p.node("H").set_override("open", 1);
    p.run_for(3);
    // The chute holds nothing between passes, so the full 12 must be back in the holder at the end
    // of a pass. A smaller amount would mean a loss on the way round.
    EXPECT_NEAR(p.node("H").get_amount(), 12, 1e-9) << holder.at("_type").repr();
  }
}

TEST(Chute, MissingSinkFailsTheFirstTick) {
  Structure s = chute();
  s.at("Ch").as_map().erase("sink");
  Line p(s);
  try {
    // No material is offered here: the tick itself demands the sink.
    p.node("Ch").tick(p.objs, p.t, 0.01, p.mem);
    ADD_FAILURE() << "ticked";
  } catch (const StructureError& e) {
    EXPECT_EQ(std::string(e.what()), "Ch: key 'sink' is missing");
  }
}

}  // namespace
}  // namespace zeb
