// The recorder's writer thread (see recorder.h): the queue emptied into the part file, flushes,
// dropped records noted, failed writes ridden out.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "zeblib/record/record_format.h"
#include "zebsimulator/recording/recorder.h"

namespace zeb {
namespace {

// How often the writer warns of records dropped while it falls behind (seconds).
constexpr double kDropLogInterval = 60.0;

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The writer thread: empties the queue into the part file, flushes, notes dropped records and
// rides out failed writes. A failed write (a full disk) stops the writing until a retry
// succeeds: the file is cut back to its last complete part, records meanwhile are counted as
// lost, and a "gap" event marks the hole when writing goes on. An xz stream cannot go on after
// lost bytes: its file stays as it was cut back, and the rest of the run is lost.
class Recorder::Writer {
 public:
  explicit Writer(Recorder& recorder) : r_(recorder), last_flush_(steady_now()) {}

  // Runs until finish() asks it to stop; leaves the failure (if any) in the recorder's error_.
  void run() {
    std::deque<Value> batch;
    for (;;) {
      bool stopping;
      std::string reason;
      {
        std::unique_lock lock(r_.mutex_);
        r_.wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return r_.stop_; });
        batch.swap(r_.queue_);
        stopping = r_.stop_;
        reason = r_.end_reason_;
      }
      retry();
      for (const Value& record : batch) write(record);
      batch.clear();
      note_drops();
      flush_when_due();
      if (stopping) return end(reason);
    }
  }

 private:
  enum class State {
    kWriting,  // records go to the file
    kFailed,   // a write failed: records are lost until a retry succeeds
    kGivenUp,  // an xz file cut back after a failure: nothing more can be added to it
  };

  void write(const Value& record) {
    if (state_ != State::kWriting) {
      r_.note_loss_since(record::time_of(record.as_map()));
      return count_lost(1);
    }
    try {
      r_.writer_.write(record);
      r_.written_.fetch_add(1);
      if (since_flush_ == 0) first_unflushed_ = record::time_of(record.as_map());
      ++since_flush_;
      dirty_ = true;
    } catch (const std::exception& e) {
      fail(e);
      count_lost(1);
    }
  }

  void flush() {
    if (!dirty_ || state_ != State::kWriting) return;
    try {
      r_.writer_.flush();
      dirty_ = false;
      since_flush_ = 0;
    } catch (const std::exception& e) {
      fail(e);
    }
  }

  // Plain files reach the kernel after every batch, so a killed process loses at most the
  // line being written; compressed ones end a block every few seconds.
  void flush_when_due() {
    const bool plain = r_.writer_.format() == RecordFormat::kJsonLines ||
                       r_.writer_.format() == RecordFormat::kMsgpack;
    if (!plain && steady_now() - last_flush_ < r_.options_.flush_every) return;
    flush();
    last_flush_ = steady_now();
  }

  void count_lost(int64_t n) {
    lost_ += n;
    r_.lost_.fetch_add(n);
  }

  void fail(const std::exception& e) {
    state_ = State::kFailed;
    failure_ = e.what();
    failed_at_ = steady_now();
    failed_posix_ = now_posix();
    next_retry_ = failed_at_ + r_.options_.retry_every;
    count_lost(since_flush_);  // cut back with the part they were in
    r_.note_loss_since(since_flush_ > 0 ? first_unflushed_ : failed_posix_);
    since_flush_ = 0;
    r_.writing_.store(false);
    spdlog::error("recorder: {}; records are lost until writing works again", e.what());
  }

  // After a failure, tries again every retry_every: cuts the file back to its last complete
  // part and writes the "gap" event, or gives up for good on an xz file that cannot be cut.
  void retry() {
    if (state_ != State::kFailed || steady_now() < next_retry_) return;
    next_retry_ = steady_now() + r_.options_.retry_every;
    if (!r_.writer_.recover()) {
      if (r_.writer_.format() == RecordFormat::kJsonLinesXz ||
          r_.writer_.format() == RecordFormat::kMsgpackXz)
        give_up();
      return;
    }
    if (!write_gap()) return;
    spdlog::warn("recorder: writing to {} again after {:.1f} s; {} records lost", r_.part_,
                 steady_now() - failed_at_, lost_);
    state_ = State::kWriting;
    r_.writing_.store(true);
    lost_ = 0;
  }

  bool write_gap() {
    const Value gap = record::event_record(
        now_posix(), record::kGap,
        {{record::kSince, failed_posix_}, {record::kLost, lost_}, {record::kError, failure_}});
    try {
      r_.writer_.write(gap);
      r_.writer_.flush();
    } catch (const std::exception&) {
      r_.writer_.recover();
      return false;
    }
    r_.written_.fetch_add(1);
    return true;
  }

  void give_up() {
    state_ = State::kGivenUp;
    spdlog::error("recorder: {} ends at its last complete part ({}); the rest of the run is not "
                  "recorded",
                  r_.part_, failure_);
    if (r_.options_.writer_failed) r_.options_.writer_failed(failure_);
  }

  // Records the drops since the last note as a "dropped" event; logs them at most once a
  // minute.
  void note_drops() {
    if (r_.dropped_.load() == drops_written_) return;
    // The first drop since the last note; taken before the total, so a drop in between is
    // counted here and only makes the next note's time earlier.
    const double since = r_.first_drop_.exchange(0.0);
    const int64_t total = r_.dropped_.load();
    Value note = record::event_record(
        now_posix(), record::kDropped,
        {{record::kCount, total - drops_written_}, {record::kTotal, total}});
    if (since > 0.0) note.as_map().set(record::kSince, since);
    write(note);
    drops_written_ = total;
    const double now = steady_now();
    if (now - last_drop_log_ < kDropLogInterval) return;
    spdlog::warn("recorder: {} records dropped so far (the writer falls behind)", total);
    last_drop_log_ = now;
  }

  // The end record after one last try to write again, then the file closed.
  void end(const std::string& reason) {
    if (state_ == State::kFailed) {
      next_retry_ = 0.0;
      retry();
    }
    Value last = record::record_head(now_posix(), record::kEnd);
    last.as_map().set(record::kReason, reason);
    last.as_map().set(record::kRecords, r_.written_.load() + 1);
    last.as_map().set(record::kDropped, r_.dropped_.load());
    write(last);
    flush();
    try {
      r_.writer_.close();
    } catch (const std::exception& e) {
      if (state_ == State::kWriting) fail(e);
    }
    if (state_ != State::kWriting) {
      r_.error_ = failure_ + " (" + std::to_string(lost_) + " records lost)";
      return;
    }
    spdlog::info("recorder: {} records written to {}, {} dropped", r_.written_.load(), r_.path_,
                 r_.dropped_.load());
  }

  // Now as the run counts it: never before the latest pass.
  double now_posix() const { return std::max(posix_now(), r_.last_pass_.load()); }

  Recorder& r_;
  State state_ = State::kWriting;
  double last_flush_;                          // steady seconds of the last flush
  double last_drop_log_ = -kDropLogInterval;   // steady seconds of the last drop warning
  int64_t drops_written_ = 0;                  // drops noted in the file so far
  bool dirty_ = false;                         // written since the last flush
  int64_t since_flush_ = 0;                    // records written since the last flush
  double first_unflushed_ = 0.0;               // POSIX time of the first of them
  int64_t lost_ = 0;                           // records lost since writing last worked
  std::string failure_;                        // the failed write's error
  double failed_at_ = 0.0, failed_posix_ = 0.0, next_retry_ = 0.0;
};

void Recorder::writer_loop() { Writer(*this).run(); }

}  // namespace zeb
