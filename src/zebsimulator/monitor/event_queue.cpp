/*
 * Passes shared events from a sender that never waits for room to a taker that waits for events,
 * with one mutex guarding the deque and the end mark.
 */
#include "zebsimulator/monitor/event_queue.h"

namespace zeb {

bool EventQueue::offer(Event event) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

void EventQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

EventQueue::Event EventQueue::take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return finished_ || !events_.empty(); });
  // Tested after the wait, so events queued before `finish` are still delivered ahead of the null.
  if (events_.empty()) return nullptr;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

}  // namespace zeb
