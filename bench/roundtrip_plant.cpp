// Round trip of one OutPacket2 -> InPacket2 exchange over loopback against the built simulator
// running a 200-node plant, side by side with a bare UDP echo server on the same kind of socket
// (dual-stack IPv6, waiting with poll). Prints p50 and p99 of each and their ratios.
// Usage: roundtrip_plant [exchanges]   (20000 by default)
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "zeblib/link/io_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 66 weighing lines (silo -> bin on a scale -> final sink) plus General and Final: 200 nodes.
std::string plant() {
  std::string s = "General: {_type: \"General\", sig_pc: \"IORSH_DI_000\"}\n";
  for (int i = 1; i <= 66; ++i) {
    const std::string n = std::to_string(i);
    char ai[16];
    std::snprintf(ai, sizeof ai, "IORSH_AI_%02d", i % 64);
    s += "AggregateSilo" + n +
         ": {_type: \"Silo\", sig_open: \"IORSH_DO_000\", sink: \"AggregateBin" + n + "\"}\n";
    s += "AggregateBin" + n + ": {_type: \"Bin\", sig_open: \"IORSH_DO_001\", sink: \"Final\", " +
         "scale: \"AggregateScale" + n + "\"}\n";
    s += "AggregateScale" + n + ": {_type: \"Scale\", sig: \"" + ai + "\", range: 2000}\n";
  }
  return s + "Final: {_type: \"Final\"}\n";
}

using zeb::bench::free_port;

// Takes v by value, so sorting leaves the caller's samples in the order they were measured. The
// index is rounded down without interpolation: for 20000 samples and p = 0.99 it is 0.99 * 19999 =
// 19799.01, hence element 19799. v must hold at least one sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path dir = fs::temp_directory_path() / ("zeb-roundtrip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the simulator is started on it.
  std::ofstream(dir / "plant.hjson") << plant();
  const uint16_t sim_port = free_port();
  const std::string port_s = std::to_string(sim_port);
  const pid_t sim = zeb::bench::spawn_quiet(
      ZEB_SIMULATOR_EXE, {"--structure-hjson", "plant.hjson", "--port", port_s}, dir.string());
  if (sim < 0) {
    std::fprintf(stderr, "cannot start %s\n", ZEB_SIMULATOR_EXE);
    return 1;
  }

  // The floor: receive and answer with a reply of the same size, same socket set-up.
  const uint16_t echo_port = free_port();
  std::atomic<bool> run{true};
  std::thread echo([&] {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(echo_port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<uint8_t> buf(1000000);
    // Built once ahead of the loop: each request gets these same bytes whatever it holds, so the
    // floor includes no encoding work per exchange.
    zeb::InPacket2 reply;
    reply.fill_default();
    reply.fill_checksum();
    auto bytes = reply.to_buffer();
    while (run) {
      pollfd p{fd, POLLIN, 0};
      // The 1 ms timeout brings the loop back to test run even when no packets arrive; blocking in
      // the receive instead could leave echo.join() waiting forever.
      if (::poll(&p, 1, 1) <= 0) continue;
      sockaddr_in6 from{};
      // recvfrom overwrites len with the size of the sender's address, so it is set afresh for
      // each packet.
      socklen_t len = sizeof from;
      if (::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        continue;
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(fd);
  });

  int status = 0;
  {
    zeb::IoClient simulator("::1", sim_port), floor("::1", echo_port);
    zeb::OutPacket2 out;
    const auto wait = std::chrono::milliseconds(200);
    // Wait until the simulator answers, then warm both paths up.
    for (int i = 0; i < 100 && !simulator.exchange(out, wait); ++i) {
    }
    for (int i = 0; i < 200; ++i) {
      simulator.exchange(out, wait);
      floor.exchange(out, wait);
    }
    std::vector<double> t_sim, t_echo;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
      // The two links take turns within one iteration, so a change in machine load during the run
      // falls on both sets of samples.
      for (auto* link : {&simulator, &floor}) {
        auto t0 = Clock::now();
        bool ok = link->exchange(out, wait).has_value();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        // A failed exchange is counted here, for both links together, yet its time still joins the
        // samples. With 20000 samples per link, 201 timeouts on one link are enough to bring its
        // p99 to about 200 ms.
        if (!ok) ++lost;
        (link == &simulator ? t_sim : t_echo).push_back(us);
      }
    }
    const double s50 = percentile(t_sim, 0.5), s99 = percentile(t_sim, 0.99);
    const double e50 = percentile(t_echo, 0.5), e99 = percentile(t_echo, 0.99);
    std::printf("round trip over loopback, %d exchanges each, simulator on a 200-node plant\n", n);
    std::printf("  %-12s %10s %10s\n", "", "p50 (us)", "p99 (us)");
    std::printf("  %-12s %10.1f %10.1f\n", "simulator", s50, s99);
    std::printf("  %-12s %10.1f %10.1f\n", "echo server", e50, e99);
    std::printf("  %-12s %9.2fx %9.2fx   (goal: p50 at most 1.26x, p99 at most 2x)\n", "ratio",
                s50 / e50, s99 / e99);
    if (lost) std::printf("  %d exchanges got no answer within 200 ms\n", lost);
    using zeb::bench::fixed;
    using zeb::bench::print_figure;
    print_figure("round trip, simulator on 200 nodes, p50", fixed(s50, 1, "us"), "-");
    print_figure("round trip, echo server, p50", fixed(e50, 1, "us"), "-");
    print_figure("round trip, simulator / echo server, p50", fixed(s50 / e50, 2, "x"), "<= 1.26x");
    print_figure("round trip, simulator on 200 nodes, p99", fixed(s99, 1, "us"), "-");
    print_figure("round trip, echo server, p99", fixed(e99, 1, "us"), "-");
    print_figure("round trip, simulator / echo server, p99", fixed(s99 / e99, 2, "x"), "<= 2x");
    if (lost) print_figure("round trip: exchanges without an answer", std::to_string(lost), "0");

    // A controller's pace: one exchange every 10 ms for 10 s, and what the program spends on it.
    const double cpu0 = zeb::bench::process_cpu_seconds(sim);
    const auto start = Clock::now();
    auto next = start;
    int unanswered = 0;
    for (int i = 0; i < 1000; ++i) {
      if (!simulator.exchange(out, wait)) ++unanswered;
      // Deadlines advance in fixed steps from start, so the time an exchange takes does not add to
      // the period. After a 200 ms timeout the deadlines lie in the past and the following
      // exchanges run without sleeping until they catch up.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU time used during the paced loop over the measured wall time: 0.2 s of CPU in 10 s gives
    // 2 %. Subtracting cpu0 leaves out start-up and the latency rounds.
    const double cpu = 100 * (zeb::bench::process_cpu_seconds(sim) - cpu0) / secs;
    std::printf("exchanging at 100 Hz for %.1f s: program CPU %.2f %% of one core%s\n", secs, cpu,
                unanswered ? " (some exchanges unanswered)" : "");
    print_figure("program CPU, controller at 100 Hz, 200 nodes", fixed(cpu, 2, "%"), "< 5 %");
  }
  run = false;
  // run has to be cleared first, or the echo loop would not end; the join also has to come before
  // main returns, since destroying a joinable std::thread terminates the program.
  echo.join();
  ::kill(sim, SIGTERM);
  int st;
  ::waitpid(sim, &st, 0);
  // Removed only after waitpid has seen the simulator exit, so its plant file stays in place for
  // as long as it runs.
  fs::remove_all(dir);
  return status;
}
