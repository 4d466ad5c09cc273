// CPU of the simulator program (all its threads, from /proc/<pid>/stat) on plants of several
// sizes and kinds while a controller exchanges packets with it at 100 Hz with every output on;
// the demo plant also idle, with no controller. Each plant runs in a program of its own, on
// free ports, in a folder of its own. First, for reference, a process that only wakes on the
// same 10 ms beat, which no simulator can go below.
// Usage: plant_cpu <demo structure.hjson> [seconds per plant] [simulator program]
//   (10 s by default; the simulator built alongside by default)
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_plants.h"
#include "bench_support.h"
#include "zeblib/io_client.h"
#include "zeblib/packet.h"
#include "zeblib/value_json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using zeb::bench::free_port;

struct Row {
  std::string name;
  std::string goal;
  std::optional<zeb::Structure> plant;  // nothing: the demo plant's document
  bool controller = true;
};

// Every digital output on, every analog output at full speed.
zeb::OutPacket2 all_on() {
  zeb::OutPacket2 out;
  out.fill_default();
  for (std::size_t i = 0; i < 128; ++i) zeb::set_digital_bit(out.digital, i, true);
  out.analog.fill(4096);
  return out;
}

// CPU percent of one core the program used over `secs`; nothing when it did not run through.
std::optional<double> measure(const std::string& exe, const Row& row, const fs::path& demo,
                              double secs) {
  const fs::path dir =
      fs::temp_directory_path() / ("zeb-plant-cpu-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path plant = demo;
  if (row.plant) {
    plant = dir / "plant.hjson";
    std::ofstream(plant) << zeb::value_to_json(zeb::Value(*row.plant)).dump(1);
  }
  const uint16_t port = free_port(SOCK_DGRAM);
  const pid_t sim = zeb::bench::spawn_quiet(
      exe,
      {"--structure-hjson", plant.string(), "--port", std::to_string(port), "--monitor-port",
       std::to_string(free_port(SOCK_STREAM)), "--log-file", (dir / "simulator.log").string()},
      dir.string());
  if (sim < 0) {
    std::fprintf(stderr, "cannot start %s\n", exe.c_str());
    return std::nullopt;
  }
  std::optional<double> cpu;
  {
    zeb::IoClient controller("::1", port);
    const zeb::OutPacket2 out = all_on();
    const auto wait = std::chrono::milliseconds(100);
    // Start-up: until the program answers; the idle row never sends (a peer once heard gets
    // repeats), it gives the small demo plant two seconds.
    bool up = !row.controller;
    if (up) std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 300 && !up; ++i) up = controller.exchange(out, wait).has_value();
    // Settle for two seconds in the row's own mode, then measure.
    auto next = Clock::now();
    auto run_for = [&](double s) {
      const auto end = Clock::now() + std::chrono::duration<double>(s);
      if (!row.controller) {
        std::this_thread::sleep_until(end);
        return;
      }
      while (Clock::now() < end) {
        controller.exchange(out, wait);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    };
    if (up) {
      run_for(2);
      const double cpu0 = zeb::bench::process_cpu_seconds(sim);
      const auto start = Clock::now();
      run_for(secs);
      const double cpu1 = zeb::bench::process_cpu_seconds(sim);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      int st = 0;
      if (cpu0 >= 0 && cpu1 >= 0 && ::waitpid(sim, &st, WNOHANG) == 0)
        cpu = 100 * (cpu1 - cpu0) / wall;
    }
  }
  ::kill(sim, SIGTERM);
  int st = 0;
  ::waitpid(sim, &st, 0);
  if (!cpu) std::fprintf(stderr, "%s: the program did not run through; its log is kept in %s\n",
                         row.name.c_str(), dir.c_str());
  else fs::remove_all(dir);
  return cpu;
}

// The floor under the idle row: CPU of a process that only wakes on the simulator's 10 ms beat
// and does nothing, the cost of the wake-ups themselves on this machine.
std::optional<double> beat_floor(double secs) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto next = Clock::now();
    for (;;) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  if (child < 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = zeb::bench::process_cpu_seconds(child);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  const double cpu1 = zeb::bench::process_cpu_seconds(child);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  if (cpu0 < 0 || cpu1 < 0) return std::nullopt;
  return 100 * (cpu1 - cpu0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "Usage: plant_cpu <demo structure.hjson> [seconds per plant] [simulator]\n");
    return 2;
  }
  const fs::path demo = fs::absolute(argv[1]);
  const double secs = argc > 2 ? std::atof(argv[2]) : 10;
  const std::string exe = argc > 3 ? fs::absolute(argv[3]).string() : ZEB_SIMULATOR_EXE;
  namespace plants = zeb::bench_plants;
  const zeb::Map silo_source{{"_type", "Silo"}, {"sig_open", "IORSH_DO_001"}, {"amount", 1e9}};
  const std::vector<Row> rows = {
      {"demo plant, no controller (idle)", "< 0.5 %", std::nullopt, false},
      {"184-node plant of every class", "< 3 %", plants::every_class_plant()},
      {"1,000 nodes: lifts, mixers, lifted mixers", "< 10 %", plants::lift_mixer_plant()},
      {"1,000 nodes: belt conveyers, screws, carts, chutes", "< 10 %",
       plants::transport_plant("AggregateSilo", silo_source)},
      {"1,000 nodes: silos, bins, scales, flowmeters", "< 10 %", plants::storage_plant()},
  };
  int status = 0;
  std::printf("program CPU (all threads) over %.0f s per plant, controller at 100 Hz\n", secs);
  // Started first, while this program has no other threads.
  if (const std::optional<double> floor = beat_floor(secs)) {
    const std::string figure = zeb::bench::fixed(*floor, 2, "%");
    std::printf("  %-55s %10s   (this machine's floor)\n",
                "a process that only wakes every 10 ms", figure.c_str());
    zeb::bench::print_figure("program CPU, floor: a process that only wakes every 10 ms", figure,
                             "-");
  }
  for (const Row& row : rows) {
    const std::optional<double> cpu = measure(exe, row, demo, secs);
    const std::string figure = cpu ? zeb::bench::fixed(*cpu, 2, "%") : "failed";
    std::printf("  %-55s %10s   (goal %s)\n", row.name.c_str(), figure.c_str(), row.goal.c_str());
    zeb::bench::print_figure("program CPU, " + row.name, figure, row.goal);
    if (!cpu) status = 1;
  }
  return status;
}
