// Fifty browsers on the monitor at once: the built simulator runs a plant while 50 clients hold
// "/stream" open for a minute. Reports whether every client received every snapshot event and
// what CPU the whole program used meanwhile.
// Usage: stream_clients [structure.hjson] [seconds] [clients]   (demo plant, 60 s, 50 clients)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kPeriod = 0.5;  // the monitor sends a snapshot every half second

int connect_monitor() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7777);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};  // a stream that stays silent this long has stopped
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One client: subscribes and notes when each event arrives until the stream ends.
struct Client {
  std::vector<double> arrivals;  // seconds since the start of the run
  bool ok = false;

  void run(Clock::time_point origin) {
    int fd = connect_monitor();
    if (fd < 0) return;
    const std::string req = "GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string pending;
    char buf[65536];
    ok = true;
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // Each event is "data: {...}\n\n"; chunk framing lies between events, never inside the
      // marker, so counting markers counts events.
      size_t at;
      while ((at = pending.find("\n\n")) != std::string::npos) {
        if (pending.rfind("data: ", at) != std::string::npos)
          arrivals.push_back(std::chrono::duration<double>(Clock::now() - origin).count());
        pending.erase(0, at + 2);
      }
    }
    ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string plant = fs::absolute(argc > 1 ? argv[1] : "examples/demo/structure.hjson");
  const double seconds = argc > 2 ? std::stod(argv[2]) : 60;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 50;
  const fs::path dir = fs::temp_directory_path() / ("zeb-stream-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const pid_t sim = zeb::bench::spawn_quiet(
      ZEB_SIMULATOR_EXE, {"--structure-hjson", plant, "--port", "0"}, dir.string());
  if (sim < 0) {
    std::fprintf(stderr, "cannot start %s\n", ZEB_SIMULATOR_EXE);
    return 1;
  }
  for (int i = 0; i < 100; ++i) {  // until the monitor listens
    int fd = connect_monitor();
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const auto origin = Clock::now();
  std::vector<Client> all(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (auto& c : all) threads.emplace_back([&c, origin] { c.run(origin); });
  // Every client subscribed and served at least twice before the measured minute begins.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (std::all_of(all.begin(), all.end(), [](const Client& c) { return c.arrivals.size() >= 2; }))
      break;
  }
  const double t0 = std::chrono::duration<double>(Clock::now() - origin).count();
  const double cpu0 = zeb::bench::process_cpu_seconds(sim);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = zeb::bench::process_cpu_seconds(sim) - cpu0;
  const double t1 = std::chrono::duration<double>(Clock::now() - origin).count();
  std::ofstream(dir / "quit").flush();
  for (auto& t : threads) t.join();
  int status = 0;
  ::waitpid(sim, &status, 0);
  fs::remove_all(dir);

  // Events come on a fixed half-second schedule, so an event's slot is its arrival time from the
  // first event of the minute on client 0, rounded to whole periods: a missing slot is a lost
  // event, a slot seen twice an event delivered later than a quarter period.
  double first = -1;
  for (double a : all[0].arrivals)
    if (a >= t0) {
      first = a;
      break;
    }
  const long slots = first < 0 ? 0 : static_cast<long>(std::floor((t1 - first) / kPeriod)) - 1;
  long lost = 0, late = 0, failed = 0;
  for (const auto& c : all) {
    if (!c.ok) ++failed;
    std::vector<int> seen(static_cast<size_t>(std::max(slots, 0L)), 0);
    for (double a : c.arrivals) {
      long k = std::lround((a - first) / kPeriod);
      if (k >= 0 && k < slots) ++seen[static_cast<size_t>(k)];
    }
    for (int n : seen) {
      if (n == 0) ++lost;
      if (n > 1) late += n - 1;
    }
  }
  const double cpu_pct = 100 * cpu / (t1 - t0);
  std::printf("stream_clients: %d clients on /stream for %.0f s, %ld events each\n", clients,
              t1 - t0, slots);
  std::printf("  events lost %ld, delivered late %ld, clients that could not connect %ld\n", lost,
              late, failed);
  std::printf("  program CPU %.2f %% of one core\n", cpu_pct);
  using zeb::bench::print_figure;
  print_figure("monitor, " + std::to_string(clients) + " stream clients: events lost",
               std::to_string(lost) + " of " + std::to_string(slots * clients), "0");
  print_figure("monitor, " + std::to_string(clients) + " stream clients: program CPU",
               zeb::bench::fixed(cpu_pct, 2, "%"), "< 10 %");
  return lost == 0 && failed == 0 ? 0 : 1;
}
