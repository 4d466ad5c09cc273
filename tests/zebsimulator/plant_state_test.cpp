// The plant state file: a plant saved and restored into a fresh one continues as the original,
// and a file that does not fit the plant is refused naming the first mismatch.
#include "zebsimulator/plant/plant_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <array>
#include <fstream>

#include "test_support.h"
#include "zeblib/config/structure.h"
#include "zeblib/record/record_state.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/equipment/conveyer.h"

namespace zeb {
namespace {

using testing::Plant;

// Builds plants, captures their state as a document, applies it to newly built plants and compares
// the results as text. The round-trip tests then run both plants on with the same commands and
// compare again, which brings out state the document failed to carry. The change tests advance a
// first state sample by sample and hold it against a full capture each time. The refusal tests
// start from a good document or a short text, damage it in one place, and check the message; where
// a plant is the target, they also check that it kept its state.
const std::string kDemoPlant = ZEB_TEST_DATA_DIR "/../../examples/demo/structure.hjson";

// The demo plant without its randomized probes, so that two runs given the same commands stay
// equal to the last digit.
Structure steady_demo_plant() {
  Structure s = structure_from_structure_hjson_pre(kDemoPlant);
  // The key is set in the structure before a plant is built from it, so a plant made from the
  // result has steady probes from its first pass.
  for (const char* probe : {"AggregateMoisture1", "Thermometer1"})
    s.at(probe).as_map().set("_randomize", 0);
  return s;
}

// Every class the demo plant lacks, each wired so that material can reach it or leave it.
Structure other_classes_plant() {
  // Three separate parts. The long chain runs AggregateSilo9, Belt, Cart1, Funnel1, Tank1, Lift1,
  // Mixer2, Store, each naming the next as its sink; the short one runs CementFlow1, Sbm, Out. Air
  // has no sink and is tied to the plant by signals alone.
  return Structure{
      {"AggregateSilo9",
       Map{{"_type", "Silo"}, {"sig_open", "IORSH_DO_001"}, {"sink", "Belt"}, {"speed", 20}}},
      {"Belt", Map{{"_type", "Screw"},
                   {"sig_start", "IORSH_DO_002"},
                   {"length_sec", 3},
                   {"sink", "Cart1"}}},
      {"Cart1", Map{{"_type", "Cart"},
                    {"sigs_position", List{"IORSH_DI_010", "IORSH_DI_011"}},
                    {"sigs_go_to_position", List{"IORSH_DO_010", "IORSH_DO_011"}},
                    {"sig_open", "IORSH_DO_012"},
                    {"sink", "Funnel1"}}},
      {"Funnel1", Map{{"_type", "Funnel"}, {"sig_open", "IORSH_DO_013"}, {"sink", "Tank1"}}},
      {"Tank1", Map{{"_type", "Reservoir"}, {"sig_open", "IORSH_DO_014"}, {"sink", "Lift1"}}},
      {"Lift1", Map{{"_type", "Lift"},
                    {"sig_go_up", "IORSH_DO_015"},
                    {"sig_go_down", "IORSH_DO_017"},
                    {"sig_go_wait", "IORSH_DO_018"},
                    {"sig_unbrake", "IORSH_DO_019"},
                    {"sig_is_down", "IORSH_DI_020"},
                    {"sig_is_waiting", "IORSH_DI_021"},
                    {"sig_is_in_empty_semi", "IORSH_DI_022"},
                    {"sig_is_up", "IORSH_DI_023"},
                    {"sink", "Mixer2"}}},
      {"Mixer2", Map{{"_type", "LiftedMixer"},
                     {"volume", 2},
                     {"sig_start", "IORSH_DO_016"},
                     {"sig_go_up", "IORSH_DO_040"},
                     {"sig_go_down", "IORSH_DO_041"},
                     {"sig_is_down", "IORSH_DI_040"},
                     {"sig_is_up", "IORSH_DI_041"},
                     {"sig_open", "IORSH_DO_042"},
                     {"sig_level", "IORSH_AI_12"},
                     {"sink", "Store"}}},
      {"Store", Map{{"_type", "Conveyer3"}}},
      {"CementFlow1", Map{{"_type", "FlowSilo"},
                          {"sig_open", "IORSH_DO_020"},
                          {"sig_is_open", "IORSH_DI_030"},
                          {"sig_is_closed", "IORSH_DI_031"},
                          {"sink", "Sbm"}}},
      {"Sbm", Map{{"_type", "SBMBin"}, {"sig_rotary_enable", "IORSH_DO_021"}, {"sink", "Out"}}},
      {"Air", Map{{"_type", "Compressor"},
                  {"sig_start", "IORSH_DO_030"},
                  {"sig_stop", "IORSH_DO_031"},
                  {"sig_is_powered", "IORSH_DI_050"},
                  {"sig_is_pressurizing", "IORSH_DI_051"},
                  {"sig_is_temperature_ok", "IORSH_DI_052"},
                  {"sig_is_pressure_ok", "IORSH_DI_053"},
                  {"sig_is_malfunction", "IORSH_DI_054"}}},
      {"Out", Map{{"_type", "Final"}}},
  };
}

// The clock is part of the text, so two plants compare equal only when their clocks agree as well
// as their nodes, signals and forces.
std::string saved(const Plant& p) {
  return plant_state_text(capture_plant_state(p.objs, p.mem, p.t));
}

// The state of `p` applied over a fresh plant of `structure` at the same clock.
std::unique_ptr<Plant> restored(const Structure& structure, const Plant& p) {
  auto fresh = std::make_unique<Plant>(structure);
  // apply_plant_state is not handed the plant's clock to change, so the copy's clock is set here.
  // Without this the texts would differ and the copy's passes would go on from another time.
  fresh->t = p.t;
  // The clock given last equals the saved one, so times kept inside the nodes move by 0.
  // ClockTimesMoveWithTheClock covers a shift other than 0.
  apply_plant_state(fresh->objs, fresh->mem, nullptr, capture_plant_state(p.objs, p.mem, p.t),
                    "saved.json", p.t);
  return fresh;
}

TEST(PlantState, DemoPlantMidDosingRoundTripsAndContinuesAsTheOriginal) {
  const Structure structure = steady_demo_plant();
  Plant original(structure);
  // Aggregate and cement weighed, water running, the belt and the mixer going.
  for (const char* out :
       {"IORSH_DO_000", "IORSH_DO_004", "IORSH_DO_006", "IORSH_DO_008", "IORSH_DO_010"})
    original.set(out, 1);
  // The weighing gets 4 s before the bin is opened, since the check on the belt below needs
  // aggregate that has already been weighed and poured.
  original.run_for(4.0);
  original.set("IORSH_DO_002", 1);  // the aggregate bin pours onto the belt
  original.run_for(3.0);
  // An override and a force make those parts of the document non-empty; otherwise the comparison
  // would hold even if neither were carried over.
  original.node("CementSilo1").set_override("speed", 12.5);
  original.mem.force("IORSH_DI_102", 0);
  // Guards the premise of the test: over an empty belt the round trip would pass without having
  // carried a queue. Being an ASSERT, it stops the test here.
  ASSERT_GT(dynamic_cast<Conveyer*>(&original.node("Conveyer1"))->queued(), 0u)
      << "material is riding on the belt when the state is taken";

  auto copy = restored(structure, original);
  EXPECT_EQ(saved(*copy), saved(original));
  EXPECT_EQ(copy->mem.forces(), original.mem.forces());

  // The same commands from here on: the two plants stay equal, pass by pass.
  for (Plant* p : {&original, copy.get()}) {
    // Each plant runs the whole schedule by itself, 2 s with IORSH_DO_000 on and 3 s with it off,
    // and the texts are compared once afterwards.
    p->run_for(2.0);
    p->set("IORSH_DO_000", 0);
    p->run_for(3.0);
  }
  EXPECT_EQ(saved(*copy), saved(original));
}

// A recording keeps the state at its start and its changes after: brought forward by them,
// the first state is the later one (the belt's loads moving on as a queue included).
TEST(PlantState, ChangesBringAStateForward) {
  Plant p(steady_demo_plant());
  for (const char* out : {"IORSH_DO_000", "IORSH_DO_002", "IORSH_DO_008", "IORSH_DO_010"})
    p.set(out, 1);
  p.run_for(3.0);
  // Two states are carried through the loop. This one is advanced by comparing whole captures and
  // has no counters given; `followed` is advanced by the tracker and has them.
  Value state = capture_plant_state(p.objs, p.mem, p.t);
  // The recorder's way: what changed, followed look by look without whole states.
  PlantStateTracker tracker;
  Value followed = tracker.start(p.objs, p.mem, p.t, std::array<int64_t, 8>{});
  std::array<int64_t, 8> counters{};
  // Every edit below comes after the sample's run and before its capture, so it belongs to that
  // sample's changes. Settings are paired with removals (override at 10 and 20, force at 12 and
  // 25, added key at 27 and 28), because a removal must travel as a change too.
  for (int sample = 0; sample < 30; ++sample) {
    p.run_for(0.1);
    if (sample == 10) p.node("Conveyer1").set_override("_capacity", 5.0);
    // A null value clears the override.
    if (sample == 20) p.node("Conveyer1").set_override("_capacity", Value());
    if (sample == 12) p.mem.force("IORSH_DI_102", 1);
    if (sample == 16) p.set("IORSH_DO_002", 0);  // a signal back at 0 leaves the state
    if (sample == 18) p.mem.set("IORSH_AO_03", 250);
    if (sample == 25) p.mem.unforce("IORSH_DI_102");
    // Written straight into the node's map, so the changes must carry a key that was not there
    // when the first state was taken.
    if (sample == 27) p.node("Mixer1").d.set("a_key_added", 1);
    if (sample == 28) p.node("Mixer1").d.erase("a_key_added");
    // Integer division: 0 for samples 0 to 3, 1 for 4 to 7, and 7 for samples 28 and 29. The
    // counters thus change on some samples and stand still on others.
    counters[3] = sample / 4;
    const Value now = capture_plant_state(p.objs, p.mem, p.t);
    // `state` already stands at the previous sample, so these changes span a single step of 0.1 s.
    const Map changes = plant_state_changes(state, now);
    // Asks for the form of the change, not only its effect: a belt whose queue was written out
    // whole each time would still pass the text comparison below.
    if (sample == 5) {
      EXPECT_TRUE(changes.at("nodes").as_map().at("Conveyer1").as_map().contains("held_moved"));
    }
    apply_plant_state_changes(state, changes);
    state.as_map().set("clock", p.t);
    // An ASSERT because each sample builds on the one before; after one mismatch the later
    // comparisons would say nothing new.
    ASSERT_EQ(plant_state_text(state), plant_state_text(now)) << "sample " << sample;

    // The tracker remembers what it last saw, and each call gives the changes since the call
    // before. Every result must therefore be applied, in order, or `followed` falls behind for
    // good.
    apply_plant_state_changes(followed, tracker.changes(p.objs, p.mem, counters));
    // tracker.changes is given no clock, so the time has to be set by hand before the texts can
    // agree.
    followed.as_map().set("clock", p.t);
    // A capture of its own, since `now` was taken without the counters that `followed` carries.
    const Value with_counters = capture_plant_state(p.objs, p.mem, p.t, counters);
    ASSERT_EQ(plant_state_text(followed), plant_state_text(with_counters)) << "sample " << sample;
  }
  EXPECT_TRUE(plant_state_changes(state, state).empty());
  // The last sample's call already took in this plant and these counters, so a second look finds
  // nothing.
  EXPECT_TRUE(tracker.changes(p.objs, p.mem, counters).empty());
}

TEST(PlantState, EveryOtherClassRoundTrips) {
  const Structure structure = other_classes_plant();
  Plant original(structure);
  // Starts the silo, the screw, the lifted mixer, the flow silo and the compressor. The commands
  // of Cart1, Funnel1, Tank1 and Lift1 stay off, so those are saved without having been commanded.
  for (const char* out :
       {"IORSH_DO_001", "IORSH_DO_002", "IORSH_DO_016", "IORSH_DO_020", "IORSH_DO_030"})
    original.set(out, 1);
  original.run_for(6.0);
  auto copy = restored(structure, original);
  // Compared before and after the further 3 s: the first check shows that the state came across,
  // the second that nothing needed to go on was left out.
  EXPECT_EQ(saved(*copy), saved(original));
  for (Plant* p : {&original, copy.get()}) p->run_for(3.0);
  EXPECT_EQ(saved(*copy), saved(original));
}

TEST(PlantState, FileWrittenAndReadBackIsTheSameDocument) {
  Plant original(steady_demo_plant());
  original.set("IORSH_DO_000", 1);
  original.run_for(1.0);
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("plant-state-" + std::to_string(::getpid()));
  // The stream is a temporary that closes at the end of this statement, so the text is completely
  // in the file before it is read back.
  std::ofstream(file) << saved(original);
  EXPECT_EQ(plant_state_text(read_plant_state(file.string())), saved(original));
  std::filesystem::remove(file);
}

// A mixer that was starting when the state was taken stays starting for the time it had left,
// whatever the clock of the plant it is restored into reads.
TEST(PlantState, ClockTimesMoveWithTheClock) {
  Plant original(steady_demo_plant());
  original.set("IORSH_DO_010", 1);
  original.run_for(0.5);
  const Value start = original.node("Mixer1").d.at("start_time");
  // The mixer must be in the middle of starting, with a number in start_time; otherwise there is
  // no time to move and the test would prove nothing.
  ASSERT_TRUE(start.is_number());
  Plant later(steady_demo_plant());
  // The target clock is the last argument, 1000 s past the saved one, and `later` runs no pass. A
  // start_time of 100.0 saved at clock 100.5 would become 1100.0 at clock 1100.5, still 0.5 s from
  // the clock.
  apply_plant_state(later.objs, later.mem, nullptr,
                    capture_plant_state(original.objs, original.mem, original.t), "saved.json",
                    original.t + 1000);
  EXPECT_DOUBLE_EQ(later.node("Mixer1").d.at("start_time").as_real(), start.as_real() + 1000);
}

// Each damaged or foreign document, changed from a good one, and what its refusal names.
struct Mismatch {
  // Shown with any failure of the case, through SCOPED_TRACE.
  const char* what;
  // A plain function pointer, so the lambdas in the table capture nothing and can alter only the
  // document they are given.
  void (*change)(Map& doc);
  // Looked for inside the refusal, not compared whole, so a case may give just the telling part
  // and leave out the file name or a closing list.
  const char* message;
};

// Gives the map inside the document and not a copy, so a set on it damages the document itself.
Map& nodes_of(Map& doc) { return doc.at("nodes").as_map(); }

TEST(PlantState, RefusesFilesThatDoNotFitNamingTheFirstMismatch) {
  // Nodes appear in two places: "plant" maps each name to its class and tells which plant was
  // saved, while "nodes" holds each node's state. The first three cases alter the former, the node
  // cases after them the latter. One damage per case keeps it certain which mismatch comes first.
  const Mismatch cases[] = {
      {"another plant: a node this plant lacks",
       [](Map& doc) { doc.at("plant").as_map().at("nodes").as_map().set("Silo9", "Silo"); },
       "it was saved from another plant: node 'Silo9' (Silo) is not in this plant"},
      {"another plant: a node of another class",
       [](Map& doc) { doc.at("plant").as_map().at("nodes").as_map().set("Mixer1", "Lift"); },
       "node 'Mixer1' is a Lift there and a Mixer here"},
      {"another plant: a node of this plant missing",
       [](Map& doc) { doc.at("plant").as_map().at("nodes").as_map().erase("Chute1"); },
       "this plant's node 'Chute1' is not in it"},
      {"unknown node", [](Map& doc) { nodes_of(doc).set("Ghost", Map{}); },
       "node 'Ghost' is not in this plant"},
      {"unknown key",
       [](Map& doc) { nodes_of(doc).at("CementSilo1").as_map().at("d").as_map().set("spede", 3); },
       "node 'CementSilo1' has no key 'spede' in this plant"},
      {"unknown override",
       [](Map& doc) {
         nodes_of(doc).at("CementSilo1").as_map().at("overrides").as_map().set("spede", 3);
       },
       "node 'CementSilo1' has no override 'spede' in this plant"},
      {"unknown signal", [](Map& doc) { doc.at("signals").as_map().set("IORSH_XX_001", 1); },
       "signal 'IORSH_XX_001' is not one of the I/O unit's signals"},
      {"held material on a class that keeps none",
       [](Map& doc) { nodes_of(doc).at("CementSilo1").as_map().set("held", List{}); },
       "node 'CementSilo1': a Silo holds nothing outside its keys"},
      {"another format", [](Map& doc) { doc.set("format", "something-else"); },
       "not a plant state document"},
      {"a later version", [](Map& doc) { doc.set("version", 2); },
       "version 2 is not one this program reads"},
      {"counters of the wrong shape",
       [](Map& doc) {
         // Two numbers where the plant keeps eight.
         doc.set("counters", List{1, 2});
       },
       "\"counters\" must be 8 whole numbers"},
      // Values are checked as a scenario's are: what the plant could never hold is refused
      // before the run, not found by the first pass that computes with it.
      {"a digital force of 5",
       [](Map& doc) { doc.set("forces", List{Value(List{"IORSH_DI_021", 5})}); },
       "forced signal 'IORSH_DI_021' must be 0, 1, true or false, got 5"},
      {"a digital signal of 7", [](Map& doc) { doc.at("signals").as_map().set("IORSH_DI_021", 7); },
       "signal 'IORSH_DI_021' must be 0, 1, true or false, got 7"},
      {"an analog force given as text",
       [](Map& doc) { doc.set("forces", List{Value(List{"IORSH_AI_01", "100"})}); },
       "forced signal 'IORSH_AI_01' must be a number, got '100'"},
      {"an unknown material held",
       [](Map& doc) { nodes_of(doc).at("CementBin1").as_map().set("held", Map{{"Cemnet", 5}}); },
       "node 'CementBin1': held \"Cemnet\" is no material (Aggregate, Admixture, Cement, Water, "
       "Concrete)"},
      {"an unknown material in a node's contents",
       [](Map& doc) {
         // Mixer1 keeps its material under a key of `d`, while CementBin1 above has it under
         // "held"; material names are checked on both paths.
         nodes_of(doc).at("Mixer1").as_map().at("d").as_map().set("_contents", Map{{"Cemnet", 5}});
       },
       "node 'Mixer1': \"_contents\" \"Cemnet\" is no material"},
      {"a negative amount held",
       [](Map& doc) { nodes_of(doc).at("CementBin1").as_map().set("held", Map{{"Cement", -5}}); },
       "node 'CementBin1': held \"Cement\" must be an amount of 0 or more, got -5"},
      {"a number key given as text",
       [](Map& doc) {
         nodes_of(doc).at("CementSilo1").as_map().at("d").as_map().set("speed", "fast");
       },
       "node 'CementSilo1': \"speed\" must be a number, got 'fast'"},
      {"a number override given as text",
       [](Map& doc) {
         // The same wrong value as in the case before, given as an override: the message has to
         // say so, or a reader would look under the wrong part of the file.
         nodes_of(doc).at("CementSilo1").as_map().at("overrides").as_map().set("speed", "fast");
       },
       "node 'CementSilo1': override \"speed\" must be a number, got 'fast'"},
  };
  Plant source(steady_demo_plant());
  source.run_for(0.1);
  const Value good = capture_plant_state(source.objs, source.mem, source.t);
  for (const Mismatch& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the good document serves all of them.
    Value doc = good;
    c.change(doc.as_map());
    Plant target(steady_demo_plant());
    const std::string before = saved(target);
    try {
      apply_plant_state(target.objs, target.mem, nullptr, doc, "state.json", target.t);
      // Reached only if the damaged document was accepted. It records the failure and lets the
      // remaining cases run.
      ADD_FAILURE() << "applied";
    } catch (const PlantStateError& e) {
      EXPECT_NE(std::string(e.what()).find("plant state state.json: "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // A refusal must leave the plant as it was, so the document has to be checked in full before
    // anything is written; a half-applied one would show here.
    EXPECT_EQ(saved(target), before) << "nothing changed";
  }
}

TEST(PlantState, RefusesDamagedAndMissingFiles) {
  EXPECT_THROW(
      {
        try {
          // The text breaks off inside "nodes", as a file cut short would.
          parse_plant_state("{\"format\": \"zebsim-plant-state\", \"nodes\": {", "cut.json");
        } catch (const PlantStateError& e) {
          EXPECT_NE(std::string(e.what()).find("plant state cut.json: damaged, not JSON"),
                    std::string::npos)
              << e.what();
          // Thrown on so that EXPECT_THROW sees it; the inner catch is there just to read the
          // message.
          throw;
        }
      },
      PlantStateError);
  // Sound JSON, but a list where the document must be an object.
  EXPECT_THROW(parse_plant_state("[1, 2]", "list.json"), PlantStateError);
  // A key given twice, which a JSON reader would quietly take the last of.
  const struct {
    const char* text;
    const char* message;
  } twice[] = {
      {R"({"format": "zebsim-plant-state", "nodes": {"Bin1": {}, "Bin1": {}}})",
       "plant state twice.json: \"nodes\" gives 'Bin1' twice"},
      {R"({"format": "zebsim-plant-state", "nodes": {"Bin1": {"d": {"speed": 1, "speed": 2}}}})",
       "plant state twice.json: \"nodes\" / \"Bin1\" / \"d\" gives 'speed' twice"},
      {R"({"format": "zebsim-plant-state", "format": "zebsim-plant-state"})",
       "plant state twice.json: the document gives 'format' twice"},
  };
  for (const auto& c : twice) {
    try {
      parse_plant_state(c.text, "twice.json");
      ADD_FAILURE() << c.text << " was read";
    } catch (const PlantStateError& e) {
      // Compared whole, because the path to the repeated key is the point: "nodes" / "Bin1" / "d"
      // for a nested one, "the document" at the top level.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A missing file raises the same error type as a damaged one, so one catch serves both.
  EXPECT_THROW(read_plant_state("/nonexistent/state.json"), PlantStateError);
}

}  // namespace
}  // namespace zeb
