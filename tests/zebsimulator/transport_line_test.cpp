// A wired transport line read from a structure document: a bin pours onto a belt, the belt
// feeds a screw, the screw a cart, and the cart empties through the chute to the final sink.
#include <gtest/gtest.h>

#include "transport_support.h"
#include "zeblib/config/hjson.h"
#include "zeblib/value/value_json.h"

namespace zeb {
namespace {

using testing::Feeder;
using testing::Line;
using testing::Meter;

constexpr const char* kLine = R"(
{
  # the bin stands in for a dosing bin: 50 per second from its stock
  Bin: {
    _type: Feeder
    sink: Belt
    rate: 50
    stock: {Aggregate: 1500, Cement: 400, Water: 180}
  }
  Belt: {
    _type: Conveyer
    length_sec: 8
    sink: BeltEnd
    _capacity: 80
    sig_start: IORSH_DO_001
    sig_is_running: IORSH_DI_001
  }
  BeltEnd: {
    _type: Meter
    sink: Screw1
  }
  Screw1: {
    _type: Screw
    length_sec: 3
    sink: Cart1
    sig_start: IORSH_DO_002
    sig_stop: IORSH_DO_003
  }
  Cart1: {
    _type: Cart
    sink: Chute1
    pos_home: 0
    sigs_position: ["IORSH_DI_010", "IORSH_DI_011"]
    sigs_go_to_position: [null, "IORSH_DO_010"]
  }
  Chute1: {
    _type: Chute
    sink: Delivered
    sig_extend: IORSH_DO_020
    sig_unextend: IORSH_DO_021
    sig_flush: IORSH_DO_022
  }
  Delivered: {
    _type: Meter
    sink: Truck
  }
  Truck: {
    _type: Final
  }
}
)";

// A silo's limited supply is a running sum that decides whether it pours. Poured onto a belt
// that takes only its capacity per second (the one sink that takes a share of an offer), the
// silo still ends at exactly nothing, not at a rounding rest that would be offered for ever.
TEST(TransportLine, LimitedSiloEndsExactlyEmptyOnABeltOfLimitedCapacity) {
  for (double amount : {37.3, 0.7, 123.456, 9.99}) {
    Line p({{"AggregateSilo1",
             Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_002"}, {"sink", "Belt"}}},
            {"Belt", Map{{"_type", "Conveyer"},
                         {"length_sec", 1.3},
                         {"sink", "T"},
                         {"_capacity", 33.3},
                         {"sig_start", "IORSH_DO_001"}}},
            {"T", Map{{"_type", "Tank"}}}});
    p.node("AggregateSilo1").set_override("amount", amount);
    p.set("IORSH_DO_001", 1);
    p.set("IORSH_DO_002", 1);
    p.run_for(20);
    EXPECT_EQ(p.node("AggregateSilo1").d.at("amount"), Value(0.0)) << amount;
    EXPECT_NEAR(p.get<testing::Tank>("T").contents.total(), amount, 1e-9) << amount;
  }
}

TEST(TransportLine, MaterialIsConservedAndRidesTheBelt) {
  Line p(value_from_json(parse_hjson(kLine, "line.hjson")).as_map());
  auto& bin = p.get<Feeder>("Bin");
  auto& belt_end = p.get<Meter>("BeltEnd");
  auto& delivered = p.get<Meter>("Delivered");
  const double start = p.t;
  const double initial = bin.get_amount();
  auto on_the_way = [&] {
    double sum = bin.get_amount();
    for (const char* key : {"Belt", "Screw1", "Cart1"}) sum += p.node(key).get_amount();
    return sum + delivered.passed.total();
  };

  p.set("IORSH_DO_001", 1);
  p.run_for(20);  // the screw stands: the belt's load waits at its end
  EXPECT_GT(p.node("Belt").get_amount(), 0);
  EXPECT_EQ(p.node("Screw1").get_amount(), 0);
  EXPECT_EQ(p.sig("IORSH_DI_001"), Value(1));
  p.set("IORSH_DO_002", 1);
  p.pass();
  p.set("IORSH_DO_002", 0);
  for (int trip = 0; trip < 4; ++trip) {
    p.run_for(30);
    p.set("IORSH_DO_010", 1);  // to the discharge station; the cart empties and comes home
    p.pass();
    p.set("IORSH_DO_010", 0);
    EXPECT_NEAR(on_the_way(), initial, initial * 1e-9) << "trip " << trip;
  }
  p.run_for(20);
  EXPECT_NEAR(on_the_way(), initial, initial * 1e-9);
  EXPECT_NEAR(bin.get_amount(), 0, 1e-9);
  EXPECT_NEAR(delivered.passed.total(), initial, initial * 1e-9);
  EXPECT_NEAR(delivered.passed.get("Cement"), 400, 1e-6);
  // The first pour left the bin in the first pass; it needed the belt's 8 s to reach the end.
  EXPECT_GE(belt_end.first_passed - start, 20.0);
  EXPECT_NEAR(p.node("Cart1").d.at("position").as_real(), 0, 0.02);
}

TEST(TransportLine, NothingLeavesTheBeltBeforeItsTravelTime) {
  Line p(value_from_json(parse_hjson(kLine, "line.hjson")).as_map());
  p.set("IORSH_DO_001", 1);
  p.set("IORSH_DO_002", 1);
  const double first_pour = p.t + 0.01;
  p.run_for(12);
  const double arrived = p.get<Meter>("BeltEnd").first_passed;
  EXPECT_GE(arrived - first_pour, 8.0 - 1e-9);
  EXPECT_LE(arrived - first_pour, 8.0 + 0.011);
}

}  // namespace
}  // namespace zeb
