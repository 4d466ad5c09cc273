/*
 * Checks the signal view in three stages: wiring collected from the nodes' descriptions,
 * controller names read from an ini text, and the JSON that joins both with signal values.
 * wired_plant() builds the node map that the wiring and JSON tests start from, while the names
 * test needs only a parser. The tests never tick a node, so signal values come just from what a
 * test sets or forces in SignalMemory.
 */
#include "zebsimulator/monitor/io_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zeblib/config/zebconfigparser.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {
namespace {

using IoJson = nlohmann::json;

// A node wired like a silo, and a plant-wide node with an inverted contact list.
class Wired : public Node {
 public:
  // The wiring goes straight into d, where signal keys sit beside plain settings, so
  // signal_wiring() has to tell them apart by itself.
  Wired(std::string name, Map wiring) : Node(std::move(name)) {
    for (auto& [k, v] : wiring) d.set(k, v);
  }
  std::string_view type_name() const override { return "Wired"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
};

// Besides ordinary keys the plant holds awkward ones: sig_unused is null and speed is a number,
// and DO_999 lies beyond the 128 exchanged outputs.
NodeMap wired_plant() {
  NodeMap objs;
  objs.put(std::make_unique<Wired>("AggregateSilo1", Map{{"sig_open", Value("IORSH_DO_000")},
                                                         {"sig_is_closed", Value("IORSH_DI_011")},
                                                         {"sig_level", Value("IORSH_AI_10")},
                                                         {"sig_unused", Value()},
                                                         {"speed", Value(60)}}));
  objs.put(std::make_unique<Wired>(
      "General", Map{{"sigs_freeze", Value(List{Value("!IORSH_DI_001"), Value("IORSH_DI_011")})}}));
  objs.put(std::make_unique<Wired>("WaterMeter1", Map{{"sig_reset", Value("IORSH_DO_999")}}));
  objs.put(std::make_unique<Wired>("Mixer1", Map{{"sig_open", Value("IORSH_DO_012")}}));
  // Goes in last because it is constructed from the map, which by then holds the other nodes.
  objs.put(std::make_unique<Simulator>(objs));
  return objs;
}

TEST(IoView, WiringTellsDriversFromReaders) {
  NodeMap objs = wired_plant();
  // The pseudo-node copies the mixer's open command onto the meters' reset only for flowmeters,
  // so give it a pair by hand.
  objs.at("simulator")
      .d.set("connected_signals",
             Value(List{Value(List{Value("IORSH_DO_012"), Value("IORSH_DO_999")})}));
  auto wiring = signal_wiring(objs);
  // Each end becomes text with a trailing space, so one string comparison checks count, order and
  // inversion together; an empty string means no ends.
  auto names = [](const std::vector<SignalWiring::End>& ends) {
    std::string s;
    for (const auto& e : ends) s += (e.inverted ? "!" : "") + e.node + "." + e.key + " ";
    return s;
  };
  // Direction follows the kind of signal: a node reads the DO signals it names and drives the DI
  // and AI ones. In the connected pair the simulator reads the first signal and drives the second,
  // so DO_999 ends up with a driver as well as a reader.
  EXPECT_EQ(names(wiring["IORSH_DO_000"].readers), "AggregateSilo1.sig_open ");
  EXPECT_EQ(names(wiring["IORSH_DO_000"].drivers), "");
  EXPECT_EQ(names(wiring["IORSH_DI_011"].drivers),
            "AggregateSilo1.sig_is_closed General.sigs_freeze ");
  EXPECT_EQ(names(wiring["IORSH_DI_001"].drivers), "!General.sigs_freeze ");
  EXPECT_EQ(names(wiring["IORSH_AI_10"].drivers), "AggregateSilo1.sig_level ");
  EXPECT_EQ(names(wiring["IORSH_DO_999"].readers), "WaterMeter1.sig_reset ");
  EXPECT_EQ(names(wiring["IORSH_DO_999"].drivers), "simulator.connected_signals ");
  EXPECT_EQ(names(wiring["IORSH_DO_012"].readers), "Mixer1.sig_open simulator.connected_signals ");
  // The null sig_unused must not be filed under an empty name.
  EXPECT_FALSE(wiring.count(""));
}

TEST(IoView, ControllerNamesFromBaseIni) {
  ZebConfigParser base;
  // The section picks the prefix and the number picks the address: 11 under BinaryInput_Signals
  // gives DI_011, -1 loses its sign and gives DI_001, and analog 0 gives the two-digit AI_00.
  // Entries with x, abc or 255 give no address, which leaves four.
  base.read_string(
      "[BinaryInput_Signals]\nI_AGG1open=11\nI_Freeze=-1\nI_Spare=x\nI_Bad=abc\nI_Twin=11\n"
      "[BinaryOutput_Signals]\nO_AGG1open=0\nO_None=255\n"
      "[AnalogInput_Signals]\nAGG_Scale1=0\n");
  ControllerNames names = controller_names(base);
  EXPECT_EQ(names["IORSH_DI_011"], (std::vector<std::string>{"I_AGG1open", "I_Twin"}));
  EXPECT_EQ(names["IORSH_DI_001"], (std::vector<std::string>{"I_Freeze"}));
  EXPECT_EQ(names["IORSH_DO_000"], (std::vector<std::string>{"O_AGG1open"}));
  EXPECT_EQ(names["IORSH_AI_00"], (std::vector<std::string>{"AGG_Scale1"}));
  EXPECT_EQ(names.size(), 4u);
  EXPECT_TRUE(controller_names(ZebConfigParser()).empty());
}

TEST(IoView, ListsEveryExchangedAddressWithValueWiringAndNames) {
  NodeMap objs = wired_plant();
  // The override stays true for both calls below, so only the last argument can explain their
  // different do_not_send results.
  objs.at("simulator").set_override("do_not_send", Value(true));
  SignalMemory mem;
  mem.set("IORSH_DI_011", Value(true));
  mem.set("IORSH_AI_10", Value(4095));
  // Forcing hides the written value without losing it: the row shows value 100 and written 4095.
  mem.force("IORSH_AI_10", Value(100));
  std::mutex m;
  IoJson view = IoJson::parse(io_view_json(objs, m, mem, {{"IORSH_DI_011", {"I_AGG1closed"}}},
                                           Map{{"peer", Value("::1")}}, true));
  const IoJson& rows = view["signals"];
  // 128 + 64 + 128 + 64 exchanged addresses, then the wired internal reset.
  ASSERT_EQ(rows.size(), 385u);
  EXPECT_EQ(rows[0]["name"], "IORSH_DO_000");
  EXPECT_EQ(rows[0]["kind"], "DO");
  EXPECT_EQ(rows[0]["readers"][0]["node"], "AggregateSilo1");
  EXPECT_EQ(rows[128]["name"], "IORSH_AO_00");
  // Rows run DO, AO, DI, AI, so the DI block starts at 192 and DI_011 is row 203; the AI block
  // starts at 320, which puts AI_10 at row 330.
  const IoJson& di11 = rows[128 + 64 + 11];
  EXPECT_EQ(di11["name"], "IORSH_DI_011");
  EXPECT_EQ(di11["value"], true);
  EXPECT_EQ(di11["names"], IoJson::array({"I_AGG1closed"}));
  EXPECT_EQ(di11["drivers"].size(), 2u);
  EXPECT_FALSE(di11.contains("readers"));
  EXPECT_EQ(rows[128 + 64 + 128 + 10]["value"], 100);
  EXPECT_EQ(rows[128 + 64 + 128 + 10]["written"], 4095);
  EXPECT_EQ(rows[128 + 64 + 128 + 10]["forced"], true);
  EXPECT_FALSE(di11.contains("forced"));
  EXPECT_EQ(rows[384]["name"], "IORSH_DO_999");
  EXPECT_EQ(rows[384]["kind"], "internal");
  EXPECT_FALSE(rows[384].contains("index"));
  EXPECT_EQ(view["do_not_send"], true);
  // What the view shows is the emulator's switch, not an override the next pass hands on and
  // clears: with the emulator replying, an override still standing shows replies on.
  EXPECT_EQ(IoJson::parse(io_view_json(objs, m, mem, {}, Map(), false))["do_not_send"], false);
  EXPECT_EQ(view["link"]["peer"], "::1");
}

}  // namespace
}  // namespace zeb
