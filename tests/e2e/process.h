// Runs the built simulator as a child process in a temporary working directory, with its
// standard error captured to a file, for end-to-end tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zeb::e2e {

namespace fs = std::filesystem;

// The whole of file `p`; "" when it cannot be read.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder tree for one test: <root>/work is the working directory, <root>/set the
// place autodetection looks at ("../set").
class Sandbox {
 public:
  Sandbox() {
    root = fs::temp_directory_path() /
           ("zeb-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::create_directories(root / "set");
  }
  ~Sandbox() { fs::remove_all(root); }
  fs::path work() const { return root / "work"; }
  fs::path set() const { return root / "set"; }
  void write(const fs::path& p, const std::string& text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path root;

 private:
  static inline int counter_ = 0;
};

// The demo recipe with a short mixing time, so that a batch takes about 15 s: `batches` of them.
inline std::string quick_recipe(int batches) {
  return "{\n  name: quick\n  batches: " + std::to_string(batches) + R"(
  mixing_time: 1
  materials: [
    {silo: "AggregateSilo1", target: 180, tolerance: 6, inflight: 8}
    {silo: "AggregateSilo2", target: 120, tolerance: 6, inflight: 8}
    {silo: "CementSilo1", target: 80, tolerance: 3, inflight: 4}
    {silo: "WaterSilo1", target: 40, tolerance: 2, inflight: 1}
  ]
})";
}

// The demo plant (from the examples folder `examples`) and the quick recipe of `batches`
// batches, in the sandbox's working folder.
inline void write_demo_plant_and_quick_recipe(const Sandbox& box, const fs::path& examples,
                                              int batches = 1) {
  fs::copy_file(examples / "demo" / "structure.hjson", box.work() / "structure.hjson");
  box.write(box.work() / "recipe.hjson", quick_recipe(batches));
}

class Process {
 public:
  // Starts `exe` with `args` in `cwd`; standard output and error go to files in `cwd`.
  Process(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd)
      : err_path_(cwd / "stderr.txt"), out_path_(cwd / "stdout.txt") {
    std::vector<std::string> argv_s{exe};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the process has not ended within `timeout` (or died by a signal).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        done_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool running() {
    int st;
    if (done_) return false;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      return false;
    }
    return true;
  }
  std::string err() const { return slurp(err_path_); }
  std::string out() const { return slurp(out_path_); }

  // Waits until standard error holds `text`; false after `timeout`.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  fs::path err_path_, out_path_;
};

// A port of socket type `type` (SOCK_DGRAM, SOCK_STREAM) that nothing uses right now: the
// kernel's pick for a socket bound to port 0.
inline std::string free_port(int type) {
  int s = ::socket(AF_INET6, type, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return std::to_string(ntohs(a.sin6_port));
}
inline std::string free_udp_port() { return free_port(SOCK_DGRAM); }
inline std::string free_tcp_port() { return free_port(SOCK_STREAM); }

// One GET over IPv4 to the monitor on `port`, with `headers` ("Name: value\r\n" lines, Host
// among them when the test chooses it); the whole answer, or "" when nothing listens.
inline std::string http_get(const std::string& target,
                            std::chrono::milliseconds limit = std::chrono::seconds(3),
                            int port = 7777, const std::string& headers = "Host: localhost\r\n") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace zeb::e2e
