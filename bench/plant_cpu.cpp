// CPU of the simulator program (all its threads, from /proc/<pid>/stat) on plants of several
// sizes and kinds while a controller exchanges packets with it at 100 Hz with every output on;
// the demo plant also idle, with no controller. Each plant runs in a program of its own, on
// free ports, in a folder of its own. First, for reference, the floors no simulator can go
// below: a process that only wakes on the same 10 ms beat, and one that besides answers every
// packet of a controller at 100 Hz (a UDP echo); the demo rows are also given as ratios to
// the floor of the same wake-ups, which a busy machine moves less than the bare figures.
// Usage: plant_cpu <demo structure.hjson> [seconds per plant] [simulator program]
//   (10 s by default; the simulator built alongside by default)
#include <netinet/in.h>
#include <poll.h>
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
#include <tuple>
#include <vector>

#include "bench_plants.h"
#include "bench_support.h"
#include "zeblib/link/io_client.h"
#include "zeblib/link/packet.h"
#include "zeblib/value/value_json.h"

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

// The controller exchanges the inputs IORSH_DI_000 to 127 and IORSH_AI_00 to 63 only, and the
// program refuses to start a plant that drives inputs beyond them. The large plants of the
// benchmarks number their inputs on past those (in-process, every node keeps inputs of its
// own); for the program, each such input is folded into the exchanged range, so that some
// nodes share an input, which the plant check only warns of.
zeb::Structure exchanged_inputs_only(const zeb::Structure& plant) {
  auto fold = [](const std::string& text) -> std::string {
    for (const auto& [prefix, count, width] :
         {std::tuple{"IORSH_DI_", 128, 3}, std::tuple{"IORSH_AI_", 64, 2}}) {
      const std::string p = prefix;
      if (text.rfind(p, 0) != 0 || text.size() == p.size()) continue;
      const std::string digits = text.substr(p.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
        continue;
      const int n = std::stoi(digits);
      if (n < count) return text;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%0*d", prefix, width, n % count);
      return buf;
    }
    return text;
  };
  zeb::Structure out;
  for (const auto& [key, node] : plant) {
    if (!node.is_map()) {
      out.set(key, node);
      continue;
    }
    zeb::Map folded;
    for (const auto& [k, v] : node.as_map())
      folded.set(k, v.is_str() ? zeb::Value(fold(v.as_str())) : v);
    out.set(key, zeb::Value(folded));
  }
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
    std::ofstream(plant) << zeb::value_to_json(zeb::Value(exchanged_inputs_only(*row.plant)))
                                .dump(1);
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

// The floor under the demo plant with a controller: CPU of a process that keeps the 10 ms
// beat and answers every packet of a controller exchanging at 100 Hz with every output on
// (a well-formed reply of the I/O unit's size), and does nothing else.
std::optional<double> echo_floor(double secs) {
  const uint16_t port = free_port(SOCK_DGRAM);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    zeb::InPacket2 reply;
    reply.fill_default();
    reply.fill_checksum();
    const std::vector<uint8_t> bytes = reply.to_buffer();
    std::vector<uint8_t> buf(65536);
    auto next = Clock::now() + std::chrono::milliseconds(10);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) {
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        auto* peer = reinterpret_cast<sockaddr*>(&from);
        if (::recvfrom(fd, buf.data(), buf.size(), 0, peer, &len) >= 0)
          ::sendto(fd, bytes.data(), bytes.size(), 0, peer, len);
        continue;
      }
      next += std::chrono::milliseconds(10);  // the beat: nothing to do on it
    }
  }
  if (child < 0) return std::nullopt;
  std::optional<double> cpu;
  {
    zeb::IoClient controller("::1", port);
    const zeb::OutPacket2 out = all_on();
    const auto wait = std::chrono::milliseconds(100);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) up = controller.exchange(out, wait).has_value();
    auto next = Clock::now();
    auto run_for = [&](double s) {
      const auto end = Clock::now() + std::chrono::duration<double>(s);
      while (Clock::now() < end) {
        controller.exchange(out, wait);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    };
    if (up) {
      run_for(1);
      const double cpu0 = zeb::bench::process_cpu_seconds(child);
      const auto start = Clock::now();
      run_for(secs);
      const double cpu1 = zeb::bench::process_cpu_seconds(child);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      if (cpu0 >= 0 && cpu1 >= 0) cpu = 100 * (cpu1 - cpu0) / wall;
    }
  }
  ::kill(child, SIGKILL);
  int st = 0;
  ::waitpid(child, &st, 0);
  return cpu;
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
      {"demo plant, controller at 100 Hz", "-", std::nullopt, true},
      {"184-node plant of every class", "< 3 %", plants::every_class_plant()},
      {"1,000 nodes: lifts, mixers, lifted mixers", "< 10 %", plants::lift_mixer_plant()},
      {"1,000 nodes: belt conveyers, screws, carts, chutes", "< 10 %",
       plants::transport_plant("AggregateSilo", silo_source)},
      {"1,000 nodes: silos, bins, scales, flowmeters", "< 10 %", plants::storage_plant()},
  };
  int status = 0;
  std::printf("program CPU (all threads) over %.0f s per plant, controller at 100 Hz\n", secs);
  // Started first, while this program has no other threads.
  const std::optional<double> floor = beat_floor(secs);
  if (floor) {
    const std::string figure = zeb::bench::fixed(*floor, 2, "%");
    std::printf("  %-55s %10s   (this machine's floor)\n",
                "a process that only wakes every 10 ms", figure.c_str());
    zeb::bench::print_figure("program CPU, floor: a process that only wakes every 10 ms", figure,
                             "-");
  }
  const std::optional<double> echo = echo_floor(secs);
  if (echo) {
    const std::string figure = zeb::bench::fixed(*echo, 2, "%");
    std::printf("  %-55s %10s   (the floor with a controller)\n",
                "a process that wakes every 10 ms and echoes 100 Hz", figure.c_str());
    zeb::bench::print_figure(
        "program CPU, floor: a process that wakes every 10 ms and echoes 100 Hz", figure, "-");
  }
  // The demo rows against the floor of the same wake-ups, measured in this run.
  auto ratio = [](const std::string& name, const std::optional<double>& cpu,
                  const std::optional<double>& base, const std::string& goal) {
    if (!cpu || !base || *base <= 0) return;
    const std::string figure = zeb::bench::fixed(*cpu / *base, 2, "x");
    std::printf("  %-55s %10s   (goal %s)\n", name.c_str(), figure.c_str(), goal.c_str());
    zeb::bench::print_figure("program CPU, " + name, figure, goal);
  };
  for (const Row& row : rows) {
    const std::optional<double> cpu = measure(exe, row, demo, secs);
    const std::string figure = cpu ? zeb::bench::fixed(*cpu, 2, "%") : "failed";
    std::printf("  %-55s %10s   (goal %s)\n", row.name.c_str(), figure.c_str(), row.goal.c_str());
    zeb::bench::print_figure("program CPU, " + row.name, figure, row.goal);
    if (!cpu) status = 1;
    if (&row == &rows[0]) ratio("demo plant idle / the 10 ms floor", cpu, floor, "<= 2x");
    if (&row == &rows[1])
      ratio("demo plant, controller at 100 Hz / the echo floor", cpu, echo, "<= 1.5x");
  }
  return status;
}
