#include "zeblib/process/quitfile.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace zeb {

QuitFile::QuitFile(std::string fn_) : fn(std::move(fn_)) {}

QuitFile::~QuitFile() {
  if (watching()) stop_checking();
}

bool QuitFile::check_and_delete() {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fn, ec)) return false;
  std::filesystem::remove(fn);  // a failure here is raised to the caller
  return true;
}

void QuitFile::start_checking(std::function<void()> callback, double interval) {
  if (watching()) throw std::logic_error("quit file checking thread already running");
  callback_ = std::move(callback);
  interval_ = interval;
  {
    std::lock_guard lock(mutex_);
    run_ = true;
  }
  thread_ = std::thread(&QuitFile::watch, this);
}

void QuitFile::stop_checking() {
  if (!watching()) throw std::logic_error("no quit file checking thread running");
  {
    std::lock_guard lock(mutex_);
    run_ = false;
  }
  wake_.notify_all();
  thread_.join();
  callback_ = nullptr;
  interval_ = 1.0;
}

void QuitFile::watch() {
  std::unique_lock lock(mutex_);
  while (run_) {
    lock.unlock();
    bool found = false;
    try {
      found = check_and_delete();
    } catch (const std::exception& e) {
      // The file is there and asks for the stop even though it cannot be removed; watching on
      // would find it again at every check, so the watcher ends after the one call.
      spdlog::error("unable to delete quit file {}: {}", fn, e.what());
      callback_();
      return;
    }
    if (found) callback_();
    lock.lock();
    wake_.wait_for(lock, std::chrono::duration<double>(interval_), [this] { return !run_; });
  }
}

}  // namespace zeb
