#include "zebsimulator/scenario/controller_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zeb {

namespace {

using ControllerClock = std::chrono::steady_clock;

int exit_status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The processes whose parent is this process (read from /proc).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold anything, so read after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
      out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Set by adopt_orphans(): every child of this process is a controller or came from one.
std::atomic<bool> g_adopting{false};

bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// What the guard waits for: its children ending, its parent (plant-test) ending, and the
// signals stop() sends the whole group, which the guard outlives until the shell has ended.
constexpr int kParentGone = SIGUSR1;

sigset_t guard_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, kParentGone, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The guard: the first process of the controller's group, its leader, between plant-test and
// the shell. plant-test may be killed in a way that runs none of its code (SIGKILL); the kernel
// then signals the guard, which kills its whole group, whatever the shell started and however.
// It reaps every descendant orphaned on the way (it is their reaper), reports the shell's exit
// status through `report` when the shell ends, and ends itself once nothing of the controller is
// left, or at once when stop() has already asked the group to end. It is forked from a threaded
// program and never exec'd: it makes only async-signal-safe calls.
[[noreturn]] void run_guard(pid_t plant_test, int report, int output, const char* command,
                            char* const* environment) {
  ::setpgid(0, 0);
  ::signal(SIGCHLD, SIG_DFL);
  const sigset_t waited = guard_signals();
  ::sigprocmask(SIG_SETMASK, &waited, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kParentGone, 0, 0, 0);
  if (::getppid() != plant_test) ::_exit(127);  // plant-test is gone already
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t shell = ::fork();
  if (shell < 0) ::_exit(127);
  if (shell == 0) {
    ::close(report);
    // plant-test ignores SIGPIPE; the controller gets the usual signal handling.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(output, 1);
    ::dup2(output, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execle("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr), environment);
    ::_exit(127);
  }
  ::close(output);
  int shell_status = -1;
  bool asked_to_end = false;
  while (true) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig == kParentGone && ::getppid() != plant_test) ::kill(0, SIGKILL);  // this one too
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) asked_to_end = true;
    while (true) {
      int wstatus = 0;
      const pid_t ended = ::waitpid(-1, &wstatus, WNOHANG);
      if (ended == 0) break;
      if (ended < 0) ::_exit(shell_status < 0 ? 127 : shell_status);  // nothing left
      if (ended == shell) {
        shell_status = exit_status_of(wstatus);
        if (::write(report, &shell_status, sizeof shell_status) < 0) ::_exit(shell_status);
      }
    }
    if (shell_status >= 0 && asked_to_end) ::_exit(shell_status);
  }
}

}  // namespace

void ControllerProcess::adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) g_adopting.store(true);
}

ControllerProcess::~ControllerProcess() { stop(); }

bool ControllerProcess::start(const std::string& command, const std::string& output_file, int port,
                              std::string& error) {
  std::string cmd = command;
  const std::string port_text = std::to_string(port);
  for (size_t at = cmd.find("{port}"); at != std::string::npos; at = cmd.find("{port}", at))
    cmd.replace(at, 6, port_text), at += port_text.size();
  const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + output_file + ": " + std::strerror(errno);
    return false;
  }
  // The environment is made here: between fork and exec only async-signal-safe calls may run.
  std::vector<std::string> variables{"PLANT_TEST_PORT=" + port_text};
  for (char** v = environ; *v; ++v)
    if (std::strncmp(*v, "PLANT_TEST_PORT=", 16) != 0) variables.emplace_back(*v);
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot start the controller: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start the controller: ") + std::strerror(errno);
    ::close(fd);
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (pid == 0) {
    ::close(report[0]);
    run_guard(parent, report[1], fd, cmd.c_str(), environment.data());
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we might signal it
  ::close(fd);
  ::close(report[1]);
  report_.store(report[0]);
  pid_.store(pid);
  status_.store(-1);
  return true;
}

void ControllerProcess::reap_ended() {
  const pid_t guard = pid_.load();
  while (true) {
    int wstatus = 0;
    const pid_t r = ::waitpid(g_adopting.load() ? -1 : -guard, &wstatus, WNOHANG);
    if (r <= 0) return;
    if (r == guard) guard_ended(wstatus);
  }
}

void ControllerProcess::guard_ended(int wstatus) {
  if (status_.load() >= 0) return;
  int reported = -1;
  const int report = report_.load();
  if (report >= 0 && ::read(report, &reported, sizeof reported) == sizeof reported)
    status_.store(reported);
  else
    status_.store(exit_status_of(wstatus));
}

std::optional<int> ControllerProcess::status() {
  if (status_.load() >= 0) return status_.load();
  const pid_t pid = pid_.load();
  if (pid <= 0) return std::nullopt;
  // The shell's status as the guard reports it when the shell ends (the guard may stay on for
  // what the shell left behind); the guard's own end when it died without a report.
  int reported = -1;
  const int report = report_.load();
  if (report >= 0 && ::read(report, &reported, sizeof reported) == sizeof reported) {
    status_.store(reported);
    return reported;
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
    guard_ended(wstatus);
    return status_.load();
  }
  return std::nullopt;
}

void ControllerProcess::stop(double grace_seconds) {
  const pid_t pid = pid_.load();
  if (pid <= 0) return;
  const auto grace = std::chrono::duration<double>(grace_seconds);
  // The group first: the shell and what it started share the grace time, so a controller
  // behind the shell ends in its own way while the shell is already gone.
  status();
  ::kill(-pid, SIGTERM);
  auto deadline = ControllerClock::now() + grace;
  while (group_alive(pid) && ControllerClock::now() < deadline) {
    reap_ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  if (status_.load() < 0) {
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid) guard_ended(wstatus);
  }
  // Then whatever left the group and came to us when its parent ended: each child left is
  // asked to end, then killed; its own children come to us in turn.
  for (int round = 0; g_adopting.load() && round < 100; ++round) {
    reap_ended();
    const std::vector<pid_t> children = own_children();
    if (children.empty()) break;
    for (pid_t child : children) ::kill(child, SIGTERM);
    deadline = ControllerClock::now() + std::min(grace, std::chrono::duration<double>(1.0));
    while (!own_children().empty() && ControllerClock::now() < deadline) {
      reap_ended();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t child : own_children()) ::kill(child, SIGKILL);
  }
  ::close(report_.exchange(-1));
  pid_.store(0);
}

std::string output_excerpt(const std::filesystem::path& file, size_t head, size_t tail) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(std::max<std::streamoff>(0, in.tellg()));
  auto read_at = [&in](size_t at, size_t n) {
    std::string bytes(n, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return bytes;
  };
  if (size <= head + tail) return read_at(0, size);
  return read_at(0, head) + "\n... (" + std::to_string(size - head - tail) +
         " bytes left out) ...\n" + read_at(size - tail, tail);
}

std::string last_lines(const std::filesystem::path& file, size_t count) {
  std::string text = output_excerpt(file, 0, 4096);
  const size_t cut = text.find(" bytes left out) ...\n");
  if (cut != std::string::npos) text.erase(0, cut + 21);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t at = text.size();
  for (size_t n = 0; n < count && at != std::string::npos && at > 0; ++n)
    at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

}  // namespace zeb
