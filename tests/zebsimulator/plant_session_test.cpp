// The plant session: two plants in one process, each on its own ports and with its own plant,
// counters and mutex; and plant-test's runner on the session (its monitor's routes, pulse
// counting held off until the first pass, the plant files' checks).
#include "zebsimulator/app/plant_session.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "../zeblib/temp_dir.h"
#include "cement_line_plant.h"
#include "zeblib/config/config_error.h"
#include "zeblib/config/hjson.h"
#include "zeblib/link/io_client.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/app/scenario_runner.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/scenario/loader.h"

namespace zeb {
namespace {

using namespace std::chrono_literals;

Structure session_test_plant() {
  return value_from_json(parse_hjson(kCementLinePlant, "plant")).as_map();
}

// A port nothing listens on right now, of the given socket type.
int session_test_free_port(int type) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Status and body of GET `path` on the monitor at `port`; status 0 when nothing answered.
std::pair<int, std::string> session_test_get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(3);
  const httplib::Result r = client.Get(path);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// The controller's packet: digital output `on` set (-1: none), counters over inputs 16 to 23.
OutPacket2 session_test_packet(int on) {
  OutPacket2 out;
  out.fill_default();
  out.counters_offset = 2;
  if (on >= 0) set_digital_bit(out.digital, static_cast<size_t>(on), true);
  return out;
}

bool session_test_wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A cement line in a session of its own, its monitor on a free port and its cycle on a thread.
struct RunningPlant {
  RunningPlant() : session(options()) {
    session.open_link();
    session.build(session_test_plant());
    session.start();
    cycle = std::thread([this] { session.run(run_flag); });
    EXPECT_TRUE(session.monitor_bound());
  }
  ~RunningPlant() { stop(); }
  static SessionOptions options() {
    SessionOptions o;
    o.monitor_port = 0;
    o.monitor_host = "127.0.0.1";
    o.monitor_files = "/nonexistent/zebsim-session-test-page";
    return o;
  }
  void stop() {
    run_flag = false;
    if (cycle.joinable()) cycle.join();
    session.stop();
  }
  std::pair<int, std::string> get(const std::string& path) {
    return session_test_get(session.monitor_port(), path);
  }
  Value memory(const std::string& name) {
    return session.with_plant([&](NodeMap&, SignalMemory& mem) { return mem.get(name); });
  }

  PlantSession session;
  std::atomic<bool> run_flag{true};
  std::thread cycle;
};

// Two plants in one process: the one a controller drives opens its silo and counts the pulse,
// the idle one sees neither the packets nor the pulse; stopping the first leaves the second
// running and answering.
TEST(PlantSessionConcurrency, TwoSessionsEachSeeOnlyTheirOwnPlantAndCounters) {
  RunningPlant driven, idle;
  ASSERT_NE(driven.session.io_port(), idle.session.io_port());
  ASSERT_NE(driven.session.monitor_port(), idle.session.monitor_port());
  ASSERT_TRUE(session_test_wait([&] { return driven.get("/healthz").first == 200; }, 5s));
  ASSERT_TRUE(session_test_wait([&] { return idle.get("/healthz").first == 200; }, 5s));

  IoClient controller("127.0.0.1", static_cast<uint16_t>(driven.session.io_port()));
  std::optional<InPacket2> reply;
  // DO 4 opens the silo; its "open" input DI 20 is counter 4 of block 2.
  ASSERT_TRUE(session_test_wait(
      [&] {
        reply = controller.exchange(session_test_packet(4), 500ms);
        return reply && reply->counters[4] == 1;
      },
      10s))
      << "the silo's open input rose once";
  EXPECT_EQ(reply->counters[5], 0) << "its closed input fell, and a fall is no pulse";
  EXPECT_EQ(driven.memory("IORSH_DI_020"), Value(1));
  EXPECT_EQ(idle.memory("IORSH_DI_020"), Value(0)) << "the idle plant's silo stayed shut";
  EXPECT_EQ(idle.memory("IORSH_DO_004"), Value(0));
  EXPECT_GT(driven.session.link_figures().packets_received, 0u);
  EXPECT_EQ(driven.session.link_figures().counters[4], 1);
  EXPECT_EQ(idle.session.link_figures().packets_received, 0u);
  EXPECT_EQ(idle.session.link_figures().counters, (std::array<int64_t, 8>{}));
  const auto [status, io] = idle.get("/simulator/io");
  EXPECT_EQ(status, 200);
  EXPECT_NE(io.find("\"packets_received\":0"), std::string::npos) << io;
  const std::string metrics = driven.get("/metrics").second;
  EXPECT_NE(metrics.find("zebsim_link_pulse_counter{index=\"4\"} 1\n"), std::string::npos)
      << metrics;

  driven.stop();
  const uint64_t passes = idle.session.passes();
  EXPECT_TRUE(session_test_wait([&] { return idle.session.passes() > passes + 10; }, 5s))
      << "the other plant's cycle runs on";
  EXPECT_EQ(idle.get("/healthz").first, 200);
  EXPECT_EQ(driven.get("/healthz").first, 0) << "the stopped plant's monitor is gone";
}

// The state applied over the plant as read: after the nodes are built, before anything runs;
// an error in it stops the build.
TEST(PlantSession, InitialStateGoesOverThePlantBeforeItRuns) {
  SessionOptions options;
  bool applied = false;
  options.initial_state = [&applied](NodeMap& objs, SignalMemory& mem, AntiRouter&) {
    applied = objs.find("CementSilo1") != nullptr && mem.get("IORSH_DI_020") == Value(0);
    objs.at("CementSilo1").set_override("sig_is_open_value", 1);
  };
  PlantSession session(std::move(options));
  session.open_link();
  session.build(session_test_plant());
  EXPECT_TRUE(applied) << "every node is built and the memory initialised";
  EXPECT_EQ(session.router().stats().replies_sent, 0u);

  SessionOptions failing;
  failing.initial_state = [](NodeMap&, SignalMemory&, AntiRouter&) {
    throw ConfigError("no node named Silo9; remove it from the state", "plant-state.hjson");
  };
  PlantSession refused(std::move(failing));
  refused.open_link();
  EXPECT_THROW(refused.build(session_test_plant()), ConfigError);
}

// read_plant serves both programs: a plant file given as a folder is named with its option.
TEST(PlantSession, PlantFilesMustBeRegularFiles) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  const std::string folder = dir / "folder";
  const std::string file = dir / "base.ini";
  std::ofstream(file) << "[x]\n";
  struct Case {
    const char* option;
    PlantSource source;
  };
  const Case cases[] = {
      {"--structure-hjson", {folder, {}, {}, {}}},
      {"--base-ini", {{}, folder, file, file}},
      {"--parameters-ini", {{}, file, folder, file}},
      {"--settings-ini", {{}, file, file, folder}},
  };
  for (const Case& c : cases) {
    try {
      read_plant(c.source);
      ADD_FAILURE() << c.option << ": no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string(c.option) + ": '" + folder + "' is not a regular file");
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.option << ": " << e.what();
    }
  }
}

// plant-test's runner: its monitor serves the I/O view, /healthz and /metrics like the
// simulator's, and a counting controller sees no pulse from the plant's first written inputs
// (the silo's and the bin's closed inputs are 1 from the first pass on).
TEST(PlantSessionConcurrency, RunnerServesEveryRouteAndCountsNoPulseBeforeTheFirstPass) {
  testing::TempDir dir;
  const Structure structure = session_test_plant();
  NodeMap objs = make_objs(structure, class_table());
  SignalMemory mem;
  mem_init(mem);
  tick_all(objs, 0.0, kCyclePeriod, mem);
  Scenario scenario = load_scenario_text("{\n  name: idle\n  steps: [{wait: 1.5}]\n}\n",
                                         "idle.hjson", objs, mem, false);
  RunnerSettings settings;
  settings.port = session_test_free_port(SOCK_DGRAM);
  settings.monitor_port = session_test_free_port(SOCK_STREAM);
  settings.monitor_files = dir / "no-page";
  settings.output_dir = dir.path();

  std::atomic<bool> done{false};
  std::vector<std::array<uint16_t, 8>> counts;
  std::map<std::string, int> routes;
  std::thread controller([&] {
    IoClient client("127.0.0.1", static_cast<uint16_t>(settings.port));
    while (!done.load()) {
      if (auto reply = client.exchange(session_test_packet(-1), 100ms))
        counts.push_back(reply->counters);
      for (const char* route : {"/simulator/io", "/healthz", "/metrics"})
        if (routes[route] != 200)
          routes[route] = session_test_get(*settings.monitor_port, route).first;
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::atomic<bool> interrupted{false};
  const ScenarioResult result =
      run_scenario(scenario, structure, settings, interrupted, [](const std::string&) {});
  done = true;
  controller.join();
  EXPECT_TRUE(result.passed) << result.message;
  ASSERT_FALSE(counts.empty()) << "the emulator answered";
  const auto phantom = std::find_if(counts.begin(), counts.end(),
                                    [](const auto& c) { return c != std::array<uint16_t, 8>{}; });
  EXPECT_TRUE(phantom == counts.end())
      << "a phantom pulse in reply " << (phantom - counts.begin()) << " of " << counts.size();
  EXPECT_EQ(routes, (std::map<std::string, int>{
                        {"/healthz", 200}, {"/metrics", 200}, {"/simulator/io", 200}}));
}

}  // namespace
}  // namespace zeb
