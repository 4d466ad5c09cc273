// The program-wide log: every line "<local time to the microsecond>: <LEVEL>: <message>",
// to the console (standard error) and to a log file, levels DEBUG, INFO, WARNING, ERROR and
// CRITICAL. An error's details follow its message on the next lines. Any thread may log; each
// line is written whole. Set up once on the main thread before other threads start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

namespace zeb {

// Replaces the default logger with one that writes at `level` and above to standard error
// (when `print_`) and appends to `fn` (when given), creating the file's directory with its
// parents first. Throws, naming the file, when the directory cannot be made or the file cannot
// be opened; the console then already writes in the program's format. Repeats of one message
// beyond a few a second are counted and summarised once a second (see log_limit.h).
void logging_setup(spdlog::level::level_enum level, const std::optional<std::string>& fn = {},
                   bool print_ = true);

// Reopens the log file logging_setup opened (see LogFileSink::reopen); the reason when it cannot,
// or "no log file" when there is none.
std::optional<std::string> reopen_log_file();

// The log file. Each line is appended with one write and is either written whole or not at all
// (a write cut short, as on a full disk, is taken back), so the file never holds a torn line.
// A line that cannot be written is counted; the first failure is reported through `report`
// (the program puts it on the console in its own line format), and once the file can be
// written again a line in it says how many lines were lost and why.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  using Report = std::function<void(const std::string& message)>;
  // write(2) or a stand-in (tests cut writes short with it).
  using Write = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

  // Opens `path` for appending, creating it; throws FileError with the system's reason when it
  // cannot.
  LogFileSink(const std::string& path, Report report, Write write = {});
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  // Lines lost since the file could last be written.
  uint64_t lost();
  // Opens the file by its path again and writes on to that one (after logrotate moved the old
  // one away); the system's reason when it cannot, the old file then kept.
  std::optional<std::string> reopen();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  // Appends all of `size` bytes or, failing, none of them; the error in `err`.
  bool append_whole(const char* data, std::size_t size, int& err);

  std::string path_;
  Report report_;
  Write write_;
  int fd_ = -1;
  uint64_t lost_ = 0;    // guarded by the sink's mutex
  std::string error_;    // why the last line was lost
};

// Logs `message` at `level` with the details of the exception being handled (or `e`) on the
// lines that follow it.
void log_exception(spdlog::level::level_enum level, const std::string& message,
                   const std::exception& e);

// The level names of the log line ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
const char* level_name(spdlog::level::level_enum level);

}  // namespace zeb
