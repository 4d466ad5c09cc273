// Flood control for the log: a sink in front of the console and file sinks that lets the first
// few lines of the same message through in each second and counts the rest, then writes one
// summary line "<message> (N more in the last second)". A garbage datagram flood or a storm of
// requests therefore costs a few lines a second instead of one line per event, and nobody can
// fill the disk through the log. Lines count as the same message when they differ only in
// their numbers (a sequence error "err: seq 5 7" and "err: seq 9 12" are one message), in quoted
// text ("..." or '...') or in bracketed text (addresses such as "[::1]:5000").
// Whatever the messages, the log grows by at most kBudgetBurst bytes at once and kBudget bytes a
// second after that (a start-up writes its lines whole; a flood of distinct lines is held to
// the budget): lines beyond it are counted, and one line a second says how many were left out.
// CRITICAL lines always pass.
// A line longer than kMaxLine is cut (see log_cut).
// Any thread may log through it; it holds its own mutex while it passes a line on.
#pragma once

#include <spdlog/sinks/sink.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

// Longest text of a value from outside (a request's path, a setting's value) in a log line.
inline constexpr std::size_t kLogValueLimit = 200;

// `text` fit for a log line: control characters escaped as escape_control (text.h) writes
// them, so that no value can start a line of its own, and, when longer than `limit` bytes, its
// first `limit` bytes (never splitting a UTF-8 character) followed by "…(N bytes)" with N the
// whole text's size. Use it for every value from a request before it is logged.
std::string log_cut(std::string_view text, std::size_t limit = kLogValueLimit);

class RateLimitSink final : public spdlog::sinks::sink {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines of one message passed on per second before the rest are counted.
  static constexpr int kBurst = 5;
  // Messages tracked at once; more distinct ones share one count.
  static constexpr size_t kMaxMessages = 1000;
  // Bytes of log lines passed on per second, all messages together, after a first burst.
  static constexpr size_t kBudget = 8 * 1024;
  static constexpr size_t kBudgetBurst = 48 * 1024;
  // What a line costs beyond its message: the time and level in front, the line's end.
  static constexpr size_t kLineOverhead = 40;
  // Longest message text passed on; longer ones are cut.
  static constexpr size_t kMaxLine = 4096;

  // Passes lines on to `inner`; `now` gives the time (tests give their own).
  explicit RateLimitSink(std::vector<spdlog::sink_ptr> inner,
                         std::function<Clock::time_point()> now = Clock::now);
  ~RateLimitSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // Writes the summaries of the seconds that have ended, then flushes the inner sinks.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // The message key of a line: digit runs become "#", quoted text ("..." or '...') its two
  // quotes, bracketed text "[]"; only its first 160 characters count.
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

  // Passes a line on within the budget, or counts it; true when passed on.
  bool pass_within_budget(const spdlog::details::log_msg& msg, Clock::time_point now);
  // Writes the budget's summary when lines were left out and a second has passed since the
  // first of them.
  void close_budget_if_over(Clock::time_point now);
  void pass_on(const spdlog::details::log_msg& msg);
  // Writes the window's summary when it has one and the window has ended; true when it ended.
  bool close_if_over(Window& w, Clock::time_point now);

  std::vector<spdlog::sink_ptr> inner_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;  // guarded by mutex_
  // The byte budget, guarded by mutex_: bytes that may still pass, when they were last topped
  // up, and the lines left out since `left_out_since_`.
  double budget_left_ = kBudgetBurst;
  std::optional<Clock::time_point> budget_topped_up_;
  Clock::time_point left_out_since_{};
  int64_t budget_lines_left_out_ = 0;
  size_t budget_bytes_left_out_ = 0;
};

}  // namespace zeb
