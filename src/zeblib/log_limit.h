// Flood control for the log: a sink in front of the console and file sinks that lets the first
// few lines of the same message through in each second and counts the rest, then writes one
// summary line "<message> (N more in the last second)". A garbage datagram flood or a storm of
// requests therefore costs a few lines a second instead of one line per event, and nobody can
// fill the disk through the log. Lines count as the same message when they differ only in
// their numbers (a sequence error "err: seq 5 7" and "err: seq 9 12" are one message); quoted
// request text counts as one message too.
// Any thread may log through it; it holds its own mutex while it passes a line on.
#pragma once

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeb {

class RateLimitSink final : public spdlog::sinks::sink {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines of one message passed on per second before the rest are counted.
  static constexpr int kBurst = 5;
  // Messages tracked at once; more distinct ones share one count.
  static constexpr size_t kMaxMessages = 1000;

  // Passes lines on to `inner`; `now` gives the time (tests give their own).
  explicit RateLimitSink(std::vector<spdlog::sink_ptr> inner,
                         std::function<Clock::time_point()> now = Clock::now);
  ~RateLimitSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // Writes the summaries of the seconds that have ended, then flushes the inner sinks.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // The message key of a line: digits runs become "#", text from the first quote on is cut.
  static std::string message_key(std::string_view text);

 private:
  struct Window {
    Clock::time_point start;
    int passed = 0;       // lines passed on in this window
    int64_t dropped = 0;  // lines counted instead
    spdlog::level::level_enum level = spdlog::level::info;
    std::string last;     // the text of the last line counted
    std::string logger;   // and its logger's name
  };

  void pass_on(const spdlog::details::log_msg& msg);
  // Writes the window's summary when it has one and the window has ended; true when it ended.
  bool close_if_over(Window& w, Clock::time_point now);

  std::vector<spdlog::sink_ptr> inner_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;  // guarded by mutex_
};

}  // namespace zeb
