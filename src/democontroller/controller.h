// The demo batch controller: drives the demo plant through batches over the I/O link as a
// plant's own controller would. Per batch: check the gates, start mixer and belt, dose every
// material (weighed or metered, one scale's materials one after another, different scales at
// once), discharge the bins, mix, discharge the mixer through the chute. It exchanges one
// packet every 10 ms, prints a progress line per phase and keeps a report per batch. Runs on
// one thread; `stop` may be set from a signal handler.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "democontroller/recipe.h"
#include "democontroller/wiring.h"
#include "zeblib/link/io_client.h"
#include "zeblib/value/errors.h"

namespace zeb::demo {

// A phase timed out or a feedback never came; the message says what and where.
class Fault : public Error {
 public:
  using Error::Error;
};

struct MaterialResult {
  std::string silo, material;
  double target = 0, tolerance = 0;
  double allowance = 0;  // in-flight allowance used for this batch
  double cutoff = 0;     // amount measured when the close command went out
  double dosed = 0;      // amount measured once the gate was closed and the reading settled
  double inflight() const { return dosed - cutoff; }
  bool within_tolerance() const {
    return dosed >= target - tolerance && dosed <= target + tolerance;
  }
};

struct BatchResult {
  int number = 0;
  std::vector<MaterialResult> materials;
  std::vector<std::pair<std::string, double>> phase_times;  // phase, seconds
  std::vector<std::pair<std::string, double>> readings;     // sensor or measurement, value
};

class BatchController {
 public:
  // Borrows everything; they must outlive the controller.
  BatchController(const DemoWiring& wiring, const Recipe& recipe, IoClient& link, std::ostream& out,
                  const std::atomic<bool>& stop);

  // Runs `batches` batches (0: until stopped), then stops mixer and belt. Returns normally
  // when done or stopped; throws Fault on a fault, leaving every output off.
  void run(int batches);

  // Seconds without any answer after which the I/O unit counts as gone (1 s unless set).
  void set_link_timeout(double seconds) { link_lost_ = seconds; }

  const std::vector<BatchResult>& results() const { return results_; }
  // "link: N exchanges, E sequence errors reported by the I/O unit, M missed answers".
  std::string link_summary() const;
  int sequence_errors() const { return errors_seen_; }

  // Prints one batch's report.
  static void print_report(std::ostream& out, const BatchResult& batch);

 private:
  struct Stopped {};
  class Doser;

  // One exchange: sends the outputs, reads the inputs, keeps the 10 ms cadence.
  void cycle();
  // Exchanges until `done` holds; Fault(`what`) after `timeout` seconds.
  void wait_until(const std::function<bool()>& done, double timeout, const std::string& what);
  void hold(double seconds);
  double now() const;

  bool di(Index i) const;
  int ai(Index i) const { return in_.analog[static_cast<std::size_t>(i)]; }
  void set(Index i, bool on) { out_[static_cast<std::size_t>(i)] = on; }
  void set(const std::optional<Index>& i, bool on) {
    if (i) set(*i, on);
  }
  std::string di_name(Index i) const;
  void all_off();

  void phase_done(BatchResult& batch, const std::string& phase, double started,
                  const std::string& detail);
  void run_batch(int number);
  void check_idle(BatchResult& batch);
  void start_machines(BatchResult& batch);
  void dose(BatchResult& batch);
  void discharge_bins(BatchResult& batch);
  void mix(BatchResult& batch);
  void discharge_mixer(BatchResult& batch);
  void stop_machines();

  const DemoWiring& w_;
  const Recipe& recipe_;
  IoClient& link_;
  std::ostream& out_stream_;
  const std::atomic<bool>& stop_;

  std::array<bool, 128> out_{};
  InPacket2 in_;
  bool have_reply_ = false;
  std::chrono::steady_clock::time_point start_, next_cycle_, last_answer_;
  long exchanges_ = 0, missed_ = 0;
  int errors_first_ = -1, errors_seen_ = 0;
  std::map<std::string, double> allowance_;  // silo -> in-flight allowance for the next batch
  std::vector<BatchResult> results_;
  std::string prefix_;      // "batch 3: "
  double link_lost_ = 1.0;  // s without any answer: the I/O unit is gone
};

}  // namespace zeb::demo
