/*
 * Checks how make_objs turns a structure of described nodes into the NodeMap a simulation runs on.
 * A Structure and the class table go in; the tests read back the node order, the '_sources' lists
 * wired from the 'sink' and 'scale' keys, and the added "simulator" node. Bad descriptions must
 * throw StructureError with the exact text, so a change of wording breaks these tests too.
 */
#include "zebsimulator/core/registry.h"

#include <gtest/gtest.h>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/simulator_node.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {
namespace {

std::vector<std::string> keys(const NodeMap& objs) {
  std::vector<std::string> k;
  // Iteration order is what the order tests compare, so the names are collected unsorted.
  for (const auto& n : objs) k.push_back(n->name);
  return k;
}

TEST(Registry, EmptyStructureHoldsOnlyThePseudoNode) {
  NodeMap objs = make_objs({}, class_table());
  EXPECT_EQ(keys(objs), (std::vector<std::string>{"simulator"}));
  EXPECT_EQ(objs.at("simulator").type_name(), "Simulator");
  EXPECT_TRUE(objs.at("simulator")._overrides.contains("do_not_send"));
}

TEST(Registry, KeepsDocumentOrderWhateverTheTypes) {
  Structure s{{"Z", Map{{"_type", "Final"}}},
              {"A", Map{{"_type", "Horn"}, {"sig_out", "IORSH_DO_001"}}},
              {"M", Map{{"_type", "Other"}}}};
  EXPECT_EQ(keys(make_objs(s, class_table())), (std::vector<std::string>{"Z", "A", "M", "simulator"}));
}

TEST(Registry, SourcesListSinksThenScalesDuplicatesKeptGivenListsAppendedTo) {
  Structure s{
      {"T", Map{{"_type", "Final"}, {"_sources", List{"given"}}}},
      {"A", Map{{"_type", "Final"}, {"scale", "T"}}},
      {"B", Map{{"_type", "Final"}, {"sink", "T"}, {"scale", "T"}}},
      {"C", Map{{"_type", "Final"}, {"sink", "T"}}},
      {"D", Map{{"_type", "Final"}, {"sink", ""}, {"scale", Value()}}},
      {"E", Map{{"_type", "Final"}, {"sink", 0}}},
  };
  // T keeps its own 'given', then gains the sinks B and C in document order, then the scales A and
  // B; B names T under both keys and so appears twice. The empty string, null and 0 in D and E
  // count as no reference and raise no error.
  NodeMap objs = make_objs(s, class_table());
  EXPECT_EQ(objs.at("T").d.at("_sources"), Value(List{"given", "B", "C", "A", "B"}));
  for (const char* k : {"A", "B", "C", "D", "E"}) EXPECT_FALSE(objs.at(k).d.contains("_sources"));
}

TEST(Registry, ADocumentNodeNamedSimulatorIsReplacedInPlace) {
  Structure s{{"simulator", Map{{"_type", "Final"}}}, {"F", Map{{"_type", "Final"}}}};
  NodeMap objs = make_objs(s, class_table());
  // The key keeps its place ahead of F while its Final node gives way to the Simulator one;
  // removing and appending it would put F first.
  EXPECT_EQ(keys(objs), (std::vector<std::string>{"simulator", "F"}));
  EXPECT_EQ(objs.at("simulator").type_name(), "Simulator");
}

TEST(Registry, BadStructuresAreRejectedNamingNodeAndKey) {
  struct {
    const char* name;
    Structure s;
    const char* message;
  } cases[] = {
      {"no type", {{"Bin1", Map{{"sink", "X"}}}}, "Bin1: key '_type' is missing"},
      {"unknown type", {{"Bin1", Map{{"_type", "Bucket"}}}}, "Bin1: unknown _type 'Bucket'"},
      {"type is case-sensitive", {{"F", Map{{"_type", "final"}}}}, "F: unknown _type 'final'"},
      {"type not text", {{"F", Map{{"_type", 3}}}}, "F: '_type' must be a class name, got 3"},
      {"description not a map", {{"F", List{}}}, "F: description must be a map, got []"},
      {"sink names nothing",
       {{"AggregateBin1", Map{{"_type", "Final"}, {"sink", "Conveyer9"}}}},
       "AggregateBin1: sink 'Conveyer9' is not a node of the structure"},
      {"scale names nothing",
       {{"B", Map{{"_type", "Final"}, {"scale", "Scale1"}}}},
       "B: scale 'Scale1' is not a node of the structure"},
      {"pseudo-node cannot be created",
       {{"S", Map{{"_type", "Simulator"}}}},
       "S: unknown _type 'Simulator'"},
  };
  for (const auto& c : cases) {
    try {
      // Only StructureError is caught below, so another exception type leaves the loop and fails
      // the test without trying the remaining cases.
      make_objs(c.s, class_table());
      ADD_FAILURE() << c.name;
    } catch (const StructureError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace zeb
