// Lets another program or an operator stop the simulator by creating a file "quit" in its
// working directory. A watcher thread checks for the file every interval, deletes it and calls
// the callback (on the watcher thread). start_checking and stop_checking belong to one
// controlling thread (the main thread).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zeb {

class QuitFile {
 public:
  explicit QuitFile(std::string fn);
  ~QuitFile();  // stops watching if it still watches
  QuitFile(const QuitFile&) = delete;
  QuitFile& operator=(const QuitFile&) = delete;

  // Deletes the file and returns true when `fn` names an existing regular file.
  bool check_and_delete();
  // Starts the watcher: the first check at once, then one every `interval` seconds; each find
  // calls `callback`. A file that cannot be deleted is logged as an error, calls `callback`
  // once and ends the watcher. std::logic_error "quit file checking thread already running" if
  // watching.
  void start_checking(std::function<void()> callback, double interval = 1.0);
  // Stops the watcher and waits for its thread (woken at once, not after a whole interval).
  // std::logic_error "no quit file checking thread running" if not watching.
  void stop_checking();
  bool watching() const { return thread_.joinable(); }

  const std::string fn;

 private:
  void watch();

  std::thread thread_;
  std::function<void()> callback_;  // set before the thread starts, read only by it
  double interval_ = 1.0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool run_ = false;  // the watcher's loop flag; guarded by mutex_
};

}  // namespace zeb
