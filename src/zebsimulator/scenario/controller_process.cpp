#include "zebsimulator/scenario/controller_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace zeb {

namespace {

int exit_status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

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
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start the controller: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::setenv("PLANT_TEST_PORT", port_text.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we might signal it
  ::close(fd);
  pid_.store(pid);
  status_.store(-1);
  return true;
}

std::optional<int> ControllerProcess::status() {
  if (status_.load() >= 0) return status_.load();
  const pid_t pid = pid_.load();
  if (pid <= 0) return std::nullopt;
  int wstatus = 0;
  const pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
  if (r == pid) {
    status_.store(exit_status_of(wstatus));
    return status_.load();
  }
  return std::nullopt;
}

void ControllerProcess::stop(double grace_seconds) {
  const pid_t pid = pid_.load();
  if (pid <= 0) return;
  if (!status()) {
    ::kill(-pid, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
    while (!status() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!status()) {
      ::kill(-pid, SIGKILL);
      int wstatus = 0;
      if (::waitpid(pid, &wstatus, 0) == pid) status_.store(exit_status_of(wstatus));
    }
  }
  // Whatever the shell started and left behind goes with the group.
  ::kill(-pid, SIGKILL);
  pid_.store(0);
}

}  // namespace zeb
