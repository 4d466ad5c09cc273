// The controller under test as a child process: a shell command (/bin/sh -c) in a process group
// of its own, its output going to a file. Owned by the main thread; status() may be called from
// the simulation thread too (it only polls).
//
// Its life is tied to plant-test's:
// - stop() sends SIGTERM to the whole group and gives the group (not only the shell) the grace
//   time to end, so a controller run through the shell still writes its last lines; then
//   SIGKILL to the group.
// - Processes that left the group (a `setsid` child) are caught too: adopt_orphans() makes this
//   process the reaper of every descendant whose parent ends, and stop() ends every child
//   process that is left the same way (SIGTERM, grace, SIGKILL), until none is left.
// - A guard process leads the group, with the shell as its child: when plant-test dies,
//   whatever way (SIGKILL too), the kernel tells the guard (a parent-death signal) and the guard
//   kills the whole group, whether the shell exec'd the controller, forked it (`cd dir && ctl`)
//   or ran a wrapper script that forks in turn. It reaps what the controller leaves orphaned and
//   stays while any of it runs. The shell's exit status comes through a pipe from the guard.
//   Only a SIGKILL of plant-test can leave a grandchild that left the process group (setsid)
//   running: nothing of plant-test runs any more to end it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zeb {

class ControllerProcess {
 public:
  ControllerProcess() = default;
  ~ControllerProcess();  // stops it
  ControllerProcess(const ControllerProcess&) = delete;
  ControllerProcess& operator=(const ControllerProcess&) = delete;

  // Makes this process the reaper of orphaned descendants (see above). Call once at start,
  // before any controller starts, in a program that starts no other child processes.
  static void adopt_orphans();

  // Starts `command` with its standard output and error going to `output_file` and the
  // environment variable PLANT_TEST_PORT set to `port`; "{port}" in the command is replaced by
  // the port too. False with the reason in `error` when it cannot be started.
  bool start(const std::string& command, const std::string& output_file, int port,
             std::string& error);
  // The exit status once it has ended (128 + signal when killed); empty while it runs.
  std::optional<int> status();
  // SIGTERM to its group, SIGKILL after `grace_seconds`; waits for it, then ends what is left
  // of its descendants. Safe to call twice.
  void stop(double grace_seconds = 5.0);

 private:
  // Reaps what of the group (when adopting, any child) has ended, noting the guard's end.
  void reap_ended();
  // Notes the shell's status once the guard (waited with `wstatus`) has ended.
  void guard_ended(int wstatus);

  std::atomic<pid_t> pid_{0};    // the guard: the leader of the controller's process group
  std::atomic<int> status_{-1};  // the shell's; -1 while running or never started
  std::atomic<int> report_{-1};  // read end of the guard's report of the shell's status
};

// What a controller wrote, at most `head` bytes from its start and `tail` bytes from its end
// with a line saying how much was left out between them. Reads only those parts of the file.
std::string output_excerpt(const std::filesystem::path& file, size_t head, size_t tail);

// The last `count` lines of the file (read from its end), "" when it is empty or missing.
std::string last_lines(const std::filesystem::path& file, size_t count);

}  // namespace zeb
