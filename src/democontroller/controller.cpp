/*
 * Runs batches as a sequence of blocking phases on top of one packet exchange. Phases change
 * outputs with set(), which only edits out_, and then call wait_until(), which lets cycle() send
 * out_ and refresh in_ before it tests the phase's condition. A command therefore leaves with the
 * next exchange, not at the call. Dosing runs several Doser state machines inside one such wait,
 * so that scales work in parallel without threads. Faults and stop requests travel as exceptions
 * up to run(), which switches the outputs off. The in-flight allowances carry over from batch to
 * batch.
 */
#include "democontroller/controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "zeblib/link/signals.h"

namespace zeb::demo {

namespace {

// The controller's own timing, as a plant controller's parameters would set it.
constexpr auto kPeriod = std::chrono::milliseconds(10);       // one exchange every 10 ms
// Ten times the period, so one missed answer stretches the cycle well beyond 10 ms; timeouts are
// therefore measured by the clock and not by counting cycles.
constexpr auto kAnswerWait = std::chrono::milliseconds(100);  // per exchange
constexpr double kGateLeaves = 1.0;     // s for a closed switch to drop after opening
constexpr double kGateCloses = 3.0;     // s for a closed switch to come after closing
constexpr double kNoFlow = 5.0;         // s of opened gate without the reading rising
constexpr double kSettle = 0.3;         // s the reading must stay put after the gate closed
constexpr double kDosingLimit = 120.0;  // s for the whole dosing phase
constexpr double kFeedback = 2.0;       // s for running feedback beyond the start time
constexpr double kEmptyLimit = 60.0;    // s for a bin or the mixer to empty
constexpr double kBeltMargin = 2.0;     // s the belt runs on beyond its travel time
constexpr double kChuteTravel = 5.0;    // s for the chute to reach an end
constexpr double kBayTravel = 10.0;     // s for the mixer bay to reach an end

// Formats with a fixed number of decimals, one by default: 12.34 gives "12.3". snprintf cuts off
// text that would not fit the buffer.
std::string fixed(double v, int digits = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

// Doses one material: gate checks, open, cut off at target minus allowance, close, let the
// reading settle. Stepped once per exchange by the dosing phase.
class BatchController::Doser {
 public:
  // Keeps a reference to the silo inside the wiring, so the wiring must not change while a Doser
  // exists. Nothing is measured or commanded until the first step().
  Doser(BatchController& c, const RecipeItem& item, double allowance)
      : c_(c), silo_(c.w_.silo(item.silo)) {
    r_.silo = item.silo;
    r_.material = silo_.material;
    r_.target = item.target;
    r_.tolerance = item.tolerance;
    r_.allowance = allowance;
  }

  // Advances; true once the material is dosed.
  bool step() {
    const double t = c_.now();
    // The clock of the first state starts when the material's turn comes, not when the Doser is
    // built, so time spent queueing does not count against the gate check.
    if (state_ == kIdle) enter(kCheckClosed, t);
    const double in_state = t - since_;
    switch (state_) {
      case kCheckClosed:
        // A silo without a closed switch skips this check and goes straight on to opening.
        if (silo_.is_closed && !c_.di(*silo_.is_closed)) {
          if (in_state > kGateCloses)
            throw Fault(silo_.key + ": gate not closed before dosing: closed switch " +
                        c_.di_name(*silo_.is_closed) + " reads 0 for " + fixed(kGateCloses) + " s");
          return false;
        }
        // Taken just before the gate opens, so whatever earlier materials left on the scale
        // becomes this material's zero. With 300 kg already in the bin, a reading of 450 kg means
        // 150 kg dosed.
        start_ = measure();
        last_value_ = 0;
        // The no-flow time runs from the open command, so it includes the gate's own opening time.
        last_rise_ = t;
        c_.out_stream_ << c_.prefix_ << "dosing: " << silo_.key << " " << fixed(r_.target)
                       << " kg of " << r_.material << ", cut-off at "
                       << fixed(r_.target - r_.allowance) << " kg\n";
        c_.set(silo_.open, true);
        enter(kOpening, t);
        return false;
      case kOpening:
        // The switch gets one second to drop; until then a 1 is normal, because the gate has only
        // just been told to move.
        if (silo_.is_closed && c_.di(*silo_.is_closed) && in_state > kGateLeaves)
          throw Fault(silo_.key + ": gate does not open: closed switch " +
                      c_.di_name(*silo_.is_closed) + " still 1 " + fixed(kGateLeaves) +
                      " s after the open command");
        // The cut-off is tested in this state too, since material can reach the scale before the
        // switch has dropped. A small target may go from here directly to closing.
        if (!silo_.is_closed || !c_.di(*silo_.is_closed)) enter(kPouring, t);
        return cut_off_if_due(t);
      case kPouring:
        return cut_off_if_due(t);
      case kClosing:
        if (silo_.is_closed && !c_.di(*silo_.is_closed)) {
          if (in_state > kGateCloses)
            throw Fault(silo_.key + ": gate did not close: closed switch " +
                        c_.di_name(*silo_.is_closed) + " still 0 " + fixed(kGateCloses) +
                        " s after the close command");
          return false;
        }
        enter(kSettling, t);
        // From here on these two fields serve the settling check: the last reading seen and the
        // time it last changed.
        last_value_ = dosed();
        last_rise_ = t;
        return false;
      case kSettling: {
        const double v = dosed();
        // A change in either direction restarts the settling time, so the final amount is taken
        // only after 0.3 s of the same reading.
        if (std::abs(v - last_value_) > 1e-9) {
          last_value_ = v;
          last_rise_ = t;
        }
        if (t - last_rise_ < kSettle) return false;
        r_.dosed = v;
        c_.out_stream_ << c_.prefix_ << "dosing: " << silo_.key << " dosed " << fixed(v)
                       << " kg (target " << fixed(r_.target) << ", in flight "
                       << fixed(r_.inflight()) << " kg)\n";
        // From now on step() keeps returning true, and result() holds the final figures.
        state_ = kDone;
        return true;
      }
      case kIdle:
      case kDone:
        break;
    }
    return state_ == kDone;
  }

  const MaterialResult& result() const { return r_; }

 private:
  enum State { kIdle, kCheckClosed, kOpening, kPouring, kClosing, kSettling, kDone };

  void enter(State s, double t) {
    state_ = s;
    since_ = t;
  }

  // What the scale or the pulse counter says, in kg, from the start of this dosing.
  double measure() const {
    // Weighed material is read through the scale's calibration, metered material as a pulse count
    // times the weight of one pulse. The counter index is the pulse input's place within its
    // block; cycle() asks the I/O unit for that block.
    if (silo_.bin >= 0) {
      const Scale& s = c_.w_.scales[static_cast<std::size_t>(c_.w_.bins[silo_.bin].scale)];
      return s.cal.value(c_.ai(s.sig));
    }
    const PulseMeter& m = c_.w_.meters[static_cast<std::size_t>(silo_.meter)];
    return c_.in_.counters[static_cast<std::size_t>(m.pulse % kCounterBlock)] * m.pulse_coefficient;
  }
  double dosed() const {
    if (silo_.bin >= 0) return measure() - start_;
    // Counters wrap at 65536 pulses.
    const PulseMeter& m = c_.w_.meters[static_cast<std::size_t>(silo_.meter)];
    // Adding one span before fmod keeps the difference positive across a wrap. At 0.5 kg per pulse
    // the span is 32768 kg; a start at 65520 pulses (32760 kg) and a count of 10 now (5 kg) give
    // 13 kg, which is the 26 pulses that passed. It holds for at most one wrap per dosing.
    const double span = 65536 * m.pulse_coefficient;
    return std::fmod(measure() - start_ + span, span);
  }

  // Closes the gate once the amount reaches target minus allowance, and otherwise watches for
  // flow. Returns false in either case, because the material is finished only after closing and
  // settling.
  bool cut_off_if_due(double t) {
    const double v = dosed();
    // With a target of 500 kg and an allowance of 10 kg the close command is given at the first
    // reading of 490 kg or more.
    if (v >= r_.target - r_.allowance) {
      r_.cutoff = v;
      c_.set(silo_.open, false);
      enter(kClosing, t);
      return false;
    }
    // The base moves only on a rise of more than 0.5 kg, so slow flow adds up across exchanges
    // while small jitter does not count. From a base of 0, a reading of 0.3 changes nothing and
    // 0.6 restarts the time.
    if (v > last_value_ + 0.5) {
      last_value_ = v;
      last_rise_ = t;
    } else if (t - last_rise_ > kNoFlow) {
      throw Fault(silo_.key + ": no flow: " + r_.material + " reading did not rise for " +
                  fixed(kNoFlow) + " s with the gate open (silo empty or gate stuck?)");
    }
    return false;
  }

  BatchController& c_;
  const Silo& silo_;
  MaterialResult r_;
  State state_ = kIdle;
  // since_ is when the current state was entered, start_ the raw measurement at the start of
  // dosing. last_value_ and last_rise_ are shared by the no-flow and settling checks.
  double since_ = 0, start_ = 0, last_value_ = 0, last_rise_ = 0;
};

BatchController::BatchController(const DemoWiring& wiring, const Recipe& recipe, IoClient& link,
                                 std::ostream& out, const std::atomic<bool>& stop)
    : w_(wiring), recipe_(recipe), link_(link), out_stream_(out), stop_(stop) {
  // now() counts from here. last_answer_ starts here as well, so a unit that never answers runs
  // into the same link timeout as one that falls silent.
  start_ = next_cycle_ = last_answer_ = std::chrono::steady_clock::now();
  // The recipe's figures serve the first batch only; dose() replaces them with measured ones.
  for (const auto& item : recipe_.items) allowance_[item.silo] = item.inflight;
}

double BatchController::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// Reads the last packet that arrived. After a missed answer that is still the older state.
bool BatchController::di(Index i) const {
  return digital_bit(in_.digital, static_cast<std::size_t>(i));
}

std::string BatchController::di_name(Index i) const {
  return zeb::signal_name(zeb::SignalKind::kDigitalInput, i);
}

void BatchController::cycle() {
  std::this_thread::sleep_until(next_cycle_);
  // Normally the next slot is 10 ms after the last. After a delay it becomes the present moment,
  // so lost slots are dropped instead of being made up in a burst.
  next_cycle_ = std::max(next_cycle_ + kPeriod, std::chrono::steady_clock::now());
  OutPacket2 p;
  // The whole output image goes out every time, so a lost packet is made good by the next one.
  for (std::size_t i = 0; i < out_.size(); ++i) set_digital_bit(p.digital, i, out_[i]);
  if (!w_.meters.empty())
    p.counters_offset = static_cast<uint8_t>(w_.meters.front().pulse / kCounterBlock);
  // Counted before the answer is known, so the summary's exchanges include the missed ones.
  ++exchanges_;
  auto reply = link_.exchange(p, kAnswerWait);
  const auto t = std::chrono::steady_clock::now();
  // A single miss is tolerated: in_ keeps its old values and the phase goes on with them. Only
  // silence longer than link_lost_ is a fault.
  if (!reply) {
    ++missed_;
    if (std::chrono::duration<double>(t - last_answer_).count() > link_lost_)
      throw Fault("I/O link: no answer from " + link_.peer() + " for " + fixed(link_lost_) + " s");
    return;
  }
  last_answer_ = t;
  // The unit's first figure is the baseline, so errors from before this run are not counted; -1
  // marks that no answer has come yet.
  if (errors_first_ < 0) errors_first_ = reply->errors;
  // The difference is taken modulo 256 to survive one wrap of the counter: a first value of 250
  // and a present 4 give 10.
  errors_seen_ = (reply->errors - errors_first_ + 256) % 256;
  in_ = *reply;
  have_reply_ = true;
}

// Exchanges at least once before testing `done`, so a command set just before the call has been
// sent by then. `done` is tested before the timeout, so a condition met in the last exchange still
// counts. It may also have side effects, as in dose().
void BatchController::wait_until(const std::function<bool()>& done, double timeout,
                                 const std::string& what) {
  const double started = now();
  for (;;) {
    // Leaves the phase from wherever it is; run() catches this and switches the outputs off.
    if (stop_) throw Stopped{};
    cycle();
    if (done()) return;
    if (now() - started > timeout) throw Fault(what);
  }
}

void BatchController::hold(double seconds) {
  const double until = now() + seconds;
  // The timeout lies well past the wanted time, so missed answers shorter than the link timeout do
  // not make a plain wait fail.
  wait_until([&] { return now() >= until; }, seconds + link_lost_ + 1,
             "waiting " + fixed(seconds) + " s overran (the controller was held up)");
}

// Talks to the link directly because cycle() can throw a Fault, which would replace the one being
// handled. Tries up to three times and ends at the first answer.
void BatchController::all_off() {
  out_.fill(false);
  for (int i = 0; i < 3; ++i) {
    OutPacket2 p;
    if (link_.exchange(p, kAnswerWait)) break;
  }
}

std::string BatchController::link_summary() const {
  return "link: " + std::to_string(exchanges_) + " exchanges, " + std::to_string(errors_seen_) +
         " sequence errors reported by the I/O unit, " + std::to_string(missed_) +
         " missed answers";
}

void BatchController::phase_done(BatchResult& batch, const std::string& phase, double started,
                                 const std::string& detail) {
  // `started` must come from now(), taken at the top of the phase.
  const double took = now() - started;
  batch.phase_times.emplace_back(phase, took);
  out_stream_ << prefix_ << phase << ": " << detail << " (" << fixed(took) << " s)\n" << std::flush;
}

void BatchController::run(int batches) {
  try {
    // The first answer tells whether anybody listens at all.
    wait_until([&] { return have_reply_; }, link_lost_, "I/O link: no answer from " + link_.peer());
    // With 0 batches the loop ends only by an exception. Mixer and belt keep running between
    // batches and are stopped after the last one.
    for (int n = 1; batches == 0 || n <= batches; ++n) run_batch(n);
    prefix_.clear();
    stop_machines();
  } catch (const Stopped&) {
    out_stream_ << "stopped by request\n";
    all_off();
  } catch (...) {
    // Outputs go off before the exception travels on, so the caller receives it with its message
    // unchanged.
    all_off();
    throw;
  }
}

void BatchController::run_batch(int number) {
  prefix_ = "batch " + std::to_string(number) + ": ";
  // Stored before the phases run, so a batch that faults keeps what it had recorded. The reference
  // below is valid only until the next push_back, which comes with the next batch.
  results_.push_back(BatchResult{number, {}, {}, {}});
  BatchResult& batch = results_.back();
  check_idle(batch);
  start_machines(batch);
  dose(batch);
  discharge_bins(batch);
  mix(batch);
  discharge_mixer(batch);
}

void BatchController::check_idle(BatchResult& batch) {
  const double started = now();
  // Waits instead of testing once, so a gate still on its way shut gets its normal closing time.
  // Gates without a closed switch are passed over.
  for (const auto& bin : w_.bins)
    if (bin.is_closed)
      wait_until(
          [&] { return di(*bin.is_closed); }, kGateCloses,
          bin.key + ": gate not closed: closed switch " + di_name(*bin.is_closed) + " reads 0");
  if (w_.mixer.is_closed)
    wait_until([&] { return di(*w_.mixer.is_closed); }, kBayTravel,
               w_.mixer.key + ": discharge bay not closed: closed switch " +
                   di_name(*w_.mixer.is_closed) + " reads 0");
  phase_done(batch, "prepare", started, "bins and mixer closed");
}

void BatchController::start_machines(BatchResult& batch) {
  const double started = now();
  const Mixer& m = w_.mixer;
  std::string detail;
  // From the second batch on the mixer normally still runs and the start is skipped. Without
  // running feedback that cannot be known, so the start command is repeated in every batch.
  if (!m.is_running || !di(*m.is_running)) {
    set(m.stop, false);
    set(m.start, true);
    if (m.is_running)
      wait_until([&] { return di(*m.is_running); }, m.start_duration + kFeedback,
                 m.key + ": no running feedback " + di_name(*m.is_running) + " within " +
                     fixed(m.start_duration + kFeedback) + " s of the start command");
    else
      hold(m.start_duration);
    // With a stop command the start is an impulse; without one it is held while running.
    if (m.stop) set(m.start, false);
  }
  detail = m.key + " running";
  // The belt's start output stays on until stop_machines(), and without feedback the phase does
  // not wait for it.
  if (const auto& c = w_.conveyer) {
    set(c->start, true);
    if (c->is_running)
      wait_until([&] { return di(*c->is_running); }, kFeedback,
                 c->key + ": no running feedback " + di_name(*c->is_running) + " within " +
                     fixed(kFeedback) + " s of the start command");
    detail += ", " + c->key + " running";
  }
  phase_done(batch, "start", started, detail);
}

void BatchController::dose(BatchResult& batch) {
  const double started = now();
  // One queue per scale or meter: materials weighed together go one after another.
  std::vector<std::vector<Doser>> queues;
  std::vector<std::pair<int, int>> owner;  // (bin scale, meter) of each queue
  for (const auto& item : recipe_.items) {
    const Silo& s = w_.silo(item.silo);
    // The scale is the key, not the bin, so two bins hanging on one scale share a queue. The first
    // half is -1 for a metered silo, and the meter then tells the queues apart.
    const std::pair<int, int> key{s.bin >= 0 ? w_.bins[s.bin].scale : -1, s.meter};
    auto it = std::find(owner.begin(), owner.end(), key);
    if (it == owner.end()) {
      owner.push_back(key);
      queues.emplace_back();
      it = owner.end() - 1;
    }
    queues[static_cast<std::size_t>(it - owner.begin())].emplace_back(*this, item,
                                                                      allowance_[item.silo]);
  }
  // The index of the material now being dosed in each queue; a queue is finished when it equals
  // the queue's length.
  std::vector<std::size_t> current(queues.size(), 0);
  wait_until(
      [&] {
        bool all = true;
        // Every queue is stepped in each exchange, even after one was found unfinished; leaving
        // the loop early would stall the later queues with their gates open.
        for (std::size_t q = 0; q < queues.size(); ++q) {
          // A finished material hands the scale to the next one in the same exchange.
          while (current[q] < queues[q].size() && queues[q][current[q]].step()) ++current[q];
          all = all && current[q] == queues[q].size();
        }
        return all;
      },
      kDosingLimit, "dosing: not finished within " + fixed(kDosingLimit) + " s");
  // Reached only when all materials are done; results are put in recipe order, not in queue order.
  // If 491 kg was read at the cut-off and 503 kg after settling, the next allowance is 12 kg, and
  // a 500 kg target is then cut off at 488 kg. The clamp keeps one odd reading from pushing the
  // cut-off below half the target or above the target.
  for (const auto& item : recipe_.items)
    for (const auto& q : queues)
      for (const auto& d : q)
        if (d.result().silo == item.silo) {
          batch.materials.push_back(d.result());
          // The next batch cuts off earlier by what fell after this batch's cut-off.
          allowance_[item.silo] = std::clamp(d.result().inflight(), 0.0, item.target / 2);
        }
  phase_done(batch, "dosing", started, std::to_string(batch.materials.size()) + " materials");
}

void BatchController::discharge_bins(BatchResult& batch) {
  const double started = now();
  std::string detail;
  // Bins are emptied one after another, in the order the wiring lists them.
  for (const auto& bin : w_.bins) {
    const Scale& scale = w_.scales[static_cast<std::size_t>(bin.scale)];
    // Empty means within half a percent of the scale's full range of zero.
    const double empty = std::abs(scale.cal.coefficient) * zeb::kAnalogFullScale * 0.005;
    set(bin.open, true);
    if (bin.is_closed)
      wait_until(
          [&] { return !di(*bin.is_closed); }, kGateLeaves,
          bin.key + ": gate does not open: closed switch " + di_name(*bin.is_closed) + " still 1");
    wait_until([&] { return scale.cal.value(ai(scale.sig)) <= empty; }, kEmptyLimit,
               bin.key + ": not empty " + fixed(kEmptyLimit, 0) + " s after opening (" + scale.key +
                   " still reads weight)");
    // Lets the last of the material fall before the gate shuts.
    hold(kSettle);
    set(bin.open, false);
    if (bin.is_closed)
      wait_until(
          [&] { return di(*bin.is_closed); }, kGateCloses,
          bin.key + ": gate did not close: closed switch " + di_name(*bin.is_closed) + " still 0");
    detail += (detail.empty() ? "" : ", ") + bin.key;
  }
  detail += " emptied";
  if (const auto& c = w_.conveyer) {
    // The belt runs on for its travel time plus a margin; its empty switch ends the wait
    // earlier. Material still on the belt after that reaches the mixer while it mixes.
    const double run_on = c->length_sec + kBeltMargin;
    const double belt_started = now();
    // Without an empty switch only the run-on time ends this wait; running out of time is a normal
    // end here and not a fault.
    wait_until([&] { return (c->is_empty && di(*c->is_empty)) || now() - belt_started >= run_on; },
               run_on + link_lost_ + 1, c->key + ": belt run-on overran");
    detail += ", " + c->key +
              (c->is_empty && di(*c->is_empty) ? " empty" : " ran on " + fixed(run_on) + " s");
  }
  phase_done(batch, "bins", started, detail);
}

void BatchController::mix(BatchResult& batch) {
  const double started = now();
  const Mixer& m = w_.mixer;
  // Readings are taken after this time and before the mixer is emptied, so they describe the
  // finished mix.
  hold(recipe_.mixing_time);
  if (m.is_running && !di(*m.is_running))
    throw Fault(m.key + ": running feedback " + di_name(*m.is_running) + " dropped while mixing");
  constexpr double kFull = zeb::kAnalogFullScale;
  std::string detail = "level " + fixed(ai(m.level) / kFull, 3);
  // Mixer measurements are reported as a fraction of full scale: a raw 4096 of 8191 gives 0.500.
  // The sensors below go through their own calibration instead.
  batch.readings.emplace_back("level", ai(m.level) / kFull);
  if (m.consistency) {
    batch.readings.emplace_back("consistency", ai(*m.consistency) / kFull);
    detail += ", consistency " + fixed(ai(*m.consistency) / kFull, 3);
  }
  if (m.moisture) {
    batch.readings.emplace_back("moisture", ai(*m.moisture) / kFull);
    detail += ", moisture " + fixed(ai(*m.moisture) / kFull, 3);
  }
  for (const auto& s : w_.sensors) batch.readings.emplace_back(s.key, s.cal.value(ai(s.sig)));
  phase_done(batch, "mixing", started, detail);
}

void BatchController::discharge_mixer(BatchResult& batch) {
  const double started = now();
  const Mixer& m = w_.mixer;
  const auto& chute = w_.chute;
  // The chute is dealt with before the bay opens and pulled back only after the bay has closed, so
  // that material never falls without it. Retract is cleared before extend is set, so both are
  // never commanded together.
  if (chute && chute->extend) {
    set(chute->retract, false);
    set(chute->extend, true);
    if (chute->is_extended)
      wait_until([&] { return di(*chute->is_extended); }, kChuteTravel,
                 chute->key + ": not extended " + fixed(kChuteTravel, 0) +
                     " s after the command (" + di_name(*chute->is_extended) + " still 0)");
  }
  set(m.close, false);
  set(m.open, true);
  // Of several open switches, the last one listed in the structure decides that the bay is open.
  if (!m.is_open.empty())
    wait_until([&] { return di(m.is_open.back()); }, kBayTravel,
               m.key + ": discharge bay not open " + fixed(kBayTravel, 0) +
                   " s after the command (" + di_name(m.is_open.back()) + " still 0)");
  // The level reads 0 once less than a count's worth is left.
  wait_until([&] { return ai(m.level) <= 0; }, kEmptyLimit,
             m.key + ": not empty " + fixed(kEmptyLimit, 0) + " s after opening");
  // Gives the remainder time to fall after the level has reached 0.
  hold(kSettle);
  set(m.open, false);
  set(m.close, true);
  if (m.is_closed)
    wait_until([&] { return di(*m.is_closed); }, kBayTravel,
               m.key + ": discharge bay not closed " + fixed(kBayTravel, 0) +
                   " s after the command (" + di_name(*m.is_closed) + " still 0)");
  set(m.close, false);
  if (chute && chute->extend) {
    set(chute->extend, false);
    set(chute->retract, true);
    if (chute->is_retracted)
      wait_until([&] { return di(*chute->is_retracted); }, kChuteTravel,
                 chute->key + ": not retracted " + fixed(kChuteTravel, 0) + " s after the command");
    set(chute->retract, false);
  }
  phase_done(batch, "discharge", started, m.key + " empty, bay closed");
}

void BatchController::stop_machines() {
  const Mixer& m = w_.mixer;
  // The belt's start output is held while it runs, so clearing it is what stops the belt.
  if (const auto& c = w_.conveyer) set(c->start, false);
  set(m.start, false);
  if (m.stop) {
    set(*m.stop, true);
    if (m.is_running)
      wait_until([&] { return !di(*m.is_running); }, m.stop_duration + kFeedback,
                 m.key + ": still running " + fixed(m.stop_duration + kFeedback) +
                     " s after the stop command");
    set(*m.stop, false);
  }
  // set() only changes the output image, so one more exchange is needed to send the final state
  // before run() returns.
  cycle();
  out_stream_ << "stopped " << m.key << (w_.conveyer ? " and " + w_.conveyer->key : "") << "\n";
}

void BatchController::print_report(std::ostream& out, const BatchResult& batch) {
  out << "batch " << batch.number << " report:\n";
  for (const auto& m : batch.materials) {
    // A positive error means too much was dosed. fixed() prints a minus sign by itself, so only
    // the plus is added: 503 kg against 500 kg shows as +3.0.
    const double err = m.dosed - m.target;
    out << "  " << m.silo << " " << m.material << ": target " << fixed(m.target) << " kg, dosed "
        << fixed(m.dosed) << " kg, error " << (err >= 0 ? "+" : "") << fixed(err)
        << " kg, in flight " << fixed(m.inflight()) << " kg (allowance " << fixed(m.allowance)
        << " kg), " << (m.within_tolerance() ? "ok" : "OUT OF TOLERANCE") << "\n";
  }
  out << "  phases:";
  for (const auto& [phase, secs] : batch.phase_times)
    out << " " << phase << " " << fixed(secs) << " s";
  out << "\n";
  if (!batch.readings.empty()) {
    out << "  readings:";
    for (const auto& [name, v] : batch.readings) out << " " << name << " " << fixed(v, 3);
    out << "\n";
  }
}

}  // namespace zeb::demo
