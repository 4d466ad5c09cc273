// The real cycle on a plant for a while: pass period (median, 99th percentile) and the CPU the
// cycle thread used. Usage: cycle_period [structure.hjson] [seconds]
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace {

// Runs the simulation loop on the calling thread and times it from within: a hook after each pass
// stores that pass's time and clears the run flag once the window is over. User plus system CPU of
// the thread is read just before and after the run, so loading the plant is not counted. The
// stored times then become differences, sorted once so that each percentile is a plain lookup.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "examples/demo/structure.hjson";
  double seconds = argc > 2 ? std::stod(argv[2]) : 10.0;
  spdlog::set_level(spdlog::level::off);
  zeb::NodeMap objs = zeb::make_objs(zeb::structure_from_structure_hjson_pre(path), zeb::class_table());
  zeb::SignalMemory mem;
  std::mutex plant_mutex;
  std::atomic<bool> flag{true};
  std::vector<double> times;
  // Room for 110 passes a second, above the 100 of a 10 ms cycle: 10 s gives 1100 slots, so the
  // hook's push_back need not reallocate and disturb the periods being measured.
  times.reserve(static_cast<size_t>(seconds * 110));
  zeb::RunOptions options;
  options.after_pass = [&](double t) {
    times.push_back(t);
    if (t - times.front() >= seconds) flag = false;
  };
  double cpu0 = thread_cpu_seconds();
  zeb::run(objs, plant_mutex, mem, flag, options);
  double cpu = thread_cpu_seconds() - cpu0;
  std::vector<double> periods;
  // Seconds become milliseconds here. The first pass has no predecessor, so n passes give n - 1
  // periods.
  for (size_t i = 1; i < times.size(); ++i) periods.push_back((times[i] - times[i - 1]) * 1e3);
  std::sort(periods.begin(), periods.end());
  // Needs sorted periods. The index is cut down, not rounded: of 1000 periods, 0.99 * 999 = 989.01
  // picks element 989.
  auto at = [&](double q) { return periods[static_cast<size_t>(q * (periods.size() - 1))]; };
  std::printf("cycle_period: %zu nodes, %zu passes in %.1f s\n", objs.size(), times.size(),
              times.back() - times.front());
  std::printf("  period median %.3f ms, p99 %.3f ms, max %.3f ms\n", at(0.5), at(0.99),
              periods.back());
  std::printf("  cycle thread CPU %.2f %% of one core\n", 100.0 * cpu / seconds);
  using zeb::bench::fixed;
  using zeb::bench::print_figure;
  print_figure("cycle period on the demo plant, median", fixed(at(0.5), 2, "ms"), "10.0-10.5 ms");
  print_figure("cycle period on the demo plant, p99", fixed(at(0.99), 2, "ms"), "< 11 ms");
  print_figure("cycle thread CPU on the demo plant", fixed(100.0 * cpu / seconds, 2, "%"), "-");
  return 0;
}
