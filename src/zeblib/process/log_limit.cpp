/*
 * Limits the log in two stages: first by repeats of one message, then by total bytes. log finds
 * the window for a line's key and either counts the line or sends it, cut if too long, to
 * pass_within_budget, which spends from a byte allowance that refills with time. Window summaries
 * draw on the same allowance, while the budget's own summary goes directly to pass_on. Summaries
 * are written when later calls to log or flush, or the destructor, notice that a second has
 * passed. The windows and the budget are shared state under mutex_, which the private methods
 * expect to be held.
 */
#include "zeblib/process/log_limit.h"

#include <spdlog/details/log_msg.h>

#include <algorithm>

#include "zeblib/value/text.h"

namespace zeb {

RateLimitSink::RateLimitSink(std::vector<spdlog::sink_ptr> inner,
                             std::function<Clock::time_point()> now)
    : inner_(std::move(inner)), now_(std::move(now)) {
  set_level(spdlog::level::trace);  // the inner sinks filter by their own levels
}

RateLimitSink::~RateLimitSink() {
  // What was counted in the last second still reaches the log, however the program ends.
  std::lock_guard lock(mutex_);
  for (auto& [key, w] : windows_) close_if_over(w, Clock::time_point::max());
  // Comes after the windows because their summaries may themselves exceed the budget, and are then
  // included in this last count.
  close_budget_if_over(Clock::time_point::max());
}

// With a limit of 200 and a three-byte character at bytes 199 to 201, byte 200 is a continuation
// byte, so the cut moves back to 199. Escaping follows the cut, so the result can be longer than
// `limit`. Text within the limit is escaped too.
std::string log_cut(std::string_view text, std::size_t limit) {
  std::size_t keep = text.size();
  if (keep > limit) {
    keep = limit;
    // Back to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out = escape_control(text.substr(0, keep));
  if (keep < text.size()) out.append("…(").append(std::to_string(text.size())).append(" bytes)");
  return out;
}

std::string RateLimitSink::message_key(std::string_view text) {
  constexpr size_t kKeyLength = 160;
  std::string key;
  key.reserve(std::min<size_t>(text.size(), kKeyLength));
  for (size_t i = 0; i < text.size() && key.size() < kKeyLength; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (key.empty() || key.back() != '#') key += '#';
      continue;
    }
    // Quoted or bracketed text is a value: it folds to its marks (an unclosed one to the end).
    const char close = c == '"' ? '"' : c == '\'' ? '\'' : c == '[' ? ']' : '\0';
    if (close != '\0') {
      // The search starts after the opening mark, so a quote does not match itself. For example,
      // `from [::1]:5000 "a"` becomes `from []:# ""`.
      const size_t end = text.find(close, i + 1);
      key += c;
      key += close;
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    key += c;
  }
  return key;
}

void RateLimitSink::log(const spdlog::details::log_msg& msg) {
  std::string_view text(msg.payload.data(), msg.payload.size());
  std::string key = message_key(text);
  // Read before the lock is taken, so a thread that had to wait may bring a time older than the
  // one last seen. The comparisons below then find no second ended and add nothing to the budget.
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxMessages) {
      // Too many distinct messages at once: forget the quiet ones, or share one count.
      for (auto w = windows_.begin(); w != windows_.end();) {
        w = close_if_over(w->second, now) ? windows_.erase(w) : std::next(w);
      }
      // If no window could be dropped, this message uses the window with the empty key, shared by
      // all that find the table full. The map therefore holds at most kMaxMessages + 1 entries.
      if (windows_.size() >= kMaxMessages) key.clear();
    }
    Window fresh;
    fresh.start = now;
    it = windows_.try_emplace(std::move(key), std::move(fresh)).first;
  }
  Window& w = it->second;
  close_if_over(w, now);
  close_budget_if_over(now);
  if (w.passed < kBurst) {
    ++w.passed;
    if (text.size() <= kMaxLine) {
      pass_within_budget(msg, now);
    } else {
      spdlog::details::log_msg cut = msg;
      const std::string cut_text = log_cut(text, kMaxLine);
      // The payload is a view, so cut_text has to outlive the call that passes the line on.
      cut.payload = cut_text;
      pass_within_budget(cut, now);
    }
    return;
  }
  ++w.dropped;
  w.level = msg.level;
  w.last.assign(text);
  w.logger.assign(msg.logger_name.data(), msg.logger_name.size());
}

bool RateLimitSink::close_if_over(Window& w, Clock::time_point now) {
  if (now - w.start < std::chrono::seconds(1)) return false;
  if (w.dropped > 0) {
    std::string text = w.last.size() <= kMaxLine ? w.last : log_cut(w.last, kMaxLine);
    text += " (" + std::to_string(w.dropped) + " more in the last second)";
    spdlog::details::log_msg summary(w.logger, w.level, text);
    // The destructor's largest time point must not reach the budget, where it would count as an
    // enormous wait and refill the allowance. left_out_since_ is never later than the last top-up,
    // so it adds nothing and closes nothing.
    pass_within_budget(summary, now == Clock::time_point::max() ? left_out_since_ : now);
  }
  w.start = now;
  w.passed = 0;
  w.dropped = 0;
  return true;
}

bool RateLimitSink::pass_within_budget(const spdlog::details::log_msg& msg,
                                       Clock::time_point now) {
  close_budget_if_over(now);
  if (budget_topped_up_ && now > *budget_topped_up_) {
    const double seconds = std::chrono::duration<double>(now - *budget_topped_up_).count();
    // Refills in proportion to the time passed: with 1000 bytes left, half a second brings 5096.
    // The cap is reached from zero after 6 seconds.
    budget_left_ = std::min<double>(kBudgetBurst, budget_left_ + seconds * kBudget);
  }
  if (!budget_topped_up_ || now > *budget_topped_up_) budget_topped_up_ = now;
  // A message of 200 bytes costs 240, so a steady stream of such lines is held to about 34 a
  // second.
  const size_t size = msg.payload.size() + kLineOverhead;
  // A CRITICAL line (the program ends or cannot start) is never left out; it still spends.
  if (double(size) > budget_left_ && msg.level < spdlog::level::critical) {
    // Marks the first line left out since the last summary; the second that close_budget_if_over
    // waits for runs from here.
    if (budget_lines_left_out_ == 0) left_out_since_ = now;
    ++budget_lines_left_out_;
    budget_bytes_left_out_ += size;
    return false;
  }
  // A critical line may cost more than is left, so the allowance stops at zero instead of going
  // into debt.
  budget_left_ = std::max(0.0, budget_left_ - double(size));
  pass_on(msg);
  return true;
}

void RateLimitSink::close_budget_if_over(Clock::time_point now) {
  if (budget_lines_left_out_ == 0 || now - left_out_since_ < std::chrono::seconds(1)) return;
  const std::string text =
      "log budget of " + std::to_string(kBudget) + " bytes a second spent: " +
      std::to_string(budget_lines_left_out_) + " more lines (" +
      std::to_string(budget_bytes_left_out_) + " bytes) left out";
  spdlog::details::log_msg summary("", spdlog::level::warn, text);
  // Bypasses the budget, since the notice that it is spent would otherwise be left out as well.
  pass_on(summary);
  budget_lines_left_out_ = 0;
  budget_bytes_left_out_ = 0;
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
    close_budget_if_over(now);
  }
  // Done after mutex_ is released, so other threads can log while the inner sinks flush.
  for (auto& sink : inner_) sink->flush();
}

void RateLimitSink::set_pattern(const std::string& pattern) {
  for (auto& sink : inner_) sink->set_pattern(pattern);
}

void RateLimitSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  // A formatter has a single owner, so each inner sink gets its own clone.
  for (auto& sink : inner_) sink->set_formatter(formatter->clone());
}

}  // namespace zeb
