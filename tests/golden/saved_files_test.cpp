// Files that earlier builds wrote keep loading, so that recordings, saved plants and scenarios
// users keep are never stranded: in tests/data/golden/fixtures/, a recording that
// `simulator --record` made while the demo controller ran the demo plant, a plant state saved
// from that run's monitor (GET /simulator/state) mid-batch, the plant they came from, and a
// scenario file. They are never rewritten: a build that cannot read them is at fault.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "golden_file.h"
#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/record/record_format.h"
#include "zeblib/record/record_tools.h"
#include "zeblib/record/record_writer.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/scenario/loader.h"

namespace zeb::saved_files {
namespace {

const std::string kFixtures = ZEB_TEST_DATA_DIR "/golden/fixtures/";
const std::string kRecording = kFixtures + "demo_run.jsonl.xz";
const std::string kState = kFixtures + "demo_mid_batch.state.json";
const std::string kPlant = kFixtures + "demo_structure.hjson";
const std::string kScenario = kFixtures + "normal_batch.hjson";

TEST(SavedFiles, RecordingReadsToItsEndAndMatchesItself) {
  RecordingReader reader(kRecording);
  std::string first, last;
  while (std::optional<Value> r = reader.next()) {
    last = std::string(record::kind_of(r->as_map()));
    if (first.empty()) first = last;
  }
  EXPECT_EQ(reader.stop_reason(), "");
  EXPECT_EQ(reader.damaged(), 0);
  EXPECT_EQ(first, "start");
  EXPECT_EQ(last, "end");

  int64_t streamed = 0;
  for (const Value& r : read_records(kRecording)) streamed += r.is_map();
  EXPECT_EQ(streamed, reader.records());

  std::ostringstream out, err;
  EXPECT_EQ(record_diff(kRecording, kRecording, DiffOptions{}, out, err), 0)
      << out.str() << err.str();
  EXPECT_EQ(out.str().rfind("recordings match", 0), 0u) << out.str();
}

TEST(SavedFiles, PlantStateAppliesToItsPlantAndSavesAgainUnchanged) {
  NodeMap objs = make_objs(structure_from_structure_hjson_pre(kPlant), class_table());
  SignalMemory mem;
  const std::string text = golden::read_file_bytes(kState);
  const Value state = parse_plant_state(text, kState);
  const double clock = state.as_map().at("clock").as_real();
  std::array<int64_t, 8> counters{};
  const List& saved = state.as_map().at("counters").as_list();
  ASSERT_EQ(saved.size(), counters.size());
  for (size_t i = 0; i < counters.size(); ++i) counters[i] = saved[i].as_int();

  ASSERT_NO_THROW(apply_plant_state(objs, mem, nullptr, state, kState, clock));
  EXPECT_EQ(plant_state_text(capture_plant_state(objs, mem, clock, counters)), text);
  // The plant goes on from there.
  for (int i = 1; i <= 100; ++i) ASSERT_NO_THROW(tick_all(objs, clock + i * 0.01, 0.01, mem));
}

TEST(SavedFiles, ScenarioLoadsAgainstItsPlant) {
  NodeMap objs = make_objs(structure_from_structure_hjson_pre(kPlant), class_table());
  SignalMemory mem;
  // As plant-test checks scenarios: against the plant after one pass, which adds some keys.
  tick_all(objs, 0.0, kCyclePeriod, mem);
  Scenario scenario;
  ASSERT_NO_THROW(scenario = load_scenario(kScenario, objs, mem, true));
  EXPECT_FALSE(scenario.steps.empty());
  EXPECT_FALSE(scenario.triggers.empty());
  EXPECT_FALSE(scenario.watches.empty());
}

}  // namespace
}  // namespace zeb::saved_files
