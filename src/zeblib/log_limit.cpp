/*
 * Holds back repeated log lines by counting them per message and per second. log reduces a line to
 * a key, finds that key's window, and either hands the line to the inner sinks through pass_on or
 * adds it to the window's count. No timer runs: an ended window is closed, and its summary
 * written, when log, flush or the destructor next calls close_if_over. These callers hold mutex_,
 * which guards the windows.
 */
#include "zeblib/log_limit.h"

#include <spdlog/details/log_msg.h>

namespace zeb {

RateLimitSink::RateLimitSink(std::vector<spdlog::sink_ptr> inner,
                             std::function<Clock::time_point()> now)
    : inner_(std::move(inner)), now_(std::move(now)) {
  set_level(spdlog::level::trace);  // the inner sinks filter by their own levels
}

RateLimitSink::~RateLimitSink() {
  // What was counted in the last second still reaches the log, however the program ends.
  std::lock_guard lock(mutex_);
  // The largest time point makes every window count as ended, whatever its age.
  for (auto& [key, w] : windows_) close_if_over(w, Clock::time_point::max());
}

std::string RateLimitSink::message_key(std::string_view text) {
  std::string key;
  key.reserve(std::min<size_t>(text.size(), 80));
  for (size_t i = 0; i < text.size() && key.size() < 80; ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c >= '0' && c <= '9') {
      // A run of digits adds a single mark: "seq 5 17" and "seq 123 4" both become "seq # #".
      if (key.empty() || key.back() != '#') key += '#';
      continue;
    }
    key += c;
  }
  return key;
}

void RateLimitSink::log(const spdlog::details::log_msg& msg) {
  std::string_view text(msg.payload.data(), msg.payload.size());
  std::string key = message_key(text);
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxMessages) {
      // Too many distinct messages at once: forget the quiet ones, or share one count.
      for (auto w = windows_.begin(); w != windows_.end();) {
        // Closing writes a pending summary before the window is erased, so no count is lost with
        // it.
        w = close_if_over(w->second, now) ? windows_.erase(w) : std::next(w);
      }
      // The empty key stands for the shared window. If it is already in the map, try_emplace below
      // leaves it as it is and returns it.
      if (windows_.size() >= kMaxMessages) key.clear();
    }
    Window fresh;
    fresh.start = now;
    it = windows_.try_emplace(std::move(key), std::move(fresh)).first;
  }
  Window& w = it->second;
  // Runs before the line is judged, so the summary of the ended second comes ahead of the first
  // line of the new one.
  close_if_over(w, now);
  if (w.passed < kBurst) {
    ++w.passed;
    pass_on(msg);
    return;
  }
  ++w.dropped;
  w.level = msg.level;
  // The text is copied because the message only views its payload, while the summary is written
  // after this call has returned.
  w.last.assign(text);
  w.logger.assign(msg.logger_name.data(), msg.logger_name.size());
}

// Of 12 equal lines within one second, 5 pass and 7 are counted, and the summary ends in "(7 more
// in the last second)". The next window starts at `now`, not at a whole second after the old
// start.
bool RateLimitSink::close_if_over(Window& w, Clock::time_point now) {
  if (now - w.start < std::chrono::seconds(1)) return false;
  if (w.dropped > 0) {
    std::string text = w.last + " (" + std::to_string(w.dropped) + " more in the last second)";
    spdlog::details::log_msg summary(w.logger, w.level, text);
    pass_on(summary);
  }
  w.start = now;
  w.passed = 0;
  w.dropped = 0;
  return true;
}

void RateLimitSink::pass_on(const spdlog::details::log_msg& msg) {
  for (auto& sink : inner_) {
    if (sink->should_log(msg.level)) sink->log(msg);
  }
}

void RateLimitSink::flush() {
  Clock::time_point now = now_();
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, w] : windows_) {
      if (w.dropped > 0) close_if_over(w, now);
    }
  }
  for (auto& sink : inner_) sink->flush();
}

void RateLimitSink::set_pattern(const std::string& pattern) {
  for (auto& sink : inner_) sink->set_pattern(pattern);
}

void RateLimitSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  for (auto& sink : inner_) sink->set_formatter(formatter->clone());
}

}  // namespace zeb
