// A bounded queue of server-sent events between the monitor's snapshot thread (which offers
// events without ever waiting) and the request thread writing one stream to its client
// (which takes them, waiting). Events are shared, so one snapshot is encoded once for every
// client. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace zeb {

class EventQueue {
 public:
  using Event = std::shared_ptr<const std::string>;

  explicit EventQueue(size_t capacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds `event` unless the queue is full or finished; returns whether it was added.
  bool offer(Event event);
  // Marks the end of the stream: the taker receives what is queued, then the end (null).
  // Never waits, so a client that has stopped reading cannot hold up the sender.
  void finish();
  // The next event, waiting for one; null once the queue is finished and drained.
  Event take();

  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mutex_
  bool finished_ = false;     // guarded by mutex_
};

}  // namespace zeb
