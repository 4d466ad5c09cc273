#include "zebsimulator/core/node.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {
namespace {

class Plain : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Plain"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
};

TEST(Node, GetPrefersANonNullOverride) {
  Plain n("N1");
  n.from_dict({{"speed", 5}, {"gain", 2}});
  EXPECT_EQ(n._get("speed"), Value(5));
  EXPECT_TRUE(n._get("absent").is_null());
  EXPECT_EQ(n._get("absent", 7), Value(7));
  n.set_override("speed", 0);
  EXPECT_EQ(n._get("speed"), Value(0)) << "an override of 0 wins";
  n.set_override("speed", Value());
  EXPECT_EQ(n._get("speed"), Value(5));
  n.set_override("undeclared", "x");
  EXPECT_EQ(n.get_overrides().at("undeclared"), Value("x"));
  EXPECT_EQ(&n.get_overrides(), &n._overrides);
}

TEST(Node, FromDictReplacesDefaultsAndKeepsOrder) {
  Plain n("N1");
  n.d.set("a", 1);
  n.d.set("b", 2);
  n.from_dict({{"b", 3}, {"c", 4}});
  EXPECT_EQ(n.str(), "{'a': 1, 'b': 3, 'c': 4}");
  EXPECT_TRUE(n.get_info().empty());
}

TEST(Node, ClassesWithoutMaterialRaiseNamingTheNode) {
  Plain n("Horn7");
  NodeMap objs;
  try {
    n.add_contents(objs, {{"Water", 1}}, 0, 0.01);
    FAIL();
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "Horn7 cannot receive material");
  }
  try {
    n.get_amount();
    FAIL();
  } catch (const StructureError& e) {
    EXPECT_STREQ(e.what(), "Horn7 has no amount");
  }
}

TEST(Node, HelpersNameNodeAndKey) {
  Plain n("Silo1");
  n.from_dict({{"sig_open", "IORSH_DO_001"}, {"sig_bad", 5}, {"speed", "fast"}});
  SignalMemory mem;
  mem.set("IORSH_DO_001", 1);
  EXPECT_EQ(n.read(mem, "sig_open"), Value(1));
  EXPECT_TRUE(n.configured("sig_open"));
  EXPECT_FALSE(n.configured("sig_closed"));
  struct {
    std::function<void()> op;
    const char* message;
  } cases[] = {
      {[&] { n.read(mem, "sig_closed"); }, "Silo1: key 'sig_closed' is missing"},
      {[&] { n.read(mem, "sig_bad"); }, "Silo1: key 'sig_bad' must name a signal, got 5"},
      {[&] { n.number("speed"); }, "Silo1: key 'speed' must be a number, got 'fast'"},
      {[&] { n.number("absent"); }, "Silo1: key 'absent' must be a number, got nothing"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A node finds a key by where it sat last time; every change of a map's keys (an override
// set from the monitor, a description read, keys added or removed, the map replaced) must send
// it to look again, and what it reads must always be what a look-up by text reads.
TEST(Node, KeysReadByRouteFollowEveryChangeOfTheMaps) {
  Plain n("N1");
  n.from_dict({{"speed", 5}, {"sig_open", "IORSH_DO_001"}});
  EXPECT_EQ(n.number("speed"_key), 5);
  EXPECT_EQ(n.state("gain"_key), nullptr);
  EXPECT_FALSE(n.configured("sig_close"_key));
  // Keys added after a route was found absent.
  n.from_dict({{"gain", 2}, {"sig_close", "IORSH_DO_002"}});
  ASSERT_NE(n.state("gain"_key), nullptr);
  EXPECT_EQ(*n.state("gain"_key), Value(2));
  EXPECT_EQ(n.signal_name("sig_close"_key), "IORSH_DO_002");
  // An override appears, is cleared, and an undeclared one is removed again.
  n.set_override("speed", 9);
  EXPECT_EQ(n._get("speed"_key), Value(9));
  n.set_override("speed", Value());
  EXPECT_EQ(n._get("speed"_key), Value(5));
  n.set_override("gain", 3);
  EXPECT_EQ(n.number("gain"_key), 3);
  n.set_override("gain", Value());
  EXPECT_EQ(n.override_of("gain"_key), nullptr);
  EXPECT_EQ(n.number("gain"_key), 2);
  // Keys removed and the map replaced wholesale: later keys move to other places.
  n.d.erase("speed");
  EXPECT_EQ(n.state("speed"_key), nullptr);
  EXPECT_EQ(n.signal_name("sig_open"_key), "IORSH_DO_001");
  n.d = Map{{"sig_open", "IORSH_DO_003"}, {"speed", 1}};
  EXPECT_EQ(n.signal_name("sig_open"_key), "IORSH_DO_003");
  EXPECT_EQ(n.number("speed"_key), 1);
  EXPECT_EQ(n.state("gain"_key), nullptr);
  // Writing through a route, and to a key that is not there yet.
  n.set_state("speed"_key, 4);
  n.set_state("new"_key, "x");
  EXPECT_EQ(n.d.at("speed"), Value(4));
  EXPECT_EQ(n.state_at("new"_key), Value("x"));
  EXPECT_THROW(n.state_at("absent"_key), ValueError);
  // Many keys: the map keeps a table; every route still lands on its own key.
  for (int i = 0; i < 40; ++i) n.d.set("k" + std::to_string(i), i);
  EXPECT_EQ(n.number("speed"_key), 4);
  EXPECT_EQ(n.state_at("new"_key), Value("x"));
}

// Reads parse a fixed signal name once; they must follow d when it names another signal (its
// value changed in place, which leaves the map's layout alone), read added names by name and
// see forces like every other reader.
TEST(Node, SignalReadsFollowTheNameDHoldsNow) {
  Plain n("N1");
  SignalMemory mem;
  mem.set("IORSH_DO_001", 1);
  mem.set("MY_SIGNAL", 7);
  n.from_dict({{"sig_open", "IORSH_DO_001"}});
  EXPECT_TRUE(n.read_bool(mem, "sig_open"_key));
  n.state_at("sig_open"_key) = "IORSH_DO_002";
  EXPECT_FALSE(n.read_bool(mem, "sig_open"_key));
  EXPECT_EQ(n.read(mem, "sig_open"_key), Value(0));
  n.state_at("sig_open"_key) = "MY_SIGNAL";
  EXPECT_EQ(n.read(mem, "sig_open"_key), Value(7));
  EXPECT_TRUE(n.read_bool(mem, "sig_open"_key));
  n.state_at("sig_open"_key) = "IORSH_DO_001";
  mem.force("IORSH_DO_001", 0);
  EXPECT_FALSE(n.read_bool(mem, "sig_open"_key));
  n.state_at("sig_open"_key) = "NOT_THERE";
  EXPECT_THROW(n.read_bool(mem, "sig_open"_key), UnknownSignal);
  n.state_at("sig_open"_key) = 5;
  EXPECT_THROW(n.read(mem, "sig_open"_key), StructureError);
}

// A node remembers the nodes it found by name; a node put in another's place, a registry moved
// or emptied, or a link that now names another node must each be found afresh.
TEST(Node, LinkedNodesFollowTheRegistry) {
  NodeMap objs;
  objs.put(std::make_unique<Plain>("From"));
  objs.put(std::make_unique<Plain>("A"));
  objs.put(std::make_unique<Plain>("B"));
  const Node& from = *objs.find("From");
  EXPECT_EQ(from.linked(objs, "A"), objs.find("A"));
  EXPECT_EQ(from.linked(objs, "B"), objs.find("B"));
  EXPECT_EQ(from.linked(objs, "C"), nullptr);
  objs.put(std::make_unique<Plain>("A"));  // replaced in its place: the old one is gone
  EXPECT_EQ(from.linked(objs, "A"), objs.find("A"));
  objs.put(std::make_unique<Plain>("C"));
  EXPECT_EQ(from.linked(objs, "C"), objs.find("C"));

  NodeMap moved = std::move(objs);
  EXPECT_EQ(from.linked(moved, "B"), moved.find("B")) << "the nodes moved with the registry";
  EXPECT_EQ(from.linked(objs, "B"), nullptr) << "the emptied registry holds no node";
  for (int i = 0; i < 40; ++i) from.linked(moved, "Gone" + std::to_string(i));
  EXPECT_EQ(from.linked(moved, "C"), moved.find("C"));
}

// What a class answers for one info key is what its whole info map shows under that key.
TEST(Node, InfoValueAgreesWithTheInfoMap) {
  const std::set<std::pair<std::string, std::string>> answered = {
      {"Bin", "amount"},       {"Bin", "contents"},       {"SBMBin", "amount"},
      {"SBMBin", "contents"},  {"Funnel", "amount"},      {"Funnel", "contents"},
      {"Reservoir", "amount"}, {"Reservoir", "contents"}, {"Cart", "amount"},
      {"Conveyer", "amount"},  {"Screw", "amount"},       {"Conveyer3", "amount"},
      {"Scale", "amount"},     {"Lift", "amount"},        {"LiftedMixer", "amount"},
      {"Mixer", "amount"},     {"Silo", "material"}};
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [type, make] : class_table()) {
    std::unique_ptr<Node> node = make("Cement" + type);  // silos take their material from it
    if (node->d.contains("_contents")) node->d.set("_contents", Map{{"Cement", 2.5}});
    const Map info = node->get_info();
    for (const auto& [key, shown] : info) {
      if (key == "d") continue;
      Value v;
      if (!node->info_value(key, v)) continue;
      seen.insert({type, key});
      EXPECT_EQ(v, shown) << type << "." << key;
    }
    Value v;
    EXPECT_FALSE(node->info_value("no_such_key", v)) << type;
  }
  EXPECT_EQ(seen, answered);
}

// Each class numbers only the keys its own nodes reach: a node keeps routes for those, not
// for every key of the program.
class Slotted : public Node {
 public:
  using Node::Node;
  std::string_view type_name() const override { return "Slotted"; }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
};

TEST(Node, RoutesTakeSlotsOfTheirOwnClass) {
  Slotted a("A");
  Slotted b("B");
  Plain c("C");
  a.from_dict({{"slot_x", 1}, {"slot_y", 2}});
  b.from_dict({{"slot_y", 3}, {"slot_x", 4}});
  c.from_dict({{"slot_z", 5}});
  EXPECT_EQ(a.number("slot_x"_key), 1);
  EXPECT_EQ(b.number("slot_y"_key), 3);
  EXPECT_EQ(c.number("slot_z"_key), 5);
  EXPECT_EQ(a.number("slot_y"_key), 2);
  EXPECT_EQ(b.number("slot_x"_key), 4);
  EXPECT_EQ(b.state("slot_z"_key), nullptr);
  const KeySlots& slotted = KeySlots::of(typeid(Slotted));
  EXPECT_NE(&slotted, &KeySlots::of(typeid(Plain)));
  EXPECT_EQ(slotted.size(), 3U);  // slot_x, slot_y, slot_z
  EXPECT_EQ(KeySlots::of(typeid(Slotted)).size(), 3U);
}

// Nodes of one class in two plants on two threads give and read the class's slots at once:
// each key keeps one slot, and every node finds its own values.
TEST(NodeConcurrency, NodesOfOneClassOnTwoThreadsShareTheirClassSlots) {
  class Threaded : public Node {
   public:
    using Node::Node;
    std::string_view type_name() const override { return "Threaded"; }
    SignalList tick(NodeMap&, double, double, SignalMemory&) override { return {}; }
  };
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) out.push_back("threaded_" + std::to_string(i));
    return out;
  }();
  static const std::vector<std::unique_ptr<Key>> keys = [] {
    std::vector<std::unique_ptr<Key>> out;
    for (const std::string& n : names) out.push_back(std::make_unique<Key>(n));
    return out;
  }();
  auto run = [](int offset, int& wrong) {
    Threaded node("T" + std::to_string(offset));
    for (size_t i = 0; i < names.size(); ++i) node.d.set(names[i], static_cast<int>(i) + offset);
    for (int round = 0; round < 3; ++round)
      for (size_t j = 0; j < keys.size(); ++j) {
        const size_t i = offset ? keys.size() - 1 - j : j;  // the threads meet keys in turn
        if (node.number(*keys[i]) != static_cast<double>(i) + offset) ++wrong;
      }
  };
  int wrong_a = 0;
  int wrong_b = 0;
  std::thread a(run, 0, std::ref(wrong_a));
  std::thread b(run, 1000, std::ref(wrong_b));
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
  EXPECT_EQ(KeySlots::of(typeid(Threaded)).size(), 300U);
}

// The recorder and the scenario engine read the info map in place: what they see must be
// what get_info() shows, for every class, after its state moved on too.
TEST(Node, InfoReadInPlaceAgreesWithTheInfoMap) {
  for (const auto& [type, make] : class_table()) {
    std::unique_ptr<Node> node = make("Cement" + type);
    if (node->d.contains("_contents")) node->d.set("_contents", Map{{"Cement", 2.5}});
    for (int round = 0; round < 2; ++round) {
      Map seen;
      node->visit_info([&](const Map& d) { seen.set("d", Value(d)); },
                       [&](std::string_view key, const Value& v) { seen.set(key, v); });
      const Map info = node->get_info();
      EXPECT_EQ(Value(seen), Value(info)) << type;
      std::vector<std::string> order;
      for (const auto& [key, v] : info) order.push_back(key);
      std::vector<std::string> seen_order;
      for (const auto& [key, v] : seen) seen_order.push_back(key);
      EXPECT_EQ(seen_order, order) << type;
      for (const auto& [key, shown] : info) {
        Value v;
        if (node->info_in_place(key, v)) {
          EXPECT_EQ(v, shown) << type << "." << key;
        }
      }
      Value absent = 1;
      if (node->info_in_place("no_such_key", absent)) {
        EXPECT_TRUE(absent.is_null()) << type;
      }
      node->d.set("added_later", 7);  // the state moves on between readings
    }
  }
}

// A class whose info map changes its keys is read by building it every time.
TEST(Node, InfoOfAShapeOfItsOwnIsBuiltEveryTime) {
  class Counting : public Plain {
   public:
    using Plain::Plain;
    Map get_info() const override {
      Map m;
      for (int i = 0; i < shown; ++i) m.set("k" + std::to_string(i), i);
      return m;
    }
    int shown = 0;
  };
  Counting n("C");
  n.d.set("x", 1);
  for (int shown : {0, 2, 1}) {
    n.shown = shown;
    std::vector<std::string> keys;
    n.visit_info([&](const Map&) { keys.push_back("d"); },
                 [&](std::string_view key, const Value&) { keys.emplace_back(key); });
    EXPECT_EQ(keys.size(), static_cast<size_t>(shown));
    Value v;
    EXPECT_FALSE(n.info_in_place("k0", v));
  }
}

}  // namespace
}  // namespace zeb
