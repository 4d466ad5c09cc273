// The demo plant driven end to end: the built simulator on the demo structure, with the demo
// controller and the iolink tool talking to it over loopback UDP, and the monitor on its port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "process.h"

namespace zeb::e2e {
namespace {

// The monitor port of the simulator the current test started.
int demo_monitor_port = 7777;

// The body of one GET to the monitor on 127.0.0.1, or "" when nothing answers.
std::string monitor_get(const std::string& target) {
  const std::string out = http_get(target, std::chrono::seconds(3), demo_monitor_port);
  auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

nlohmann::json node_info(const std::string& key) {
  return nlohmann::json::parse(monitor_get("/" + key), nullptr, false)["info"];
}

// The simulator on the demo plant in <sandbox>/work, stopped by its quit file at the end.
class DemoPlant : public ::testing::Test {
 protected:
  void SetUp() override {
    write_demo_plant_and_quick_recipe(box_, ZEB_EXAMPLES_DIR, 2);
    port_ = free_udp_port();
    const std::string monitor_port = free_tcp_port();
    demo_monitor_port = std::stoi(monitor_port);
    sim_ = std::make_unique<Process>(
        ZEB_SIMULATOR_EXE,
        std::vector<std::string>{"--structure-hjson", "structure.hjson", "--port", port_,
                                 "--monitor-port", monitor_port, "--log-file", "sim.log"},
        box_.work());
    ASSERT_TRUE(sim_->wait_for_log("INFO: starting server")) << sim_->err();
  }

  // Runs a companion program from its own folder (each process keeps its own output files).
  std::unique_ptr<Process> start(const std::string& exe, std::vector<std::string> args,
                                 const std::string& folder) {
    fs::create_directories(box_.root / folder);
    return std::make_unique<Process>(exe, std::move(args), box_.root / folder);
  }

  void stop_simulator() {
    box_.write(box_.work() / "quit", "");
    EXPECT_EQ(sim_->wait(std::chrono::seconds(10)), 0) << sim_->err();
  }

  Sandbox box_;
  std::string port_;
  std::unique_ptr<Process> sim_;
};

struct Dosed {
  std::string silo, material;
  double target, dosed;
  std::string verdict;
};

std::vector<Dosed> dosed_lines(const std::string& out) {
  static const std::regex line(
      R"(  (\w+) (\w+): target ([\d.]+) kg, dosed ([-\d.]+) kg, .*, (ok|OUT OF TOLERANCE))");
  std::vector<Dosed> found;
  std::istringstream in(out);
  std::smatch m;
  for (std::string text; std::getline(in, text);)
    if (std::regex_match(text, m, line))
      found.push_back({m[1], m[2], std::stod(m[3]), std::stod(m[4]), m[5]});
  return found;
}

TEST_F(DemoPlant, TwoBatchesWithinToleranceAndEveryKilogramAccountedFor) {
  auto ctl = start(ZEB_DEMO_CONTROLLER_EXE,
                   {"--port", port_, "--structure", "../work/structure.hjson", "--recipe",
                    "../work/recipe.hjson"},
                   "controller");
  ASSERT_EQ(ctl->wait(std::chrono::seconds(150)), 0) << ctl->out() << ctl->err();
  const std::string out = ctl->out();

  const std::map<std::string, double> tolerance{
      {"AggregateSilo1", 6}, {"AggregateSilo2", 6}, {"CementSilo1", 3}, {"WaterSilo1", 2}};
  auto dosed = dosed_lines(out);
  ASSERT_EQ(dosed.size(), 8u) << out;
  double total = 0, loss = 0;
  for (std::size_t batch = 0; batch < 2; ++batch) {
    double solids = 0, water = 0;
    for (std::size_t i = batch * 4; i < batch * 4 + 4; ++i) {
      const Dosed& d = dosed[i];
      EXPECT_EQ(d.verdict, "ok") << d.silo;
      EXPECT_LE(std::abs(d.dosed - d.target), tolerance.at(d.silo)) << d.silo << "\n" << out;
      total += d.dosed;
      (d.material == "Water" ? water : solids) += d.dosed;
    }
    // Mixing binds 20 kg of solids per kg of liquid into 20.7 kg of concrete (densities 2500,
    // 1000 and 2300), so 0.3 kg per kg of liquid bound vanishes; this recipe is short of solids.
    loss += 0.3 * std::min(water, solids / 20);
  }
  EXPECT_NE(out.find("0 sequence errors reported by the I/O unit"), std::string::npos) << out;
  EXPECT_EQ(sim_->err().find("err: seq"), std::string::npos);

  const auto mixer = node_info("Mixer1");
  EXPECT_LT(std::abs(mixer["d"]["level"].get<double>()), 1e-9) << mixer.dump();
  EXPECT_LT(std::abs(mixer["amount"].get<double>()), 1e-6) << mixer.dump();
  const double delivered = node_info("TruckMeter")["amount_since_reset"].get<double>();
  EXPECT_NEAR(delivered, total - loss, 2.5) << "dosed " << total << ", mixing loss " << loss;
  // The water the controller counted in pulses is the water that flowed (1 kg per pulse).
  const double water_flowed = node_info("WaterMeter1")["amount_since_reset"].get<double>();
  EXPECT_NEAR(water_flowed, dosed[3].dosed + dosed[7].dosed, 2.0);

  stop_simulator();
}

TEST_F(DemoPlant, ControllerStopsOnASiloGateThatNeverReportsClosed) {
  ASSERT_NE(monitor_get("/AggregateSilo1/override/sig_is_closed_state/0")
                .find("\"sig_is_closed_state\":0"),
            std::string::npos);
  auto ctl = start(ZEB_DEMO_CONTROLLER_EXE,
                   {"--port", port_, "--structure", "../work/structure.hjson", "--recipe",
                    "../work/recipe.hjson", "--batches", "1"},
                   "controller");
  ASSERT_EQ(ctl->wait(std::chrono::seconds(60)), 1) << ctl->out() << ctl->err();
  EXPECT_NE(ctl->out().find("FAULT: AggregateSilo1: gate not closed before dosing: closed switch "
                            "IORSH_DI_011 reads 0"),
            std::string::npos)
      << ctl->out();
  EXPECT_NE(ctl->out().find("every output is off"), std::string::npos);
  const std::string both = ctl->out() + ctl->err();
  EXPECT_EQ(both.find("gate not closed"), both.rfind("gate not closed")) << "reported once";
  // Nothing was poured: the aggregate scale still reads empty.
  EXPECT_EQ(node_info("AggregateScale1")["d"]["out_raw"], 0);
  stop_simulator();
}

TEST_F(DemoPlant, IolinkPrintsTheAnswerAndWatchesItChange) {
  // The emulator answers from the moment it starts, the monitor may come up before the first
  // pass has written the inputs: ask again until an answer shows them.
  std::unique_ptr<Process> once;
  for (int attempt = 0; attempt < 50; ++attempt) {
    once = start(ZEB_IOLINK_EXE, {"--port", port_}, "iolink1");
    ASSERT_EQ(once->wait(), 0) << once->err();
    if (once->out().find("digital inputs set: none") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The silo gates report closed and the aggregate silo its level 0.75 of 8191.
  EXPECT_TRUE(std::regex_search(once->out(), std::regex("digital inputs set:[ 0-9]* 11 ")))
      << once->out();
  EXPECT_NE(once->out().find(" 10=6143"), std::string::npos) << once->out();

  // Opening AggregateSilo1's gate: the closed switch drops, the open one comes, the scale rises.
  auto watch = start(ZEB_IOLINK_EXE, {"--port", port_, "--do", "0=1", "--watch", "50"}, "iolink2");
  ASSERT_TRUE(watch->running());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  watch->signal(SIGINT);
  ASSERT_EQ(watch->wait(), 0) << watch->err();
  const std::string out = watch->out();
  EXPECT_NE(out.find("DI 11: 1 -> 0"), std::string::npos) << out;
  EXPECT_NE(out.find("DI 10: 0 -> 1"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("AI 00: \\d+ -> \\d+"))) << out;
  EXPECT_LT(out.find("DI 11: 1 -> 0"), out.find("DI 10: 0 -> 1"));

  auto bad = start(ZEB_IOLINK_EXE, {"--port", port_, "--do", "128=1"}, "iolink3");
  EXPECT_EQ(bad->wait(), 2);
  EXPECT_NE(bad->err().find("--do 128=1: index must be a whole number from 0 to 127"),
            std::string::npos)
      << bad->err();
  auto nobody = start(ZEB_IOLINK_EXE, {"--port", free_udp_port(), "--timeout", "200"}, "iolink4");
  EXPECT_EQ(nobody->wait(), 1);
  EXPECT_NE(nobody->err().find("no answer from localhost:"), std::string::npos) << nobody->err();
  stop_simulator();
}

// Regression: with the monitor port taken by another simulator, scripts/run-demo took that one's
// /healthz for its own and the demo controller dosed the other plant. Here the build folder
// holds stand-ins: a "simulator" that stays up without a monitor, and a "demo-controller" that
// leaves a mark when started.
TEST(RunDemo, NeverDrivesAnotherPlantOnItsMonitorPort) {
  Sandbox box;
  box.write(box.work() / "plant.hjson", "General: {_type: \"General\", sig_pc: \"IORSH_DI_000\"}\n");
  const std::string monitor_port = free_tcp_port();
  Process other(ZEB_SIMULATOR_EXE,
                {"--structure-hjson", "plant.hjson", "--port", free_udp_port(), "--monitor-port",
                 monitor_port, "--log-file", "other.log"},
                box.work());
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = http_get("/healthz", std::chrono::seconds(1), std::stoi(monitor_port)).find(" 200 ") !=
         std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << other.err();

  const fs::path fake = box.root / "fake-build";
  const fs::path mark = box.root / "controller-ran";
  box.write(fake / "simulator", "#!/bin/sh\nexec sleep 60\n");
  box.write(fake / "demo-controller", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  for (const char* exe : {"simulator", "demo-controller"})
    fs::permissions(fake / exe, fs::perms::owner_all, fs::perm_options::add);
  fs::create_directories(box.root / "demo");
  const std::string script = std::string(ZEB_EXAMPLES_DIR) + "/../scripts/run-demo";
  Process demo("/usr/bin/env",
               {"PORT=" + free_udp_port(), "MONITOR_PORT=" + monitor_port, "sh", script,
                fake.string()},
               box.root / "demo");
  EXPECT_EQ(demo.wait(std::chrono::seconds(40)), 1) << demo.out() << demo.err();
  EXPECT_FALSE(fs::exists(mark)) << "the controller was started against another plant";
  EXPECT_NE(demo.out().find("another program answers on TCP port " + monitor_port +
                            ", not the simulator started here"),
            std::string::npos)
      << demo.out();
  EXPECT_NE(demo.out().find("try: make demo PORT=2001 MONITOR_PORT=7778"), std::string::npos);

  box.write(box.work() / "quit", "");
  EXPECT_EQ(other.wait(std::chrono::seconds(10)), 0) << other.err();
}

}  // namespace
}  // namespace zeb::e2e
