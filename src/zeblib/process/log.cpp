/*
 * Sets up spdlog's default logger and writes the log file through a sink that survives write
 * failures. Lines pass from the logger through a RateLimitSink to the console and to LogFileSink,
 * which appends them with append_whole and keeps count of those it could not write. Such failures
 * go to the console through a report callback that bypasses the logger. reopen_log_file reaches
 * the current file sink through a weak pointer that logging_setup leaves behind, so it finds
 * nothing until a setup with a file has succeeded.
 */
#include "zeblib/process/log.h"

#include "zeblib/process/log_limit.h"
#include "zeblib/value/errors.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <typeinfo>
#include <vector>

namespace zeb {

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

namespace {

// The "%*" flag: the level name as the log line spells it.
class ZebFormatter : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ZebFormatter>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  // set_pattern compiles the pattern immediately, so the custom flag must already be registered
  // when it runs.
  f->add_flag<ZebFormatter>('*').set_pattern("%Y-%m-%d %H:%M:%S.%f: %*: %v");
  return f;
}

std::string demangled_type(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle allocates with malloc, hence free as the deleter. The returned string is built
  // before `name` releases the buffer.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : mangled;
}

}  // namespace

LogFileSink::LogFileSink(const std::string& path, Report report, Write write)
    : path_(path), report_(std::move(report)), write_(std::move(write)) {
  if (!write_) {
    write_ = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, size); };
  }
  // O_APPEND makes each write land at the current end of the file, also after it has been
  // truncated.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) throw FileError(std::strerror(errno), path);
}

// No later line can carry the count into the file any more, so losses still pending are told
// through the report callback.
LogFileSink::~LogFileSink() {
  if (lost_ > 0 && report_) {
    report_(std::to_string(lost_) + " log lines lost: the log file " + path_ +
            " could not be written (" + error_ + ")");
  }
  ::close(fd_);
}

// Falls back to 0 once sink_it_ has managed to write the note about the missed lines.
uint64_t LogFileSink::lost() {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::optional<std::string> LogFileSink::reopen() {
  // The new descriptor is opened before the old one is given up, so a failure leaves logging as it
  // was. The swap happens under the sink's mutex, which keeps a writer from using a closed
  // descriptor. lost_ is left alone: if lines were missing, the note about them goes into the
  // newly opened file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  std::lock_guard lock(mutex_);
  ::close(fd_);
  fd_ = fd;
  return std::nullopt;
}

// Repeats the write until all bytes are out: if 50 of 120 bytes are taken, the next call offers
// the remaining 70. The caller holds the sink's mutex, so the end position measured at the start
// stays valid for taking a partial line back.
bool LogFileSink::append_whole(const char* data, std::size_t size, int& err) {
  // One writer appends: where the file ends now is where a cut-short line is taken back to.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write_(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is treated as a full disk rather than retried
    // without end.
    err = n < 0 ? errno : ENOSPC;
    // Nothing needs taking back when no byte was written, and there is no position to return to
    // when lseek failed.
    if (done > 0 && end >= 0) {
      [[maybe_unused]] const int r = ::ftruncate(fd_, end);
    }
    return false;
  }
  return true;
}

// Called by base_sink with its mutex held. While lost_ is above 0 the note is tried first, and the
// line itself is attempted only if the note got through; otherwise it just adds to the count. With
// 3 lines lost, a successful note says 3 and resets the count, and the current line follows it.
void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  int err = 0;
  if (lost_ > 0) {
    // The file takes lines again: first the count of those it missed.
    const std::string text = "log lines lost while the log file could not be written: " +
                             std::to_string(lost_) + " (" + error_ + ")";
    spdlog::details::log_msg note(msg.logger_name, spdlog::level::err, text);
    spdlog::memory_buf_t line;
    formatter_->format(note, line);
    if (append_whole(line.data(), line.size(), err)) {
      if (report_) report_(text);
      lost_ = 0;
    }
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (lost_ == 0 && append_whole(line.data(), line.size(), err)) return;
  // Only the first failure of a run sets error_ and reports; the lines lost after it raise the
  // count silently.
  if (lost_ == 0) {
    error_ = std::strerror(err);
    if (report_) {
      report_("cannot write the log file " + path_ + ": " + error_ +
              "; its lines are lost until it can be written again");
    }
  }
  ++lost_;
}

namespace {
// The file logging_setup opened last, for reopen_log_file.
std::mutex g_log_file_mutex;
// Weak, so that this global does not keep the file open after the logger that owns the sink has
// been replaced.
std::weak_ptr<LogFileSink> g_log_file;  // guarded by g_log_file_mutex
}  // namespace

std::optional<std::string> reopen_log_file() {
  std::shared_ptr<LogFileSink> file;
  {
    std::lock_guard lock(g_log_file_mutex);
    // The shared pointer keeps the sink alive during the reopen, even if the logger is replaced
    // meanwhile, and lets the global mutex go before the sink's own is taken.
    file = g_log_file.lock();
  }
  if (!file) return std::string("no log file");
  return file->reopen();
}

void logging_setup(spdlog::level::level_enum level, const std::optional<std::string>& fn,
                   bool print_) {
  std::vector<spdlog::sink_ptr> sinks;
  if (print_)
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  else
    sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  // Builds a fresh limiter and logger around the current `sinks`. The limiter receives a copy of
  // the vector, so a sink added later needs another call.
  auto install = [&] {
    for (auto& sink : sinks) {
      sink->set_level(level);
      sink->set_formatter(make_formatter());
    }
    std::vector<spdlog::sink_ptr> limited{std::make_shared<RateLimitSink>(sinks)};
    auto logger = std::make_shared<spdlog::logger>("zeb", limited.begin(), limited.end());
    logger->set_level(spdlog::level::trace);
    // Flushing after each line also runs RateLimitSink::flush, which is how summaries of ended
    // seconds come out even when their own message does not return.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  };
  // The console speaks the program's line format before the file is tried, so that a log
  // file that cannot be opened is reported in that format too.
  install();
  if (fn) {
    try {
      std::filesystem::path dir = std::filesystem::path(*fn).parent_path();
      if (!dir.empty()) std::filesystem::create_directories(dir);
      // A failing file is reported on the console, in the program's line format.
      spdlog::sink_ptr console = sinks.front();
      // Writes straight to the console sink. The report runs while the limiter holds its mutex, so
      // logging through the default logger here would try to lock that mutex again and hang. A
      // direct log call skips the level filter, hence the should_log test.
      auto report = [console](const std::string& text) {
        spdlog::details::log_msg m("zeb", spdlog::level::err, text);
        if (console->should_log(m.level)) console->log(m);
      };
      auto file = std::make_shared<LogFileSink>(*fn, report);
      {
        std::lock_guard lock(g_log_file_mutex);
        g_log_file = file;
      }
      sinks.push_back(std::move(file));
    } catch (const std::exception& e) {
      throw FileError("cannot open the log file " + *fn + ": " + e.what(), *fn);
    }
    install();
  }
}

void log_exception(spdlog::level::level_enum level, const std::string& message,
                   const std::exception& e) {
  // The message is an argument and not the format string, so braces in it are printed as they are.
  spdlog::log(level, "{}\n{}: {}", message, demangled_type(e), e.what());
}

}  // namespace zeb
