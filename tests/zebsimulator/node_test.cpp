#include "zebsimulator/node.h"

#include <gtest/gtest.h>

#include "zeblib/errors.h"
#include "zebsimulator/node_map.h"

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

}  // namespace
}  // namespace zeb
