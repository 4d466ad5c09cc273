// Golden files of everything a plant shows outside, locked before the inside of the equipment
// changes: the monitor's stream event, the answers of node commands (the GET of every node and
// of "/simulator", overrides set, refused and cleared, signals forced and released, requests
// answered with an error), the I/O view, "/simulator/classes", the saved plant state, a
// recording and the plant's log lines. Three plants: the demo plant, the plant derived from
// tests/data/config, and one node of every class (tests/data/golden/every_class.hjson).
//
// Each plant runs 6 s of passes with fixed t and dt and the process-wide random generator
// seeded, while a controller switches its outputs phase by phase (silos and motors, then bins
// and the lift, then the mixer's bay and the chute), so that gates open, material moves and
// the mixers run; overrides and forces are sent between the phases. Wall-clock times (a
// recording's record times) and the program's version are masked before comparing; every
// other byte must equal its golden file.
//
// A wanted change: run `ZEB_UPDATE_GOLDEN=1 build/debug/wire_golden_tests`, which rewrites the
// golden files, look at the diff, and commit them on their own with the reason in the message.
// docs/node-types.md, the reference of node types, is locked the same way by the
// node_types_reference test (`make node-types` rewrites it). Not locked here: the schematic's
// layout (graphviz's own output) and /healthz and /metrics (uptime and cycle timings).
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../zeblib/temp_dir.h"
#include "golden_file.h"
#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/link/signals.h"
#include "zeblib/process/random.h"
#include "zebsimulator/app/plant_session.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/class_answer.h"
#include "zebsimulator/monitor/io_view.h"
#include "zebsimulator/monitor/node_command.h"
#include "zebsimulator/plant/plant_state.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb::wire_golden {
namespace {

using golden::expect_golden;

const std::string kData = ZEB_TEST_DATA_DIR;
constexpr uint64_t kSeed = 20240611;
constexpr double kT0 = 1000.0;  // the cycle clock before the first pass
constexpr double kDt = 0.01;    // the cycle's period
// What stands in the golden files where a run puts the wall clock or the program's version.
constexpr std::string_view kMasked = "\"<masked>\"";

// The plant-wide log while it lives, every level, as "level: message" lines.
class LogLines {
 public:
  LogLines() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l: %v", spdlog::pattern_time_type::local, std::string("\n")));
    auto logger = std::make_shared<spdlog::logger>("golden", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogLines() { spdlog::set_default_logger(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::string text() const { return lines_.str(); }
  void clear() { lines_.str(""); }

 private:
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> previous_;
};

// One phase of the controller: for `seconds`, the outputs that the nodes of each class read
// under each key are on (digital outputs 1, analog outputs full speed, 4096); every other
// output is off.
struct Phase {
  double seconds;
  std::vector<std::pair<std::string_view, std::string_view>> outputs;  // (class, key)
};

const Phase kFill = {2.0,
                     {{"Silo", "sig_open"},
                      {"FlowSilo", "sig_open"},
                      {"FlowSilo", "sig_flow_out"},
                      {"SBMBin", "sig_rotary_enable"},
                      {"SBMBin", "sig_rotary_speed"},
                      {"Conveyer", "sig_start"},
                      {"Screw", "sig_start"},
                      {"Mixer", "sig_start"},
                      {"Mixer", "sig_hydraulics_enable"},
                      {"Compressor", "sig_start"},
                      {"Other", "sig_agg_req"},
                      {"Other", "sig_cem_req"},
                      {"Horn", "sig_out"},
                      {"Semaphore", "sig_red"}}};
const Phase kDischarge = {2.0,
                          {{"Bin", "sig_open"},
                           {"Funnel", "sig_open"},
                           {"Reservoir", "sig_open"},
                           {"Conveyer", "sig_start"},
                           {"Screw", "sig_start"},
                           {"Lift", "sig_go_up"},
                           {"Lift", "sig_unbrake"},
                           {"LiftedMixer", "sig_start"},
                           {"Compressor", "sig_start"},
                           {"Semaphore", "sig_green"}}};
const Phase kEmpty = {2.0,
                      {{"Mixer", "sig_open"},
                       {"LiftedMixer", "sig_go_up"},
                       {"Chute", "sig_extend"},
                       {"Cart", "sigs_go_to_position"},
                       {"Cart", "sig_open"},
                       {"Lift", "sig_go_down"},
                       {"Conveyer", "sig_start"},
                       {"Semaphore", "sig_green"}}};

// Sent after the fill phase; "{bin}" and the like name a plant's own nodes and signals.
const char* const kFirstCommands[] = {
    "/{bin}/override/open/0.5",               // a real, on a key the class declares
    "/{silo}/override/open/1",                // an integer
    "/{scale}/override/tare/5",               // an integer (made a real below)
    "/{mixer}/override/rotation_ok/True",     // a boolean
    "/{mixer}/override/note/'second batch'",  // text, under a key the node lacks
    "/{bin}/override/opne/1",                 // a misspelt key: set, with a warning
    "/{bin}/override/open_speed/'fast'",      // text where a number stands: refused
    "/simulator/override/do_not_send/True",   // the I/O unit falls silent
    "/simulator/force/{di}/1",                // a digital input forced
    "/simulator/force/{ai}/1234",             // an analog input forced
    "/simulator/force/{di2}/True",            // forced, released below
    "/simulator/force/{di}/2",                // no digital value: refused
    "/simulator/force/IORSH_DI_1000/1",       // not a signal of the memory
    "/NoSuchNode/override/open/1",            // not a node: an empty answer
    "/{bin}/override",                        // no property
    "/{bin}/action/flush",                    // no node offers actions
    "/{bin}/look",                            // any other word: the node's answer
};
// Sent after the discharge phase.
const char* const kLaterCommands[] = {
    "/{bin}/override/open",             // cleared
    "/{bin}/override/opne/",            // a key the class lacks, cleared: it leaves the map
    "/{silo}/override/open/0.25/more",  // five parts clear too
    "/{scale}/override/tare/5.0",       // the integer made a real
    "/simulator/force/{di2}",           // the force ended
};

struct PlantCase {
  const char* name;  // its folder below tests/data/golden/
  std::function<Structure()> structure;
  std::function<ControllerNames()> controller_names;
  // What the commands' placeholders stand for in this plant: a bin on a scale, a silo, a
  // scale, a mixer, two digital inputs and an analog input that nodes drive.
  std::map<std::string, std::string> roles;
};

PlantSource document(const std::string& structure_hjson) {
  PlantSource source;
  source.structure_hjson = structure_hjson;
  return source;
}

void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

std::vector<PlantCase> plant_cases() {
  const std::string cfg = kData + "/config/";
  return {
      {"demo",
       [] { return read_plant(document(kData + "/../../examples/demo/structure.hjson")); },
       [] { return ControllerNames(); },
       {{"bin", "AggregateBin1"},
        {"silo", "AggregateSilo2"},
        {"scale", "AggregateScale1"},
        {"mixer", "Mixer1"},
        {"di", "IORSH_DI_014"},
        {"di2", "IORSH_DI_050"},
        {"ai", "IORSH_AI_00"}}},
      {"derived",
       [cfg] {
         PlantSource ini;
         ini.base_ini = cfg + "base.ini";
         ini.parameters_ini = cfg + "parameters.ini";
         ini.settings_ini = cfg + "settings.ini";
         return read_plant(ini);
       },
       [cfg] { return controller_names_of_file(cfg + "base.ini"); },
       {{"bin", "CementBin1"},
        {"silo", "CementSilo2"},
        {"scale", "CementScale1"},
        {"mixer", "Mixer1"},
        {"di", "IORSH_DI_042"},
        {"di2", "IORSH_DI_016"},
        {"ai", "IORSH_AI_01"}}},
      {"every_class",
       [] { return read_plant(document(kData + "/golden/every_class.hjson")); },
       [] { return ControllerNames(); },
       {{"bin", "AggregateBin0"},
        {"silo", "AggregateSilo0"},
        {"scale", "AggregateScale0"},
        {"mixer", "Mixer0"},
        {"di", "IORSH_DI_043"},
        {"di2", "IORSH_DI_100"},
        {"ai", "IORSH_AI_00"}}},
  };
}

std::string with_roles(std::string text, const std::map<std::string, std::string>& roles) {
  for (const auto& [role, value] : roles) {
    const std::string placeholder = "{" + role + "}";
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;)
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

// An answer as the monitor sends it: the request, then status, content type, further headers
// and the body.
std::string answer_text(const std::string& path, const WebAnswer& a) {
  std::string out = "GET " + path + "\n" + std::to_string(a.status) + " " + a.content_type + "\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\n";
  return out + a.body + "\n\n";
}

// Replaces the value of the first member `name` in the JSON line `line` (a number or a text,
// up to the next ',' or '}') by kMasked, keeping the space after the colon.
void mask_member(std::string& line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  size_t value = line.find(key);
  if (value == std::string::npos) return;
  value = line.find_first_not_of(' ', value + key.size());
  line.replace(value, line.find_first_of(",}", value) - value, kMasked);
}

// The recording with what differs between two runs of the same passes replaced by kMasked:
// every record's time "t", POSIX seconds that the recorder takes from the wall clock, and the
// start record's program version.
std::string masked_recording(const std::string& text) {
  std::string out;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(begin, end - begin);
    begin = end;
    mask_member(line, "t");                         // every record's first member
    if (out.empty()) mask_member(line, "version");  // the start record comes first
    out += line;
  }
  return out;
}

// One plant run by the test: the registry, the memory, the recorder observing every pass, the
// controller's outputs and the monitor's answers.
class PlantRun {
 public:
  PlantRun(const PlantCase& c, const std::string& recording)
      : case_(c), objs_(make_objs(c.structure(), class_table())), recorder_(recording, recorder_options()) {}

  // The phase's outputs written as the I/O unit writes a controller's packet, then passes of
  // kDt for the phase's time, each observed by the recorder as the cycle has it observed.
  void run(const Phase& phase) {
    std::array<bool, kExchangedDigital> digital{};
    std::array<int16_t, kExchangedAnalog> analog{};
    for (const auto& [type, key] : phase.outputs) {
      for (const std::string& name : outputs_of(type, key)) {
        const std::optional<SignalAddress> a = parse_signal_name(name);
        if (!a || a->index >= exchanged_count(a->kind)) continue;
        if (a->kind == SignalKind::kDigitalOutput) digital[a->index] = true;
        if (a->kind == SignalKind::kAnalogOutput) analog[a->index] = 4096;
      }
    }
    mem_.write_outputs(digital, analog);
    for (int i = 0; i < static_cast<int>(phase.seconds / kDt + 0.5); ++i) {
      t_ = kT0 + ++passes_ * kDt;
      tick_all(objs_, t_, kDt, mem_);
      recorder_.after_pass(objs_, mem_, t_, kDt);
    }
  }

  // The monitor's answers to `commands`, the plant's roles put in, in the order sent.
  std::string send(std::span<const char* const> commands) {
    std::string out;
    for (const char* command : commands) {
      const std::string path = with_roles(command, case_.roles);
      out += answer_text(path, node_command(objs_, plant_mutex_, path));
    }
    return out;
  }

  // What "/<key>" answers for every node of the registry, "simulator" last.
  std::string node_answers() {
    std::string out;
    for (const auto& node : objs_)
      out += answer_text("/" + node->name, node_command(objs_, plant_mutex_, "/" + node->name));
    return out;
  }

  std::string stream_event() { return snapshot_event(objs_, plant_mutex_); }

  // "/simulator/io" as the monitor serves it, with the figures of a link that saw no packet.
  std::string io_view() {
    // No cycle hands do_not_send on to an emulator here: the switch is what it would hand over.
    const Value* off = objs_.at("simulator")._overrides.find("do_not_send");
    return json_text_answer(io_view_json(objs_, plant_mutex_, mem_, case_.controller_names(),
                                         link_figures(LinkFigures{}), off && off->truthy()))
        .body;
  }

  // "/simulator/state" as the monitor serves it, taken at the last pass's time with the pulse
  // counters of a link that counted nothing.
  std::string plant_state() {
    std::lock_guard lock(plant_mutex_);
    return json_text_answer(
               plant_state_text(capture_plant_state(objs_, mem_, t_, std::array<int64_t, 8>{})))
        .body;
  }

  void finish_recording() { recorder_.finish(); }

 private:
  static RecorderOptions recorder_options() {
    RecorderOptions options;
    options.queue_capacity = size_t{1} << 20;  // never a dropped record, whatever the writer does
    return options;
  }

  // The signal names the nodes of class `type` hold under `key` (one, or a list of them).
  std::vector<std::string> outputs_of(std::string_view type, std::string_view key) const {
    std::vector<std::string> names;
    for (const auto& node : objs_) {
      if (node->type_name() != type) continue;
      const Value* v = node->d.find(key);
      if (!v) continue;
      if (v->is_str()) names.push_back(v->as_str());
      if (v->is_list())
        for (const Value& item : v->as_list())
          if (item.is_str()) names.push_back(item.as_str());
    }
    return names;
  }

  const PlantCase& case_;
  std::mutex plant_mutex_;  // what the monitor's commands take; the passes run on this thread
  NodeMap objs_;
  SignalMemory mem_;
  Recorder recorder_;
  int passes_ = 0;
  double t_ = kT0;
};

class PlantGolden : public ::testing::TestWithParam<PlantCase> {};

TEST_P(PlantGolden, ShowsWhatItShowedBefore) {
  const PlantCase& c = GetParam();
  const std::string dir = std::string(c.name) + "/";
  testing::TempDir tmp;
  LogLines log;
  seed_random(kSeed);
  PlantRun plant(c, tmp / "run.jsonl");
  log.clear();  // the plant's reading and derivation name the files' paths

  plant.run(kFill);
  std::string commands = plant.send(kFirstCommands);
  plant.run(kDischarge);
  commands += plant.send(kLaterCommands);
  plant.run(kEmpty);

  expect_golden(dir + "commands.txt", commands);
  expect_golden(dir + "node_answers.txt", plant.node_answers());
  expect_golden(dir + "stream_event.txt", plant.stream_event());
  expect_golden(dir + "io_view.json", plant.io_view());
  expect_golden(dir + "plant_state.json", plant.plant_state());
  expect_golden(dir + "log.txt", log.text());  // before the recorder's closing line names its file
  plant.finish_recording();
  expect_golden(dir + "recording.jsonl",
                masked_recording(golden::read_file_bytes(tmp / "run.jsonl")));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantGolden, ::testing::ValuesIn(plant_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireGolden, ClassesAnswer) { expect_golden("classes.json", classes_answer().body); }

// The plant of every class keeps up with the class table: a class added to the table without
// a node here would show nothing of itself.
TEST(WireGolden, EveryClassPlantHasANodeOfEveryClass) {
  const Structure s = structure_from_structure_hjson_pre(kData + "/golden/every_class.hjson");
  for (const auto& [type, factory] : class_table()) {
    bool found = false;
    for (const auto& [key, description] : s)
      found = found || description.as_map().at("_type") == Value(type);
    EXPECT_TRUE(found) << "tests/data/golden/every_class.hjson has no node of class " << type
                       << ": add one, wired, and write the golden files again";
  }
}

}  // namespace
}  // namespace zeb::wire_golden
