// Shared by the bench programs: the rows of the one table `make bench` prints, and starting
// the built simulator program as a benchmark's subject.
//
// Every bench program prints its own report as it likes and, besides, one line per figure in
// the form
//   FIGURE<TAB>what was measured<TAB>the figure<TAB>the goal
// which bench/run-all gathers into the table.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace zeb::bench {

inline void print_figure(const std::string& name, const std::string& figure,
                         const std::string& goal = "-") {
  std::printf("FIGURE\t%s\t%s\t%s\n", name.c_str(), figure.c_str(), goal.c_str());
  std::fflush(stdout);
}

// `value` with `decimals` places and a unit, e.g. fixed(0.553, 2, "ms") -> "0.55 ms".
inline std::string fixed(double value, int decimals, const std::string& unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return unit.empty() ? std::string(buf) : std::string(buf) + " " + unit;
}

// CPU seconds (user + system) process `pid` has used so far; -1 when it is gone.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold blanks; the fields after its closing parenthesis do not.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A port nobody holds right now, of socket type `type` (SOCK_DGRAM, SOCK_STREAM).
inline uint16_t free_port(int type = SOCK_DGRAM) {
  const int s = ::socket(AF_INET6, type, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin6_port);
}

// Starts program `exe` with `args` in folder `dir`, nothing on its input and both its output
// streams into the file `out` (truncated), or thrown away when `out` is empty; -1 when it cannot
// be started.
inline pid_t spawn_program(const std::string& exe, std::vector<std::string> args,
                           const std::string& dir, const std::string& out = "") {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Starts program `exe` with `args` in folder `dir`, its output thrown away.
inline pid_t spawn_quiet(const std::string& exe, std::vector<std::string> args,
                         const std::string& dir) {
  return spawn_program(exe, std::move(args), dir);
}

}  // namespace zeb::bench
