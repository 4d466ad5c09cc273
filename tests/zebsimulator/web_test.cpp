#include "zebsimulator/monitor/web.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <system_error>
#include <thread>

#include "zeblib/config/structure.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/core/simulator_node.h"
#include "zebsimulator/monitor/event_queue.h"
#include "zebsimulator/monitor/node_command.h"
#include "zebsimulator/monitor/request_guard.h"
#include "test_support.h"

namespace zeb {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::demo_plant;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Equipment stand-in: shows d plus how many snapshots asked for it, so a client can tell
// whether it missed one; every tick counts in d.
class Probe : public Node {
 public:
  explicit Probe(std::string name) : Node(std::move(name)) {
    d.set("open", 0.0);
    d.set("ticks", 0);
    _overrides.set("open", Value());
  }
  std::string_view type_name() const override { return "Probe"; }
  Map get_info() const override {
    Map m = d;
    m.set("snapshots", ++snapshots_);
    return m;
  }
  SignalList tick(NodeMap&, double, double, SignalMemory&) override {
    d.set("ticks", d.at("ticks").as_int() + 1);
    d.set("open", _get("open").as_real());
    return {};
  }

 private:
  mutable int64_t snapshots_ = 0;
};

NodeMap small_plant() {
  NodeMap objs;
  objs.put(std::make_unique<Probe>("AggregateBin1"));
  objs.put(std::make_unique<Probe>("Scale1"));
  objs.put(std::make_unique<Simulator>(objs));
  return objs;
}

// Keeps every log line written while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), old_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%l: %v");
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string text() {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      std::lock_guard lock(lines_mutex);
      lines.append(buf.data(), buf.size());
    }
    void flush_() override {}
    std::mutex lines_mutex;
    std::string lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> old_;
};

// --- node commands -------------------------------------------------------------------------

TEST(NodeCommand, TableOfPaths) {
  NodeMap objs = small_plant();
  std::mutex m;
  LogCapture log;
  struct {
    std::string path;
    int status;
    std::string open;  // repr of the "open" override afterwards; "" for an empty body
  } cases[] = {
      {"/AggregateBin1/override/open/0.5", 200, "0.5"},
      {"/AggregateBin1/override/open", 200, "None"},
      {"/AggregateBin1/override/open/1", 200, "1"},
      {"/AggregateBin1/override/open/", 200, "None"},
      {"/AggregateBin1/override/open/True", 200, "True"},
      {"/AggregateBin1/override/open/a/b", 200, "None"},
      {"/AggregateBin1/override/open/'7'", 200, "None"},  // text cannot stand for a number
      {"/AggregateBin1/override/open/x\"y", 200, "None"},  // cannot be read: nothing changes
      {"/AggregateBin1/override/open/7", 200, "7"},
      {"/AggregateBin1/override", 400, "7"},
      {"/AggregateBin1/override/", 400, "7"},
      {"/AggregateBin1/action/fill", 404, "7"},
      {"/AggregateBin1/whatever/open/1", 200, "7"},
      {"/AggregateBin1", 200, "7"},
      {"/AggregateBin1/", 200, "7"},
      {"/AggregateBin1/override/open//", 200, "7"},
      {"/NoSuchNode/override/open/1", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    WebAnswer a = node_command(objs, m, c.path);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    EXPECT_EQ(a.content_type, "application/json") << c.path;
    if (c.open.empty()) {
      EXPECT_EQ(a.body, "") << c.path;
      continue;
    }
    EXPECT_EQ(objs.at("AggregateBin1")._overrides.at("open").repr(), c.open) << c.path;
    Json j = Json::parse(a.body);
    if (c.status == 200) {
      EXPECT_EQ(j["overrides"].dump(),
                value_to_json(Value(objs.at("AggregateBin1")._overrides)).dump())
          << c.path;
      EXPECT_EQ(j["info"]["ticks"], 0) << c.path;
    } else {
      EXPECT_TRUE(j.contains("error")) << c.path;
    }
  }
  std::string text = log.text();
  EXPECT_NE(text.find("debug: setting AggregateBin1 open to 0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debug: setting AggregateBin1 open to None\n"), std::string::npos);
  EXPECT_NE(text.find("debug: setting AggregateBin1 open to 7\n"), std::string::npos);
  EXPECT_NE(text.find("debug: unable to eval \"x\"y\", ignoring\n"), std::string::npos);
  EXPECT_NE(text.find("debug: unable to eval \"'7'\", ignoring\n"), std::string::npos);
  EXPECT_NE(Json::parse(node_command(objs, m, "/AggregateBin1/action/fill").body)["error"]
                .get<std::string>()
                .find("fill"),
            std::string::npos);
}

TEST(NodeCommand, AnyPropertyMayBeOverriddenAndTheSimulatorShowsDoNotSend) {
  NodeMap objs = small_plant();
  std::mutex m;
  EXPECT_EQ(node_command(objs, m, "/simulator").body,
            R"({"info":{},"overrides":{"do_not_send":null}})");
  node_command(objs, m, "/simulator/override/do_not_send/1");
  EXPECT_EQ(objs.at("simulator")._get("do_not_send"), Value(1));
  node_command(objs, m, "/Scale1/override/raw_weight/[1, 2.5, 'x']");
  EXPECT_EQ(objs.at("Scale1")._overrides.at("raw_weight").repr(), "[1, 2.5, 'x']");
}

// A typo in a monitor request must not end the simulation: a value whose kind cannot stand
// where the property's value stands is refused like one that does not parse.
TEST(NodeCommand, OverrideOfAKindTheNextPassCannotUseIsRefused) {
  NodeMap objs = small_plant();
  std::mutex m;
  LogCapture log;
  struct {
    std::string path;
    std::string property;
    std::string after;  // repr of the override afterwards
  } cases[] = {
      {"/AggregateBin1/override/open/((((((((((", "open", "None"},
      {"/AggregateBin1/override/open/[1, 2]", "open", "None"},
      {"/AggregateBin1/override/open/{'a': 1}", "open", "None"},
      {"/AggregateBin1/override/ticks/'x'", "ticks", "None"},
      {"/AggregateBin1/override/open/True", "open", "True"},  // a boolean is a number here
      {"/AggregateBin1/override/open/'x'", "open", "True"},
      {"/AggregateBin1/override/open/None", "open", "None"},  // null always clears
      {"/Scale1/override/label/'abc'", "label", "'abc'"},     // undeclared: anything goes
      {"/Scale1/override/label/5", "label", "5"},
      // Only the state counts: an earlier override of a key the state lacks is no kind.
      {"/Scale1/override/label/[1, 'x']", "label", "[1, 'x']"},
      {"/AggregateBin1/override/probe/False", "probe", "False"},
      {"/AggregateBin1/override/probe/abc", "probe", "'abc'"},
      // No equipment runs on inf or NaN: refused wherever they stand.
      {"/AggregateBin1/override/open/0.25", "open", "0.25"},
      {"/AggregateBin1/override/open/1e999", "open", "0.25"},
      {"/AggregateBin1/override/open/-1e999", "open", "0.25"},
      {"/AggregateBin1/override/open/" + std::string(400, '9'), "open", "0.25"},
      {"/AggregateBin1/override/open/nan", "open", "0.25"},    // text where a number is
      {"/AggregateBin1/override/open/1e17", "open", "1e+17"},  // finite: the node copes
      {"/Scale1/override/label/1e999", "label", "[1, 'x']"},
      {"/Scale1/override/label/[1, {'a': -1e999}]", "label", "[1, 'x']"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_command(objs, m, c.path).status, 200) << c.path;
    std::string node = c.path.substr(1, c.path.find('/', 1) - 1);
    const Value* v = objs.at(node)._overrides.find(c.property);
    EXPECT_EQ(v ? v->repr() : "None", c.after) << c.path.substr(0, 60);
  }
  WebAnswer inf = node_command(objs, m, "/AggregateBin1/override/open/1e999");
  ASSERT_EQ(inf.headers.size(), 1u);
  EXPECT_EQ(inf.headers[0].second, "inf cannot be set: give a finite number");
  SignalMemory mem;
  EXPECT_NO_THROW(tick_all(objs, 0.01, 0.01, mem));
  EXPECT_NE(log.text().find("debug: unable to eval \"((((((((((\", ignoring\n"),
            std::string::npos);
}

TEST(NodeCommand, OverridesAreBoundedPerNodeAndClearingAnUndeclaredKeyRemovesIt) {
  NodeMap objs = small_plant();
  std::mutex m;
  LogCapture log;
  Node& scale = objs.at("Scale1");
  const size_t declared = scale._overrides.size();
  for (size_t i = 0; i < kMaxUndeclaredOverrides; ++i)
    ASSERT_EQ(node_command(objs, m, "/Scale1/override/k" + std::to_string(i) + "/1").status, 200);
  struct {
    std::string path;
    int status;
  } cases[] = {
      {"/Scale1/override/one_too_many/1", 400},
      {"/Scale1/override/k3/2", 200},  // a key it already has may change
      {"/Scale1/override/open/2", 200},  // so may a declared one
      {"/Scale1/override/" + std::string(kMaxOverrideKeySize + 1, 'k') + "/1", 400},
      {"/Scale1/override/open/" + std::string(kMaxOverrideValueSize + 1, '1'), 400},
  };
  for (const auto& c : cases) {
    WebAnswer a = node_command(objs, m, c.path);
    EXPECT_EQ(a.status, c.status) << c.path.substr(0, 60);
    if (c.status == 400) {
      EXPECT_NE(Json::parse(a.body)["error"].get<std::string>().find("Scale1"), std::string::npos);
    }
  }
  EXPECT_EQ(scale._overrides.size(), declared + kMaxUndeclaredOverrides);
  EXPECT_EQ(scale._overrides.at("open"), Value(2));
  // Clearing an undeclared key removes it, which makes room; clearing a declared one keeps it.
  node_command(objs, m, "/Scale1/override/k0");
  node_command(objs, m, "/Scale1/override/open");
  EXPECT_EQ(scale._overrides.find("k0"), nullptr);
  EXPECT_EQ(scale._overrides.at("open"), Value());
  EXPECT_EQ(node_command(objs, m, "/Scale1/override/one_more/1").status, 200);
  // Each kind of refusal is logged once, however often it comes.
  node_command(objs, m, "/Scale1/override/again_too_many/1");
  std::string text = log.text();
  size_t first = text.find("undeclared overrides");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("undeclared overrides", first + 1), std::string::npos) << text;
}

// Regression: 64 texts of 4,096 control bytes on each of 21 nodes made every snapshot 16.5 MB,
// and each client that stopped reading held ten of them. What the overrides hold is bounded in
// bytes, per node and for the whole plant.
TEST(NodeCommand, OverridesAreBoundedInBytesPerNodeAndPerPlant) {
  NodeMap objs;
  for (int i = 0; i < 40; ++i) objs.put(std::make_unique<Probe>("P" + std::to_string(i)));
  std::mutex m;
  const std::string text = "'" + std::string(4000, 'x') + "'";
  auto set = [&](const std::string& node, int key) {
    return node_command(objs, m, "/" + node + "/override/k" + std::to_string(key) + "/" + text);
  };
  int taken = 0;
  while (set("P0", taken).status == 200) ++taken;
  EXPECT_EQ(taken, int(kMaxNodeOverrideBytes / 4010));
  WebAnswer refused = set("P0", taken);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("P0: override of 'k" + std::to_string(taken) +
                              "' refused: the node's overrides would hold more than 64 KB"),
            std::string::npos)
      << refused.body;
  // A value standing may be replaced by one as long, and clearing makes room.
  EXPECT_EQ(set("P0", 0).status, 200);
  node_command(objs, m, "/P0/override/k0");
  EXPECT_EQ(set("P0", taken).status, 200);
  // Across the plant: node after node fills until the plant's megabyte is reached.
  size_t total_taken = taken;
  for (int n = 1; n < 40; ++n)
    for (int k = 0; k < taken; ++k) total_taken += set("P" + std::to_string(n), k).status == 200;
  EXPECT_LE(total_taken * 4010, kMaxPlantOverrideBytes + 4010);
  EXPECT_GE(total_taken * 4010, kMaxPlantOverrideBytes - 2 * 4010);
  EXPECT_NE(set("P39", 99).body.find("the plant's overrides would hold more than 1 MB"),
            std::string::npos);
}

// Request text must not be able to forge log lines.
TEST(NodeCommand, ControlCharactersFromRequestsAreEscapedInTheLog) {
  NodeMap objs = small_plant();
  std::mutex m;
  LogCapture log;
  node_command(objs, m, "/simulator/override/do_not_send/\n\r");
  node_command(objs, m, "/Scale1/override/x\r\nINFO: forged/1");
  node_command(objs, m, "/Scale1/override/y/'a\x1b[2Jb'");
  std::string text = log.text();
  EXPECT_NE(text.find("\\n\\r"), std::string::npos) << text;
  EXPECT_NE(text.find("setting Scale1 x\\r\\nINFO: forged to 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1b[2J"), std::string::npos) << text;
  for (char c : text) {
    if (c != '\n') {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << int(c);
    }
  }
}

// Reals JSON cannot express are written as null, in answers and snapshots alike, as the
// recordings write them.
TEST(NodeCommand, RealsJsonCannotExpressAreWrittenAsNull) {
  NodeMap objs = small_plant();
  std::mutex m;
  const double inf = std::numeric_limits<double>::infinity();
  Node& scale = objs.at("Scale1");
  scale.d.set("a", inf);
  scale.d.set("b", -inf);
  scale.d.set("c", Value(List{Value(std::nan("")), Value(1.5)}));
  scale._overrides.set("d", -inf);
  const std::string event = snapshot_event(objs, m);
  for (const Json& j : {Json::parse(node_command(objs, m, "/Scale1").body),
                        Json::parse(event.substr(6))["Scale1"]}) {
    EXPECT_TRUE(j["info"]["a"].is_null()) << j;
    EXPECT_TRUE(j["info"]["b"].is_null()) << j;
    EXPECT_EQ(j["info"]["c"].dump(), "[null,1.5]");
    EXPECT_TRUE(j["overrides"]["d"].is_null()) << j;
  }
}

// A key the node neither declares nor holds is most likely misspelt: it is set, and the answer
// says so with the key the operator probably meant. An empty key is no key at all.
TEST(NodeCommand, OverrideOfAKeyTheNodeDoesNotKnowIsSetWithAWarning) {
  NodeMap objs = small_plant();
  std::mutex m;
  struct {
    std::string path;
    std::string warning;  // "" for none
  } cases[] = {
      {"/AggregateBin1/override/opne/1",
       "'opne' is not a key of AggregateBin1; did you mean 'open'?"},
      {"/AggregateBin1/override/tick/1",
       "'tick' is not a key of AggregateBin1; did you mean 'ticks'?"},
      {"/AggregateBin1/override/completely_else/1",
       "'completely_else' is not a key of AggregateBin1"},
      {"/AggregateBin1/override/open/1", ""},   // declared
      {"/AggregateBin1/override/ticks/1", ""},  // in the state
      {"/AggregateBin1/override/opne", ""},     // clearing never warns
      {"/AggregateBin1/override/x%0Ay/1", "'x\\ny' is not a key of AggregateBin1"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> path = percent_decode(c.path);
    WebAnswer a = node_command(objs, m, *path);
    EXPECT_EQ(a.status, 200) << c.path;
    std::string warning;
    for (const auto& [name, value] : a.headers)
      if (name == kOverrideWarningHeader) warning = value;
    EXPECT_EQ(warning, c.warning) << c.path;
    EXPECT_EQ(a.headers.size(), c.warning.empty() ? 0u : 1u) << c.path;
  }
  EXPECT_EQ(objs.at("AggregateBin1")._overrides.at("completely_else"), Value(1));

  for (std::string path :
       {"/Thermometer1/override//1", "/AggregateBin1/override//1", "/AggregateBin1/override//"}) {
    WebAnswer a = node_command(objs, m, path);
    if (path.rfind("/Thermometer1", 0) == 0) {
      EXPECT_EQ(a.body, "") << path;  // no such node
      continue;
    }
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_NE(Json::parse(a.body)["error"].get<std::string>().find("property"), std::string::npos);
  }
  EXPECT_EQ(objs.at("AggregateBin1")._overrides.find(""), nullptr);
}

// A force must fit the signal: what the controller would read, or it is refused with the reason.
TEST(NodeCommand, ForceValuesMustFitTheSignal) {
  NodeMap objs = small_plant();
  SignalMemory mem;
  mem.init();
  mem.set("Internal_level", Value(2.5));
  mem.set("Internal_name", Value("x"));
  tick_all(objs, 0.01, 0.01, mem);  // the pseudo-node learns its memory
  std::mutex m;
  struct {
    std::string signal, value;
    int status;
  } cases[] = {
      {"IORSH_DI_021", "1", 200},       {"IORSH_DI_021", "0", 200},
      {"IORSH_DI_021", "True", 200},    {"IORSH_DO_005", "False", 200},
      {"IORSH_DI_021", "on", 400},      {"IORSH_DI_021", "off", 400},
      {"IORSH_DI_021", "2", 400},       {"IORSH_DI_021", "0.5", 400},
      {"IORSH_DI_021", "-1", 400},      {"IORSH_DI_021", "None", 400},
      {"IORSH_AI_01", "8191", 200},     {"IORSH_AI_01", "-8192", 200},
      {"IORSH_AI_01", "32767", 200},    {"IORSH_AI_01", "-32768", 200},
      {"IORSH_AI_01", "1.5", 200},      {"IORSH_AO_63", "12", 200},
      {"IORSH_AI_01", "32768", 400},    {"IORSH_AI_01", "-32769", 400},
      {"IORSH_AI_01", "1e999", 400},    {"IORSH_AI_01", "nan", 400},
      {"IORSH_AI_01", "True", 400},     {"IORSH_AI_01", "'7'", 400},
      {"IORSH_AI_01", "x\"y", 400},     {"Internal_level", "7.25", 200},
      {"Internal_level", "1e999", 400}, {"Internal_level", "abc", 400},
      {"Internal_name", "abc", 200},
  };
  for (const auto& c : cases) {
    mem.unforce(c.signal);
    WebAnswer a = node_command(objs, m, "/simulator/force/" + c.signal + "/" + c.value);
    EXPECT_EQ(a.status, c.status) << c.signal << " " << c.value << "\n" << a.body;
    bool forced = false;
    for (const auto& [name, v] : mem.forces()) forced |= name == c.signal;
    EXPECT_EQ(forced, c.status == 200) << c.signal << " " << c.value;
    if (c.status == 400) {
      std::string error = Json::parse(a.body)["error"];
      EXPECT_NE(error.find(c.signal), std::string::npos) << error;
    }
  }
  EXPECT_EQ(Json::parse(node_command(objs, m, "/simulator/force/IORSH_DI_021/on").body)["error"],
            "simulator: IORSH_DI_021: a digital signal takes 0, 1, True or False, not 'on'");
}

// The snapshot is written a node at a time; it must read as the one JSON object of the whole
// plant it always was: nodes in plant order, names escaped, text exactly as a whole dump.
TEST(NodeCommand, SnapshotEventIsOneObjectOfEveryNodeInPlantOrder) {
  NodeMap objs;
  objs.put(std::make_unique<Probe>("Scale\"1\""));
  objs.put(std::make_unique<Probe>("Bin\xff"));
  objs.put(std::make_unique<Probe>("A"));
  std::mutex m;
  node_command(objs, m, "/A/override/level/12.5");
  const std::string event = snapshot_event(objs, m);
  ASSERT_EQ(event.substr(0, 6), "data: ");
  ASSERT_EQ(event.substr(event.size() - 2), "\n\n");
  const std::string body = event.substr(6, event.size() - 8);
  const Json j = Json::parse(body);
  EXPECT_EQ(j.dump(-1, ' ', false, Json::error_handler_t::replace), body);
  std::vector<std::string> names;
  for (const auto& [name, node] : j.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Scale\"1\"", "Bin\xef\xbf\xbd", "A"}));
  EXPECT_EQ(j["A"]["overrides"]["level"], 12.5);
  EXPECT_EQ(snapshot_event(NodeMap{}, m), "");
}

// The snapshot of a running plant of every kind of equipment reads, byte for byte, as the
// library's dump of one JSON tree of each node's info and overrides: integers, reals (inf and
// NaN as null), text with escapes and bytes that are not UTF-8, nested lists and maps.
TEST(NodeCommand, SnapshotEventOfADemoPlantIsTheDumpOfItsJsonTree) {
  NodeMap objs = demo_plant();
  SignalMemory mem;
  mem.init();
  mem.set("IORSH_DO_001", 1);
  for (int i = 1; i <= 50; ++i) tick_all(objs, i * 0.01, 0.01, mem);
  Node& first = **objs.begin();
  first.d.set("odd_values",
              List{Value(-0.0), Value(1e-7), Value(1e21), Value(int64_t{-9223372036854775807} - 1),
                   Value(std::numeric_limits<double>::quiet_NaN()), Value("tab\t \"q\" \xff end"),
                   Value(Map{{"k\n", List{}}, {"e", Map{}}})});
  first._overrides.set("hot", -std::numeric_limits<double>::infinity());
  std::mutex m;
  const std::string event = snapshot_event(objs, m);
  const Json parsed = Json::parse(event.substr(6));
  Json tree = Json::object();
  for (const auto& node : objs) {
    Map info = node->get_info();
    if (node->name == "simulator") {
      ASSERT_TRUE(parsed["simulator"]["info"].contains("signals"));
      info.set("signals", value_from_json(parsed["simulator"]["info"]["signals"]));
    }
    Json j = Json::object();
    j["info"] = value_to_json(Value(std::move(info)));
    j["overrides"] = value_to_json(Value(node->_overrides));
    tree[node->name] = std::move(j);
  }
  EXPECT_GT(objs.size(), 20u);
  EXPECT_EQ(event, "data: " + tree.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
}

// No number an operator can send ends the run: every numeric key of every node of the demo
// plant, and every key its class declares, overridden with infinities, NaN and numbers far
// beyond any range, in each text the literal reader takes for them, keeps the passes going.
TEST(NodeCommand, DemoPlantRunsOnWhateverNumberAnyKeyIsOverriddenWith) {
  NodeMap objs = demo_plant();
  SignalMemory mem;
  mem.init();
  std::mutex m;
  int failures = 0;
  const std::string huge(400, '9');  // an integer beyond 64 bits, read as the nearest real
  const std::vector<std::string> numbers = {"1e999",   "-1e999", "1e17",     "-1e17", "1E999",
                                            "(1e999)", huge,     "-" + huge, "1e308"};
  const std::vector<std::string> words = {"nan", "NaN", "inf", "-inf"};
  double t = 100;
  size_t overrides = 0, refused = 0;
  auto passes = [&](const std::string& what) {
    for (int i = 0; i < 3; ++i) {
      t += 0.01;
      std::lock_guard lock(m);
      try {
        tick_all(objs, t, 0.01, mem);
      } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << e.what();
        ++failures;
        // A fresh plant, so that each failure is told on its own.
        objs = demo_plant();
        mem.init();
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(passes("the demo plant as described"));
  std::vector<std::string> nodes;
  for (const auto& node : objs) nodes.push_back(node->name);
  for (const std::string& name : nodes) {
    std::vector<std::pair<std::string, bool>> keys;  // key, whether the state holds a number
    {
      std::lock_guard lock(m);
      const Node& node = objs.at(name);
      for (const auto& [key, v] : node.d)
        if (v.is_number()) keys.emplace_back(key, true);
      for (const auto& [key, v] : node._overrides)
        if (!node.d.contains(key)) keys.emplace_back(key, false);
    }
    for (const auto& [key, numeric] : keys) {
      std::vector<std::string> values = numbers;
      if (numeric) values.insert(values.end(), words.begin(), words.end());
      for (const std::string& text : values) {
        const std::string path = "/" + name + "/override/" + key + "/" + text;
        WebAnswer a = node_command(objs, m, path);
        ASSERT_EQ(a.status, 200) << path.substr(0, 80) << "\n" << a.body;
        bool was_refused = false;
        for (const auto& [header, reason] : a.headers)
          was_refused |= header == kOverrideErrorHeader;
        (was_refused ? refused : overrides) += 1;
        if (!passes(path.substr(0, 80))) {
          ASSERT_LT(failures, 40) << "and more";
          continue;
        }
        node_command(objs, m, "/" + name + "/override/" + key);
      }
    }
  }
  std::cout << overrides << " overrides set, " << refused << " refused, " << t - 100
            << " s simulated\n";
  EXPECT_GT(overrides, 100u);
  EXPECT_GT(refused, 100u);
}

TEST(NodeCommand, PercentDecodingAndUtf8Checks) {
  EXPECT_EQ(*percent_decode("/a%2Fb%22c%2e%2E"), "/a/b\"c..");
  EXPECT_EQ(*percent_decode("plain+text"), "plain+text");
  for (std::string bad : {"%", "%2", "a%zz", "%g0", "%u0041"})
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  for (std::string good : {"", "abc", "\xc5\xbe", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
    EXPECT_TRUE(is_utf8(good)) << good;
  for (std::string bad : {"\xff", "\xc5", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(EventQueue, HoldsAtMostItsCapacityAndEndsAfterWhatIsQueued) {
  EventQueue q(10);
  auto ev = std::make_shared<const std::string>("x");
  int added = 0;
  for (int i = 0; i < 15; ++i) added += q.offer(ev);
  EXPECT_EQ(added, 10);
  EXPECT_EQ(q.size(), 10u);
  q.finish();
  EXPECT_FALSE(q.offer(ev));
  int taken = 0;
  while (q.take()) ++taken;
  EXPECT_EQ(taken, 10);
  EXPECT_EQ(q.take(), nullptr);
}

// --- the service over HTTP -----------------------------------------------------------------

// A raw connection, so tests send exactly the bytes they mean.
class Conn {
 public:
  explicit Conn(int port, bool ipv4 = false, int rcvbuf = 0) {
    fd_ = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (rcvbuf) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int rc;
    if (ipv4) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << "connect to port " << port;
  }
  ~Conn() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& s) {
    EXPECT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }
  void get(const std::string& target) {
    send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  // Reads what arrives within `wait`; false once the peer has closed.
  bool read_some(std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, n);
    return true;
  }
  std::string read_all(std::chrono::milliseconds limit = 5000ms) {
    std::string s;
    auto until = Clock::now() + limit;
    while (Clock::now() < until && read_some(s, 100ms)) {
    }
    return s;
  }

 private:
  int fd_ = -1;
};

struct Reply {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    std::smatch m;
    if (std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase)))
      return m[1];
    return "";
  }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  r.body = end == std::string::npos ? "" : raw.substr(end + 4);
  if (raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

class WebFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog creates its registry on first use inside the shared library, which ThreadSanitizer
    // does not see; creating it here, before any thread, keeps that first use ordered.
    spdlog::default_logger();
    folder = fs::temp_directory_path() /
             ("zeb-web-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder / "templates");
    fs::create_directories(folder / "static" / "sub");
    write(folder / "templates" / "index.html", "<html>monitor</html>");
    write(folder / "static" / "app.js", "console.log(1)");
    write(folder / "static" / "sub" / "style.css", "body{}");
    write(folder / "secret.txt", "SECRET");
    fs::create_symlink(folder / "secret.txt", folder / "static" / "link.txt");
    objs = small_plant();
  }
  void TearDown() override {
    stop_web();
    fs::remove_all(folder);
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

  void start_web(int write_timeout = 5) {
    web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
    web->set_write_timeout(write_timeout);
    thread = std::thread([this] { web->start(); });
    for (int i = 0; i < 500 && web->port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(web->port(), 0);
  }
  // Returns how long start() took to return after stop().
  double stop_web() {
    if (!web) return 0;
    auto t0 = Clock::now();
    web->stop();
    if (thread.joinable()) thread.join();
    web.reset();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  Reply get(const std::string& target, bool ipv4 = false) {
    Conn c(web->port(), ipv4);
    c.get(target);
    return parse_reply(c.read_all());
  }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  static inline int counter = 0;
  fs::path folder;
  NodeMap objs;
  std::mutex plant_mutex;
  std::unique_ptr<Web> web;
  std::thread thread;
};

TEST_F(WebFixture, FixedPathsNodeCommandsAndCorsOnEveryAnswer) {
  LogCapture log;
  start_web();
  Reply page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>monitor</html>");
  EXPECT_EQ(get("/favicon.ico").body, "");
  EXPECT_EQ(get("/favicon.ico").status, 200);
  EXPECT_EQ(get("/static/app.js").body, "console.log(1)");
  EXPECT_EQ(get("/static/sub/style.css").header("Content-Type"), "text/css; charset=utf-8");
  // Static files are asked for again each time, and a copy the browser holds is confirmed with
  // a bodiless 304 until the file changes.
  Reply js = get("/static/app.js");
  EXPECT_EQ(js.header("Cache-Control"), "no-cache");
  ASSERT_NE(js.header("ETag"), "");
  {
    Conn c(web->port(), false);
    c.send("GET /static/app.js HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: " + js.header("ETag") +
           "\r\nConnection: close\r\n\r\n");
    Reply same = parse_reply(c.read_all());
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
  }
  write(folder / "static" / "app.js", "console.log(22)");
  EXPECT_NE(get("/static/app.js").header("ETag"), js.header("ETag"));

  Reply set = get("/AggregateBin1/override/open/0.5");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(set.body)["overrides"]["open"], 0.5);
  // The path is decoded before it is split: an encoded "/" separates parts.
  EXPECT_EQ(Json::parse(get("/AggregateBin1%2Foverride%2Fopen%2F2").body)["overrides"]["open"], 2);
  // An encoded double quote cannot be read as a value: nothing changes.
  Reply rejected = get("/AggregateBin1/override/open/x%22y");
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(Json::parse(rejected.body)["overrides"]["open"], 2);
  EXPECT_NE(log.text().find("debug: unable to eval \"x\"y\", ignoring"), std::string::npos);
  // The page shows the reason beside the field.
  EXPECT_EQ(rejected.header("X-Override-Error").rfind("a double quote outside quotes", 0), 0u);
  EXPECT_EQ(set.header("X-Override-Error"), "");
  // Text with spaces and non-ASCII letters arrives whole.
  EXPECT_EQ(Json::parse(
                get("/Scale1/override/label/%C5%BElut%C3%A1%20%27x%27").body)["overrides"]["label"],
            "\xc5\xbelut\xc3\xa1 'x'");
  Reply no_node = get("/NoSuchNode/override/open/1");
  EXPECT_EQ(no_node.status, 404);
  EXPECT_EQ(no_node.body, "");
  EXPECT_EQ(get("/x/../simulator/override/do_not_send/1").status, 404);
  EXPECT_EQ(get("/simulator").body, R"({"info":{},"overrides":{"do_not_send":null}})");
  EXPECT_EQ(get("/AggregateBin1/override").status, 400);
  Reply action = get("/AggregateBin1/action/fill");
  EXPECT_EQ(action.status, 404);
  EXPECT_NE(action.body.find("fill"), std::string::npos);

  // Both address families reach the service.
  EXPECT_EQ(get("/simulator", true).status, 200);

  // What only reads allows any origin; the page and the commands, which change the plant, do not.
  for (std::string target : {"/favicon.ico", "/static/app.js", "/static/nope.js", "/simulator",
                             "/AggregateBin1/action/x", "/bad%zz", "/bad%ff"}) {
    Reply r = get(target);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << target << "\n" << r.head;
  }
  for (std::string target : {"/", "/AggregateBin1/override", "/AggregateBin1/override/open/1",
                             "/simulator/force/IORSH_DI_011/1"}) {
    Reply r = get(target);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << target << "\n" << r.head;
  }
}

TEST(RequestGuard, CommandsComeFromTheMonitorsOwnOriginUnderANameItServes) {
  struct Case {
    const char* name;
    RequestOrigin request;
    std::string token;
    bool refused;
  } cases[] = {
      {"curl", {"localhost:7777", "", "", "", ""}, "", false},
      {"no Host at all", {"", "", "", "", ""}, "", false},
      {"the page itself", {"127.0.0.1:7777", "same-origin", "", "http://127.0.0.1:7777/", ""},
       "", false},
      {"a fetch of the page", {"[::1]:7777", "same-origin", "http://[::1]:7777", "", ""}, "",
       false},
      {"typed into the address bar", {"localhost:7777", "none", "", "", ""}, "", false},
      {"an img of another site", {"127.0.0.1:7777", "cross-site", "", "", ""}, "", true},
      {"another port of localhost", {"localhost:7777", "same-site", "", "", ""}, "", true},
      {"a fetch of another origin", {"127.0.0.1:7777", "", "http://127.0.0.2:8000", "", ""}, "",
       true},
      {"a sandboxed page", {"127.0.0.1:7777", "", "null", "", ""}, "", true},
      {"a page of another origin over plain HTTP",
       {"plant:7777", "", "", "http://evil.example/x", ""}, "", true},
      {"default port spelt out", {"plant", "", "http://plant:80", "", ""}, "", false},
      {"token missing", {"localhost:7777", "", "", "", ""}, "s3cret", true},
      {"token wrong", {"localhost:7777", "", "", "", "s3cre"}, "s3cret", true},
      {"token right", {"localhost:7777", "", "", "", "s3cret"}, "s3cret", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_refusal(c.request, c.token).has_value(), c.refused) << c.name;
  }
  struct {
    std::string host;
    bool allowed;
  } hosts[] = {{"localhost:7777", true},      {"LOCALHOST", true},    {"127.0.0.1:7777", true},
               {"[::1]:7777", true},          {"10.1.2.3", true},     {"app.localhost:1", true},
               {"evil.example:7777", false},  {"localhost.evil", false}, {"plant-a", true},
               {"plant-b", false}};
  for (const auto& h : hosts) {
    EXPECT_EQ(host_allowed(h.host, {"Plant-A"}), h.allowed) << h.host;
  }
  ASSERT_FALSE(machine_names().empty());
  EXPECT_TRUE(host_allowed(machine_names().front() + ":7777", {}));
}

TEST_F(WebFixture, ACommandFromAnotherSiteOrWithoutTheTokenChangesNothing) {
  LogCapture log;
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->set_command_token("s3cret");
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(web->wait_until_bound());
  auto request = [&](const std::string& target, const std::string& headers) {
    Conn c(web->port(), false);
    c.send("GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
    return parse_reply(c.read_all());
  };
  auto open_override = [&] {
    return Json::parse(get("/AggregateBin1").body)["overrides"]["open"];
  };
  const std::string token = "X-Monitor-Token: s3cret\r\n";
  EXPECT_EQ(request("/AggregateBin1/override/open/1",
                    "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n" + token)
                .status,
            403);
  EXPECT_EQ(request("/AggregateBin1/override/open/1",
                    "Host: 127.0.0.1\r\nOrigin: http://127.0.0.2:8000\r\n" + token)
                .status,
            403);
  EXPECT_EQ(request("/AggregateBin1/override/open/1", "Host: localhost\r\n").status, 403);
  // A page under a name the monitor does not serve reads nothing either (a DNS name rebound
  // to the plant machine).
  EXPECT_EQ(request("/AggregateBin1", "Host: evil.example:7777\r\n").status, 403);
  EXPECT_TRUE(open_override().is_null());
  EXPECT_NE(log.text().find("changed nothing"), std::string::npos);
  // The monitor's own page carries the token; with it a command is taken, by header or query.
  Reply page = request("/", "Host: localhost\r\n");
  EXPECT_NE(page.body.find("<meta name=\"monitor-token\" content=\"s3cret\">"), std::string::npos);
  EXPECT_EQ(request("/AggregateBin1/override/open/1", "Host: localhost\r\n" + token).status, 200);
  EXPECT_EQ(open_override(), 1);
  EXPECT_EQ(request("/AggregateBin1/override/open/0.5?token=s3cret", "Host: localhost\r\n").status,
            200);
  EXPECT_EQ(open_override(), 0.5);
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << "the token is never logged";
}

TEST_F(WebFixture, AnUnknownCommandAnswersTheSnapshotAndNamesTheCommandMeant) {
  start_web();
  struct {
    std::string target, warning;
  } cases[] = {
      {"/AggregateBin1/overide/open/1", "unknown command 'overide'; did you mean 'override'?"},
      {"/simulator/forse/IORSH_DI_011/1", "unknown command 'forse'; did you mean 'force'?"},
      {"/simulator/iox", "unknown command 'iox'; did you mean 'io'?"},
      {"/AggregateBin1/zzzzzzzz", "unknown command 'zzzzzzzz'"},
      {"/AggregateBin1/", ""},
      {"/simulator/alarms", ""},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("X-Command-Warning"), c.warning) << c.target;
    EXPECT_TRUE(Json::parse(r.body).contains("info")) << c.target;
  }
  EXPECT_TRUE(Json::parse(get("/AggregateBin1").body)["overrides"]["open"].is_null());
}

TEST_F(WebFixture, AListenerForAScraperServesItsRoutesAlone) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->set_routes_only(true);
  web->add_route("/healthz", [] { return WebAnswer{200, "ok"}; });
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(web->wait_until_bound());
  EXPECT_EQ(get("/healthz").body, "ok");
  for (std::string target : {"/", "/stream", "/static/app.js", "/AggregateBin1",
                             "/AggregateBin1/override/open/1", "/simulator/override/do_not_send/1"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }
  EXPECT_TRUE(Json::parse(node_command(objs, plant_mutex, "/AggregateBin1").body)["overrides"]["open"]
                  .is_null());
}

TEST_F(WebFixture, StreamsLeaveASlotForEveryoneElse) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->add_route("/healthz", [] { return WebAnswer{200, "ok"}; });
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(web->wait_until_bound());
  std::vector<std::unique_ptr<Conn>> streams;
  for (size_t i = 0; i < Web::kMaxStreamsPerClient; ++i) {
    streams.push_back(std::make_unique<Conn>(web->port(), true));
    streams.back()->get("/stream");
  }
  ASSERT_TRUE(wait_until([&] { return web->stream_count() == Web::kMaxStreamsPerClient; }, 5s));
  Reply refused = get("/stream", true);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("streams from one address"), std::string::npos);
  EXPECT_EQ(get("/healthz", true).body, "ok");
  // Another address of the machine is another client.
  Conn other(web->port(), false);
  other.get("/stream");
  EXPECT_TRUE(wait_until([&] { return web->stream_count() == Web::kMaxStreamsPerClient + 1; }, 5s));
  streams.clear();
  other.close();
  EXPECT_TRUE(wait_until([&] { return web->stream_count() == 0; }, 5s));
}

TEST_F(WebFixture, BadInputIsRefusedAndNeverStopsTheService) {
  start_web();
  struct {
    std::string target;
    int status;
  } cases[] = {
      {"/AggregateBin1/override/open/%zz", 400},
      {"/AggregateBin1/override/open/%4", 400},
      {"/AggregateBin1/override/open/%ff%fe", 400},
      {"/AggregateBin1/override/open/" + std::string(9000, '1'), 414},
      {"/static/../secret.txt", 404},
      {"/static/%2e%2e/secret.txt", 404},
      {"/static/%2E%2E%2Fsecret.txt", 404},
      {"/static/sub/../../secret.txt", 404},
      {"/static/..%5Csecret.txt", 404},
      {"/static/..\\secret.txt", 404},
      {"/static//etc/passwd", 404},
      {"/static/%2Fetc%2Fpasswd", 404},
      {"/static/" + (folder / "secret.txt").string(), 404},
      {"/static/link.txt", 404},
      {"/static/sub", 404},
      {"/static/", 404},
      {"/static/app.js%00.png", 404},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 80);
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
  }
  EXPECT_EQ(objs.at("AggregateBin1")._overrides.at("open"), Value());
  // Requests that are not HTTP at all, or cut short.
  for (std::string junk :
       {"BLAH\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/1.1\r\nHost", "\x00\xff\r\n\r\n",
        "POST /Scale1/override/x/1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"}) {
    Conn c(web->port());
    c.send(junk);
    c.read_all(1500ms);
  }
  EXPECT_EQ(objs.at("Scale1")._overrides.find("x"), nullptr);
  EXPECT_EQ(get("/AggregateBin1/override/open/1").status, 200);
  EXPECT_EQ(objs.at("AggregateBin1")._overrides.at("open"), Value(1));
}

// Splits a stream's bytes into the snapshot events it carried.
std::vector<Json> events_in(const std::string& raw) {
  std::vector<Json> out;
  size_t pos = 0;
  while ((pos = raw.find("data: ", pos)) != std::string::npos) {
    size_t end = raw.find("\n\n", pos);
    if (end == std::string::npos) break;
    out.push_back(Json::parse(raw.substr(pos + 6, end - pos - 6)));
    pos = end;
  }
  return out;
}

// Reads `c` until its first event has come whole (or nothing more comes): the events read.
std::vector<Json> first_events(Conn& c) {
  std::string raw;
  while (events_in(raw).empty() && c.read_some(raw, 100ms)) {
  }
  return events_in(raw);
}

TEST_F(WebFixture, StreamSendsFullSnapshotsEveryHalfSecondAndEndsAtStop) {
  LogCapture log;
  start_web();
  node_command(objs, plant_mutex, "/Scale1/override/gain/3");
  Conn c(web->port());
  auto t0 = Clock::now();
  c.get("/stream");
  std::string raw;
  double first = -1;
  while (Clock::now() - t0 < 4s && events_in(raw).size() < 5) {
    c.read_some(raw, 50ms);
    if (first < 0 && !events_in(raw).empty())
      first = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  double span = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Json> events = events_in(raw);
  ASSERT_GE(events.size(), 5u) << raw.substr(0, 300);
  EXPECT_LT(first, 0.6) << "the first event comes within half a second";
  EXPECT_GT(span, 1.8) << "one event about every half second";
  EXPECT_LT(span, 3.5);
  Reply head = parse_reply(raw);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Access-Control-Allow-Origin"), "*");
  const Json& ev = events.back();
  std::vector<std::string> keys;
  for (const auto& [k, v] : ev.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"AggregateBin1", "Scale1", "simulator"}));
  EXPECT_EQ(ev["Scale1"]["overrides"]["gain"], 3);
  EXPECT_EQ(ev["simulator"]["overrides"]["do_not_send"], nullptr);
  EXPECT_EQ(web->stream_count(), 1u);

  double took = stop_web();
  EXPECT_LT(took, 2.5) << "stop is noticed within a second and the stream ends";
  std::string rest = c.read_all(2000ms);
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the stream ends cleanly";
  std::string text = log.text();
  for (const char* line :
       {"info: starting server", "debug: starting diff thread loop",
        "debug: added stream (currently: 1)", "debug: server stopped", "debug: joining diff thread",
        "debug: sending None to all queues", "debug: stopped diff thread loop",
        "debug: diff thread joined", "debug: removed stream (currently 0)", "debug: web exit"})
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  EXPECT_LT(text.find("server stopped"), text.find("joining diff thread"));
  EXPECT_LT(text.find("sending None"), text.find("diff thread joined"));
  EXPECT_LT(text.find("diff thread joined"), text.find("web exit"));
}

TEST_F(WebFixture, NoSnapshotIsTakenWhileNoStreamIsOpen) {
  start_web();
  std::this_thread::sleep_for(1200ms);  // two snapshot periods and more, nobody watching
  Conn c(web->port());
  c.get("/stream");
  const std::vector<Json> events = first_events(c);
  ASSERT_FALSE(events.empty());
  // The event sent is the first snapshot taken (which asks the node twice: once to learn the
  // shape of its answer); three would have been taken before it had every period read the plant.
  EXPECT_LE(events[0]["AggregateBin1"]["info"]["snapshots"].get<int64_t>(), 2);
  c.close();
  EXPECT_LT(stop_web(), 2.5);
}

TEST_F(WebFixture, ClosedStreamLeavesTheListAtTheNextEvent) {
  LogCapture log;
  start_web();
  {
    Conn c(web->port());
    c.get("/stream");
    first_events(c);
    EXPECT_EQ(web->stream_count(), 1u);
  }
  EXPECT_TRUE(wait_until([&] { return web->stream_count() == 0; }, 3000ms));
  EXPECT_NE(log.text().find("debug: removed stream (currently 0)"), std::string::npos);
  EXPECT_LT(stop_web(), 2.5);
}

TEST_F(WebFixture, ClientThatStopsReadingHoldsAtMostTenEventsWhileOthersGetEveryOne) {
  // Big snapshots fill the socket buffers of the idle client quickly.
  objs.at("Scale1").d.set("ballast", std::string(2 << 20, 'x'));
  start_web(60);
  Conn idle(web->port(), false, 4096);
  idle.get("/stream");
  Conn reader(web->port());
  reader.get("/stream");
  std::string raw;
  size_t max_queued = 0;
  auto idle_queue = [&] {
    std::vector<size_t> sizes = web->queue_sizes();
    size_t m = 0;
    for (size_t s : sizes) m = std::max(m, s);
    max_queued = std::max(max_queued, m);
    return m;
  };
  auto until = Clock::now() + 15s;
  while (Clock::now() < until && idle_queue() < 10) reader.read_some(raw, 20ms);
  ASSERT_EQ(idle_queue(), 10u) << "the idle client's queue fills up";
  auto more = Clock::now() + 1500ms;
  while (Clock::now() < more) {
    reader.read_some(raw, 20ms);
    idle_queue();
  }
  EXPECT_EQ(max_queued, 10u);
  // The reader missed nothing: every node's snapshot counter goes up by one each event.
  std::vector<Json> events = events_in(raw);
  EXPECT_GE(events.size(), 12u);
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_EQ(events[i]["AggregateBin1"]["info"]["snapshots"].get<int64_t>(),
              events[i - 1]["AggregateBin1"]["info"]["snapshots"].get<int64_t>() + 1)
        << "event " << i;
  // Closed clients' writers fail at once instead of waiting out the write timeout.
  idle.close();
  reader.close();
  EXPECT_LT(stop_web(), 2.5);
}

// Clients that send their head a line at a time, never finishing it.
struct SlowClients {
  SlowClients(int port, int n) {
    for (int i = 0; i < n; ++i) {
      conns.push_back(std::make_unique<Conn>(port));
      conns.back()->send("GET /AggregateBin1 HTTP/1.1\r\n");
    }
  }
  // One more header line on every connection; how many the server has closed.
  int trickle() {
    int closed = 0;
    for (auto& c : conns) {
      std::string got;
      if (!c->read_some(got, 0ms)) {
        ++closed;
        continue;
      }
      ::send(c->fd(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    }
    return closed;
  }
  std::vector<std::unique_ptr<Conn>> conns;
};

TEST_F(WebFixture, ARequestHeadThatNeverEndsIsCutOffAtTheDeadline) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->set_request_read_deadline(300ms);
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(wait_until([&] { return web->port() != 0; }, 5s));
  SlowClients slow(web->port(), 3);
  int closed = 0;
  for (int i = 0; i < 100 && closed < 3; ++i) {
    closed = slow.trickle();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(get("/AggregateBin1").status, 200);
}

TEST_F(WebFixture, StopClosesEveryClientWhateverItDoes) {
  start_web();
  SlowClients slow(web->port(), 20);
  std::vector<std::unique_ptr<Conn>> streams;
  for (size_t i = 0; i < Web::kMaxStreamsPerClient; ++i) {
    streams.push_back(std::make_unique<Conn>(web->port(), false, 4096));
    streams.back()->get("/stream");  // and never read
  }
  ASSERT_TRUE(wait_until([&] { return web->stream_count() == Web::kMaxStreamsPerClient; }, 5s));
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling.load()) {
      slow.trickle();
      std::this_thread::sleep_for(100ms);
    }
  });
  double took = stop_web();  // returns only once every request thread has ended
  trickling.store(false);
  trickler.join();
  std::cout << "stop with 20 slow clients and 5 stalled streams took " << took << " s\n";
  EXPECT_EQ(slow.trickle(), 20);
}

TEST_F(WebFixture, ConnectionsBeyondTheCapGet503AndTheServiceGoesOn) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->set_max_connections(2);
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(wait_until([&] { return web->port() != 0; }, 5s));
  {
    SlowClients slow(web->port(), 2);
    std::this_thread::sleep_for(200ms);  // both accepted and waiting for their heads
    Reply busy = get("/AggregateBin1");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(busy.header("Content-Length"), std::to_string(busy.body.size()));
    EXPECT_EQ(Json::parse(busy.body)["error"], "the monitor is busy");
  }
  EXPECT_TRUE(wait_until([&] { return get("/AggregateBin1").status == 200; }, 10s));
}

// One client cannot take every connection: beyond its share it is refused, and a client at
// another address is served as before.
TEST_F(WebFixture, ConnectionsBeyondAClientsShareGet503AndOtherClientsAreServed) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  web->set_max_connections_per_client(3);
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(wait_until([&] { return web->port() != 0; }, 5s));
  {
    SlowClients slow(web->port(), 3);  // from ::1
    std::this_thread::sleep_for(200ms);
    Reply busy = get("/AggregateBin1");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("Content-Length"), std::to_string(busy.body.size()));
    EXPECT_NE(Json::parse(busy.body)["error"].get<std::string>().find("at most 3"),
              std::string::npos);
    EXPECT_EQ(get("/AggregateBin1", true).status, 200);  // from 127.0.0.1
  }
  EXPECT_TRUE(wait_until([&] { return get("/AggregateBin1").status == 200; }, 10s));
}

// A head beyond 16 KB or 100 header lines is cut off where it crosses the line and answered
// 431, however much more the client sends; a head within both is served.
TEST_F(WebFixture, RequestHeadsBeyondTheCapsGet431) {
  start_web();
  auto head_of = [](size_t lines, size_t line_size) {
    std::string head = "GET /AggregateBin1 HTTP/1.1\r\nHost: localhost\r\n";
    for (size_t i = 0; i < lines; ++i)
      head += "X-" + std::to_string(i) + ": " + std::string(line_size, 'v') + "\r\n";
    return head + "\r\n";
  };
  struct {
    std::string head;
    int status;
  } cases[] = {
      {head_of(99, 10), 200},                             // Host and 99 more: 100 header lines
      {head_of(100, 10), 431},                            // 101
      {head_of(40, 380), 200},                            // about 15.6 KB
      {head_of(1, 20000), 431}, {head_of(42, 400), 431},  // about 17 KB
  };
  for (const auto& c : cases) {
    Conn conn(web->port());
    conn.send(c.head);
    Reply r = parse_reply(conn.read_all());
    EXPECT_EQ(r.status, c.status) << c.head.size() << " bytes";
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    if (c.status == 431) {
      EXPECT_NE(Json::parse(r.body)["error"].get<std::string>().find("16384 bytes"),
                std::string::npos);
    }
  }
  // A client that sends header lines without end is closed once past the cap.
  Conn endless(web->port());
  endless.send("GET / HTTP/1.1\r\n");
  const std::string line = "X-More: " + std::string(1000, 'x') + "\r\n";
  size_t sent = 0;
  auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    ssize_t n = ::send(endless.fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;  // closed by the server
    if (n > 0) sent += static_cast<size_t>(n);
    if (n < 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(sent, size_t{4} << 20) << "the server kept reading";
  EXPECT_EQ(get("/AggregateBin1").status, 200);
}

// Asking for many ranges of one file must not multiply it: several ranges get the whole body.
TEST_F(WebFixture, SeveralRangesGetTheWholeBodyOnce) {
  start_web();
  auto ranged = [&](const std::string& ranges) {
    Conn c(web->port());
    c.send("GET /static/app.js HTTP/1.1\r\nHost: localhost\r\nRange: " + ranges +
           "\r\nConnection: close\r\n\r\n");
    return parse_reply(c.read_all());
  };
  std::string many = "bytes=0-13";
  for (int i = 0; i < 200; ++i) many += ",0-13";
  Reply whole = ranged(many);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "console.log(1)");
  Reply two = ranged("bytes=0-1,3-4");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body, "console.log(1)");
  Reply one = ranged("bytes=0-2");
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "con");
}

// Out of threads (a pids limit): the connection is refused, the monitor keeps serving and
// stops as usual.
TEST_F(WebFixture, ARequestThreadThatCannotStartRefusesOnlyThatConnection) {
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder);
  std::atomic<int> starts{0};
  web->set_thread_starter([&](std::function<void()> fn) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no threads");
    return std::thread(std::move(fn));
  });
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(wait_until([&] { return web->port() != 0; }, 5s));
  EXPECT_EQ(get("/AggregateBin1").status, 503);
  EXPECT_EQ(get("/AggregateBin1").status, 200);
  stop_web();
}

TEST_F(WebFixture, PortInUseEndsStartWithAnError) {
  start_web();
  EXPECT_TRUE(web->wait_until_bound());
  Web second(objs, plant_mutex, web->port(), folder);
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.wait_until_bound());
}

TEST_F(WebFixture, AddedRoutesNeverTakeANodesCommands) {
  objs.put(std::make_unique<Probe>("metrics"));
  web = std::make_unique<Web>(objs, plant_mutex, 0, folder, "127.0.0.1");
  web->add_route("/metrics", [] { return WebAnswer{200, "route metrics", "text/plain"}; });
  web->add_route("/healthz", [] { return WebAnswer{503, "route healthz", "text/plain"}; });
  thread = std::thread([this] { web->start(); });
  ASSERT_TRUE(web->wait_until_bound());

  Reply health = get("/healthz", true);
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "route healthz");
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");
  // A node keyed "metrics" is answered as a node, overrides included.
  EXPECT_EQ(Json::parse(get("/metrics", true).body)["info"]["ticks"], 0);
  EXPECT_EQ(Json::parse(get("/metrics/override/open/1", true).body)["overrides"]["open"], 1);
  // Only the exact path is the route; anything below it is a node command.
  EXPECT_EQ(get("/healthz/x", true).body, "");
}

TEST_F(WebFixture, StopBeforeStartStillEndsStart) {
  Web w(objs, plant_mutex, 0, folder);
  w.stop();
  auto t0 = Clock::now();
  w.start();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.5);
}

// Stream clients and override requests while a cycle thread ticks the plant: run under
// ThreadSanitizer.
class WebConcurrency : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    // The HTTP library, which ThreadSanitizer cannot see into, fills a function-local static
    // the first time a stream ends; ending one stream here, before the threads under test,
    // orders that first use.
    start_web();
    Conn c(web->port());
    c.get("/stream");
    first_events(c);
    stop_web();
    c.read_all(2000ms);
  }
};

TEST_F(WebConcurrency, StreamsAndOverridesWhileThePlantTicks) {
  start_web();
  std::atomic<bool> running{true};
  std::thread cycle([&] {
    SignalMemory mem;
    double t = 0;
    while (running.load()) {
      {
        std::lock_guard lock(plant_mutex);
        tick_all(objs, t += 0.01, 0.01, mem);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> received(3);
  std::vector<std::thread> clients;
  for (auto& raw : received)
    clients.emplace_back([&, port = web->port()] {
      Conn c(port);
      c.get("/stream");
      while (c.read_some(raw, 50ms)) {
      }
    });
  std::vector<std::thread> operators;
  for (int k = 0; k < 2; ++k)
    operators.emplace_back([&, k] {
      for (int i = 0; i < 40; ++i) {
        Reply r =
            get("/AggregateBin1/override/open/" + std::to_string(k) + "." + std::to_string(i));
        EXPECT_EQ(r.status, 200);
        get(i % 2 ? "/simulator/override/do_not_send/1" : "/Scale1/override/open");
      }
    });
  for (auto& t : operators) t.join();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(web->stream_count(), 3u);
  stop_web();
  for (auto& t : clients) t.join();
  running.store(false);
  cycle.join();
  for (const auto& raw : received) {
    std::vector<Json> events = events_in(raw);
    EXPECT_GE(events.size(), 1u);
    if (!events.empty()) {
      EXPECT_TRUE(events.back()["AggregateBin1"]["overrides"]["open"].is_number());
    }
  }
  EXPECT_EQ(objs.at("AggregateBin1")._overrides.at("open").as_real(),
            objs.at("AggregateBin1").d.at("open").as_real());
}

}  // namespace
}  // namespace zeb
