// The controller under test as a child process: a shell command (/bin/sh -c) in a process group
// of its own, its output going to a file. Ended with SIGTERM to the whole group, then SIGKILL
// after a grace time. Owned by the main thread; status() may be called from the simulation
// thread too (it only polls).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>

namespace zeb {

class ControllerProcess {
 public:
  ControllerProcess() = default;
  ~ControllerProcess();  // stops it
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  // Starts `command` with its standard output and error going to `output_file` and the
  // environment variable PLANT_TEST_PORT set to `port`; "{port}" in the command is replaced by
  // the port too. False with the reason in `error` when it cannot be started.
  bool start(const std::string& command, const std::string& output_file, int port,
             std::string& error);
  // The exit status once it has ended (128 + signal when killed); empty while it runs.
  std::optional<int> status();
  // SIGTERM to its group, SIGKILL after `grace_seconds`; waits for it. Safe to call twice.
  void stop(double grace_seconds = 5.0);

 private:
  std::atomic<pid_t> pid_{0};
  std::atomic<int> status_{-1};  // -1 while running or never started
};

}  // namespace zeb
