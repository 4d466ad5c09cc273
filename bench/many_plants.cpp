// Many demo plants on one machine, each run as it would be in a plant: the simulator program
// on the demo plant with the demo controller dosing batch after batch against it, every pair
// on free ports, in a folder of its own with its own log files. Over the measured window it
// reports the simulators' CPU together (percent of one core) and, per plant, the simulator's
// CPU, its cycle period (from the period histogram of its /metrics), the doses and whether
// each was within the recipe's tolerance. Besides, how busy the machine was meanwhile: on a
// shared machine the other programs' share says how far the figures can be trusted.
// Usage: many_plants <demo folder> [plants] [seconds] [simulator] [demo-controller]
//   (50 plants, 90 s measured; the programs built alongside by default)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What a plant's /metrics says of its cycle at one moment.
struct CycleFigures {
  std::map<double, double> period_le;  // bound (s) -> periods no longer, cumulative
  double periods = 0;
  double passes = 0;
  double overruns = 0;
};

struct Plant {
  fs::path dir;
  uint16_t port = 0, monitor_port = 0;
  pid_t simulator = -1, controller = -1;
  bool up = false;
  double cpu0 = 0, cpu1 = 0, controller_cpu0 = 0, controller_cpu1 = 0;
  std::optional<CycleFigures> cycle0, cycle1;
  int controller_status = -1;
  // From the controller's report.
  int batches = 0, doses = 0, doses_out = 0;
  bool fault = false;
};

// The body of GET `path` from the monitor on `port` of this machine; nothing when it does not
// answer 200.
std::optional<std::string> http_get(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[16384];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t body = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 200", 0) != 0 && got.rfind("HTTP/1.0 200", 0) != 0) return std::nullopt;
  if (body == std::string::npos) return std::nullopt;
  return got.substr(body + 4);
}

// The cycle's figures from a /metrics text.
std::optional<CycleFigures> cycle_figures(uint16_t monitor_port) {
  const std::optional<std::string> text = http_get(monitor_port, "/metrics");
  if (!text) return std::nullopt;
  CycleFigures f;
  bool any = false;
  std::istringstream lines(*text);
  const std::string bucket = "zebsim_cycle_period_seconds_bucket{le=\"";
  for (std::string line; std::getline(lines, line);) {
    const size_t blank = line.rfind(' ');
    if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
    const std::string name = line.substr(0, blank);
    const double value = std::atof(line.c_str() + blank + 1);
    if (name.rfind(bucket, 0) == 0) {
      const std::string le = name.substr(bucket.size(), name.size() - bucket.size() - 2);
      if (le != "+Inf") f.period_le[std::atof(le.c_str())] = value;
      any = true;
    } else if (name == "zebsim_cycle_period_seconds_count") {
      f.periods = value;
    } else if (name == "zebsim_passes_total") {
      f.passes = value;
    } else if (name == "zebsim_cycle_overruns_total") {
      f.overruns = value;
    }
  }
  if (!any) return std::nullopt;
  return f;
}

// The least bound (seconds) that 99 % of the periods between two readings stay within; -1
// when no period fell between them, infinity when more than 1 % exceeded every bound.
double period_p99_bound(const CycleFigures& a, const CycleFigures& b) {
  const double n = b.periods - a.periods;
  if (n <= 0) return -1;
  for (const auto& [bound, le] : b.period_le) {
    const auto before = a.period_le.find(bound);
    const double within = le - (before == a.period_le.end() ? 0 : before->second);
    if (within >= 0.99 * n) return bound;
  }
  return 1.0 / 0.0;
}

// Reads the demo controller's output: batches reported, doses, doses out of tolerance, a fault.
void read_report(Plant& p) {
  std::ifstream in(p.dir / "controller.out");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("batch ", 0) == 0 && line.find(" report:") != std::string::npos) ++p.batches;
    if (line.find(" kg, dosed ") != std::string::npos) {
      ++p.doses;
      if (line.find("OUT OF TOLERANCE") != std::string::npos) ++p.doses_out;
    }
    if (line.rfind("FAULT:", 0) == 0) p.fault = true;
  }
}

// Jiffies the whole machine has spent busy and in all, from /proc/stat.
std::pair<double, double> machine_jiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double busy = 0, total = 0;
  for (int i = 0; i < 10; ++i) {
    double v = 0;
    if (!(in >> v)) break;
    total += v;
    if (i != 3 && i != 4) busy += v;  // idle and iowait
  }
  return {busy, total};
}

std::string ms(double seconds) { return zeb::bench::fixed(seconds * 1e3, 1, "ms"); }

// Waits up to `seconds` for `pid` to end; its exit status, or -1 when it is still running.
int wait_for(pid_t pid, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    if (Clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "Usage: many_plants <demo folder> [plants] [seconds] [simulator] "
                 "[demo-controller]\n");
    return 2;
  }
  const fs::path demo = fs::absolute(argv[1]);
  const int count = argc > 2 ? std::atoi(argv[2]) : 50;
  const double secs = argc > 3 ? std::atof(argv[3]) : 90;
  const std::string simulator = argc > 4 ? fs::absolute(argv[4]).string() : ZEB_SIMULATOR_EXE;
  const std::string controller =
      argc > 5 ? fs::absolute(argv[5]).string() : ZEB_DEMO_CONTROLLER_EXE;
  if (count < 1 || secs <= 0 || !fs::exists(demo / "structure.hjson") ||
      !fs::exists(demo / "recipe.hjson")) {
    std::fprintf(stderr,
                 "many_plants: needs a folder holding structure.hjson and recipe.hjson, at least "
                 "one plant and a positive number of seconds\n");
    return 2;
  }
  const fs::path root =
      fs::temp_directory_path() / ("zeb-many-plants-" + std::to_string(::getpid()));
  std::vector<Plant> plants(static_cast<size_t>(count));
  std::set<uint16_t> taken;
  auto fresh_port = [&taken](int type) {
    for (;;) {
      const uint16_t p = zeb::bench::free_port(type);
      if (taken.insert(p).second) return p;
    }
  };
  std::printf("%d demo plants, each with the demo controller, %.0f s measured\n", count, secs);
  int started = 0;
  for (int i = 0; i < count; ++i) {
    Plant& p = plants[static_cast<size_t>(i)];
    char name[32];
    std::snprintf(name, sizeof name, "plant-%02d", i + 1);
    p.dir = root / name;
    fs::create_directories(p.dir);
    fs::copy_file(demo / "structure.hjson", p.dir / "structure.hjson");
    fs::copy_file(demo / "recipe.hjson", p.dir / "recipe.hjson");
    p.port = fresh_port(SOCK_DGRAM);
    p.monitor_port = fresh_port(SOCK_STREAM);
    p.simulator = zeb::bench::spawn_program(
        simulator,
        {"--structure-hjson", "structure.hjson", "--port", std::to_string(p.port),
         "--monitor-port", std::to_string(p.monitor_port), "--monitor-host", "127.0.0.1",
         "--log-file", "simulator.log"},
        p.dir, p.dir / "simulator.out");
    if (p.simulator < 0) std::fprintf(stderr, "cannot start %s\n", simulator.c_str());
    else ++started;
  }
  // Up when /healthz answers 200 (its first pass made); a loaded machine may take a while.
  const auto give_up = Clock::now() + std::chrono::seconds(30 + count);
  for (Plant& p : plants) {
    while (p.simulator >= 0 && !p.up && Clock::now() < give_up) {
      p.up = http_get(p.monitor_port, "/healthz").has_value();
      if (!p.up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (p.up)
      p.controller = zeb::bench::spawn_program(
          controller,
          {"--port", std::to_string(p.port), "--batches", "0", "--structure", "structure.hjson",
           "--recipe", "recipe.hjson"},
          p.dir, p.dir / "controller.out");
  }
  // Every controller has found its plant and the start-up work is done before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (Plant& p : plants) {
    if (p.controller < 0) continue;
    p.cycle0 = cycle_figures(p.monitor_port);
    p.cpu0 = zeb::bench::process_cpu_seconds(p.simulator);
    p.controller_cpu0 = zeb::bench::process_cpu_seconds(p.controller);
  }
  const auto [busy0, total0] = machine_jiffies();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  for (Plant& p : plants) {
    if (p.controller < 0) continue;
    p.cpu1 = zeb::bench::process_cpu_seconds(p.simulator);
    p.controller_cpu1 = zeb::bench::process_cpu_seconds(p.controller);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto [busy1, total1] = machine_jiffies();
  for (Plant& p : plants)
    if (p.controller >= 0) p.cycle1 = cycle_figures(p.monitor_port);

  // The controllers finish on Ctrl-C with every output off and print their reports.
  for (Plant& p : plants)
    if (p.controller >= 0) ::kill(p.controller, SIGINT);
  for (Plant& p : plants) {
    if (p.controller < 0) continue;
    p.controller_status = wait_for(p.controller, 10);
    if (p.controller_status < 0) {
      ::kill(p.controller, SIGKILL);
      ::waitpid(p.controller, nullptr, 0);
    }
    read_report(p);
  }
  for (Plant& p : plants)
    if (p.simulator >= 0) ::kill(p.simulator, SIGTERM);
  for (Plant& p : plants)
    if (p.simulator >= 0 && wait_for(p.simulator, 10) < 0) {
      ::kill(p.simulator, SIGKILL);
      ::waitpid(p.simulator, nullptr, 0);
    }

  // Per plant, then together.
  double sim_cpu = 0, controller_cpu = 0, worst_p99 = 0;
  int doses = 0, doses_out = 0, batches = 0, ran = 0, p99_ok = 0;
  bool all_ran = true;
  std::printf("  %-9s %9s %9s %11s %9s %7s %11s  %s\n", "plant", "sim CPU", "passes",
              "period p99", "overruns", "batches", "doses ok", "verdict");
  for (size_t i = 0; i < plants.size(); ++i) {
    const Plant& p = plants[i];
    const bool measured = p.controller >= 0 && p.cpu0 >= 0 && p.cpu1 >= 0 && p.cycle0 && p.cycle1;
    if (!measured) {
      all_ran = false;
      std::printf("  %-9s did not run through; see %s\n", p.dir.filename().c_str(), p.dir.c_str());
      continue;
    }
    ++ran;
    const double cpu = 100 * (p.cpu1 - p.cpu0) / wall;
    sim_cpu += cpu;
    controller_cpu += 100 * (p.controller_cpu1 - p.controller_cpu0) / wall;
    const double p99 = period_p99_bound(*p.cycle0, *p.cycle1);
    worst_p99 = std::max(worst_p99, p99);
    if (p99 > 0 && p99 < 0.011) ++p99_ok;
    doses += p.doses;
    doses_out += p.doses_out;
    batches += p.batches;
    const bool dosing_ok = p.doses > 0 && p.doses_out == 0 && !p.fault;
    if (p.fault || p.controller_status != 0) all_ran = false;
    std::printf("  %-9s %7.2f %% %9.0f %11s %9.0f %7d %5d of %-3d  %s\n",
                p.dir.filename().c_str(), cpu, p.cycle1->passes - p.cycle0->passes,
                ("<= " + ms(p99)).c_str(), p.cycle1->overruns - p.cycle0->overruns, p.batches,
                p.doses - p.doses_out, p.doses,
                p.fault ? "FAULT (see controller.out)"
                : p.doses == 0 ? "no batch dosed in the window"
                : dosing_ok    ? "every dose within tolerance"
                               : "DOSES OUT OF TOLERANCE");
  }
  const double cores = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const double machine = total1 > total0 ? 100 * cores * (busy1 - busy0) / (total1 - total0) : 0;
  const double others = std::max(0.0, machine - sim_cpu - controller_cpu);
  std::printf("%d of %d plants ran through; simulators together %.1f %% of one core (%.2f %% "
              "each), controllers together %.1f %%\n",
              ran, count, sim_cpu, ran ? sim_cpu / ran : 0.0, controller_cpu);
  std::printf("machine meanwhile: %.0f %% of one core busy out of %.0f %% (%.0f cores); other "
              "programs %.0f %%%s\n",
              machine, 100 * cores, cores, others,
              machine > 90 * cores ? ": the machine was saturated, so the periods and doses "
                                     "show its load as much as the plants'"
                                   : "");
  using zeb::bench::fixed;
  using zeb::bench::print_figure;
  const std::string n = std::to_string(count) + " demo plants with the demo controller";
  print_figure(n + ": simulators' CPU together", fixed(sim_cpu, 1, "%"), "< 50 %");
  print_figure(n + ": doses within tolerance",
               std::to_string(doses - doses_out) + " of " + std::to_string(doses) + " (" +
                   std::to_string(batches) + " batches)",
               "all");
  print_figure(n + ": plants with period p99 < 11 ms",
               std::to_string(p99_ok) + " of " + std::to_string(count) + " (worst <= " +
                   ms(worst_p99) + ")",
               "all");
  print_figure(n + ": machine busy, other programs", fixed(others, 0, "%"), "-");
  // The controllers' reports say by how much a dose missed: kept for a look when one did.
  if (all_ran && doses_out == 0) fs::remove_all(root);
  else std::printf("folders and logs kept in %s\n", root.c_str());
  return all_ran ? 0 : 1;
}
