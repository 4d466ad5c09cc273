/*
 * Plays a scenario against the plant one pass at a time. after_pass() sets the scenario time and
 * runs a fixed chain of parts over shared lists: the sequences of steps, and the holds, forces,
 * faults and ramps that steps leave behind. A step completes, blocks until a later pass, or ends
 * the run through finish(), which records the outcome, takes back forces and faults and sets the
 * done flag that the parts look at. An error thrown on the way ends in finish() too, as a failure.
 */
#include "zebsimulator/scenario/engine.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {

namespace {

// End time of a force or fault given without a duration: `t_ < until` then stays true, and
// publish_faults() leaves the end out because it is not finite.
constexpr double kForever = std::numeric_limits<double>::infinity();

std::string seconds_of(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

const char* fault_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kLinkDown:
      return "link_down";
    case FaultKind::kLinkDelay:
      return "link_delay";
    case FaultKind::kNoise:
      return "noise";
    case FaultKind::kDrift:
      return "drift";
  }
  return "";
}

}  // namespace

// A missing "simulator" node, or one of another type, leaves `simulator_` null and
// publish_faults() then does nothing. The seed fixes the series of noise draws. Sequences point
// into the scenario's step lists without copying them, so those lists must not change while the
// engine lives.
ScenarioEngine::ScenarioEngine(Scenario& scenario, NodeMap& objs, SignalMemory& mem, Hooks hooks,
                               unsigned seed)
    : scenario_(scenario),
      objs_(objs),
      mem_(mem),
      hooks_(std::move(hooks)),
      simulator_(dynamic_cast<Simulator*>(objs.find("simulator"))),
      random_(seed) {
  trigger_spent_.assign(scenario.triggers.size(), false);
  trigger_was_true_.assign(scenario.triggers.size(), false);
  sequences_.push_back(Sequence{&scenario.steps});
}

// Reaches the conditions of steps, watches and triggers, with the steps inside triggers included.
// They share one info cache.
void ScenarioEngine::bind_conditions() {
  auto bind = [&](const std::shared_ptr<Condition>& c) {
    if (c) c->bind(objs_, mem_, &info_cache_);
  };
  auto bind_steps = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps)
      std::visit(
          [&](const auto& action) {
            // Decided at compile time for each kind of step: one without a member called
            // `condition` is passed over, and a new kind that has one is bound with no change
            // here.
            if constexpr (requires { action.condition; }) bind(action.condition);
          },
          s.action);
  };
  bind_steps(scenario_.steps);
  for (const Watch& w : scenario_.watches) bind(w.condition);
  for (const Trigger& tr : scenario_.triggers) {
    bind(tr.condition);
    bind_steps(tr.steps);
  }
}

namespace {

// An error met while evaluating a condition, with the line of what it belongs to.
class ScenarioStepError : public Error {
 public:
  ScenarioStepError(const std::string& what, int line) : Error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

}  // namespace

void ScenarioEngine::after_pass(NodeMap&, SignalMemory&, double t, double) {
  if (done_.load()) return;
  try {
    if (!started_) {
      // Bound after the first pass: some state keys appear in a node's first tick.
      started_ = true;
      // The first pass becomes scenario time 0: if the cycle stands at 12.4 s then, a pass at 12.9
      // s is 0.5 s into the scenario.
      t0_ = t;
      bind_conditions();
    }
    t_ = t - t0_;
    // Must precede the parts below: their conditions read through this cache, which holds the info
    // maps of one pass.
    info_cache_.next_pass();
    // The order matters. An unexpected end of the controller is reported before a watch can fail
    // because of it, timed actions move on before conditions look at the plant, and a trigger that
    // fires has its steps begun in the same pass.
    static constexpr void (ScenarioEngine::*kPass[])() = {
        &ScenarioEngine::check_controller, &ScenarioEngine::check_timed,
        &ScenarioEngine::check_watches,    &ScenarioEngine::fire_triggers,
        &ScenarioEngine::advance_sequences, &ScenarioEngine::check_end,
    };
    for (auto part : kPass) {
      (this->*part)();
      // Without this a later part could call finish() again and overwrite the outcome.
      if (done_.load()) return;
    }
  } catch (const ScenarioStepError& e) {
    finish(false, e.what(), e.line());
  } catch (const std::exception& e) {
    // Errors that did not come through evaluate(), such as one from binding, carry no line, so 0
    // is recorded.
    finish(false, e.what(), 0);
  }
}

// The first failing watch in the scenario's order ends the run, and the watches after it are not
// evaluated.
void ScenarioEngine::check_watches() {
  for (const Watch& w : scenario_.watches) {
    if (!evaluate(*w.condition, w.line)) {
      std::string message = "watch " + w.condition->text() + " failed at " + seconds_of(t_);
      if (!w.message.empty()) message += " (" + w.message + ")";
      finish(false, message + values_of(*w.condition), w.line);
      return;
    }
    warn_missing(*w.condition, w.line);
  }
}

// Fires on the change from false to true, not on the level. The previous value starts as false, so
// a condition that already holds in the first pass fires there. A trigger without `once` fires
// again after its condition has been false in between, and adds a further sequence even if the
// earlier one is still running.
void ScenarioEngine::fire_triggers() {
  for (size_t i = 0; i < scenario_.triggers.size(); ++i) {
    const Trigger& tr = scenario_.triggers[i];
    if (trigger_spent_[i]) continue;
    const bool now = evaluate(*tr.condition, tr.line);
    if (now && !trigger_was_true_[i]) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%8.2f s  line %-4d ", t_, tr.line);
      const std::string text = std::string(buf) + "on " + tr.condition->text() + ": fired" +
                               warn_missing(*tr.condition, tr.line);
      lines_.push_back(text);
      if (hooks_.report) hooks_.report(text);
      Sequence seq{&tr.steps};
      seq.trigger_line = tr.line;
      sequences_.push_back(seq);
      if (tr.once) trigger_spent_[i] = true;
    }
    // Updated whether it fired or not; otherwise a condition that stays true would fire in each
    // pass.
    trigger_was_true_[i] = now;
  }
}

void ScenarioEngine::advance_sequences() {
  // Triggers may add sequences while we walk them: index, do not iterate.
  for (size_t i = 0; i < sequences_.size() && !done_.load(); ++i) advance(sequences_[i]);
}

void ScenarioEngine::check_end() {
  // Passed only once nothing is left: the main steps, every fired trigger's steps, every hold.
  const Sequence* open = nullptr;
  for (const Sequence& seq : sequences_)
    if (!seq.finished()) {
      open = &seq;
      break;
    }
  // An unfinished hold keeps the scenario open even when the steps are through.
  if (!open && holds_.empty()) {
    // The last step's effects are looked at once more: the watches and triggers of the next
    // pass see what it did before the scenario may pass.
    if (one_more_pass_) finish(true, "", 0);
    one_more_pass_ = true;
    return;
  }
  // Something is open again, for instance the steps of a trigger that fired in the extra pass, so
  // the extra pass must be earned anew.
  one_more_pass_ = false;
  // Reached only while something is open: a scenario whose work is done goes through its extra
  // pass even at the timeout.
  if (t_ < scenario_.timeout) return;
  std::string waiting = "the end of its holds";
  int line = 0;
  if (open) {
    // Valid because `open` was chosen as unfinished, so `next` is below the size. Only the first
    // unfinished sequence is named, though others may be waiting too.
    const Step& step = (*open->steps)[open->next];
    waiting = "step " + step.label + " (line " + std::to_string(step.line) + ")";
    if (open->trigger_line > 0)
      waiting += " of the trigger at line " + std::to_string(open->trigger_line);
    line = step.line;
  } else {
    const Timed<HoldStep>& hold = holds_.front();
    waiting = "hold " + hold.action->condition->text() + " (line " + std::to_string(hold.step->line) +
              ") until " + seconds_of(hold.until);
    line = hold.step->line;
  }
  finish(false, "timeout after " + seconds_of(t_) + " waiting on " + waiting, line);
}

bool ScenarioEngine::controller_exit_awaited() const {
  // Only a step that is waiting now may take the controller's end: one further down the list
  // has not been reached, and an end before it is as unexpected as any.
  for (const Sequence& seq : sequences_)
    if (!seq.finished() && std::holds_alternative<ControllerExitsStep>((*seq.steps)[seq.next].action))
      return true;
  return false;
}

// Looks for an end that no step waits for. While a controller_exits step is current, the status is
// left for that step to judge, and `controller_end_seen_` stays unset so that the end can still be
// reported later.
void ScenarioEngine::check_controller() {
  if (!hooks_.controller_status || controller_end_seen_) return;
  const std::optional<int> status = hooks_.controller_status();
  if (!status || controller_exit_awaited()) return;
  controller_end_seen_ = true;
  std::string message;
  // The shell answers 126/127 for a command it cannot run.
  if (*status == 126 || *status == 127) {
    // Tested before `controller_may_exit`, so a command that never ran fails even a scenario that
    // lets its controller end.
    message = "the controller command could not be started (exit status " +
              std::to_string(*status) + "); see its output";
  } else if (scenario_.controller_may_exit) {
    return;
  } else {
    message = "controller exited with status " + std::to_string(*status) + " at " + seconds_of(t_);
  }
  const std::string tail = hooks_.controller_tail ? hooks_.controller_tail() : "";
  if (!tail.empty()) message += "; its last lines:\n" + tail;
  finish(false, message, 0);
}

std::string ScenarioEngine::values_of(const Condition& c) {
  const std::string values = c.seen_values();
  return values.empty() ? "" : ": " + values;
}

// The text is returned each time for the report line, but `warnings_` takes one entry per
// condition, recognised by its address. Call it only after the condition held, since the entry
// says so.
std::string ScenarioEngine::warn_missing(const Condition& c, int line) {
  const std::vector<std::string> missing = c.missing();
  if (missing.empty()) return "";
  std::string names;
  for (const std::string& n : missing) names += (names.empty() ? "" : ", ") + n;
  const std::string text = "warning: " + names + " read no value";
  for (const Condition* seen : warned_)
    if (seen == &c) return " (" + text + ")";
  warned_.push_back(&c);
  warnings_.push_back("line " + std::to_string(line) + ": " + c.text() + " held while " + names +
                      " read no value");
  return " (" + text + ")";
}

// Conditions are evaluated through here so that an error they throw carries the line of its step,
// watch or trigger up to after_pass().
bool ScenarioEngine::evaluate(Condition& c, int line) {
  try {
    return c.holds(t_);
  } catch (const std::exception& e) {
    throw ScenarioStepError("line " + std::to_string(line) + ": " + e.what(), line);
  }
}

// Runs as many steps as can complete in this pass and stops at the first that blocks or fails. A
// blocked step keeps `running` and `started`, so its elapsed time goes on counting in later
// passes.
void ScenarioEngine::advance(Sequence& seq) {
  while (seq.next < seq.steps->size()) {
    const Step& step = (*seq.steps)[seq.next];
    if (!seq.running) {
      seq.running = true;
      seq.started = seq.due >= 0 ? seq.due : t_;
    }
    const StepResult r = run_step(step, seq.started);
    if (r != StepResult::kDone) return;
    seq.running = false;
    const auto* wait = std::get_if<WaitStep>(&step.action);
    // Example: a 1 s wait begun at 0 s is noticed as over in the pass at 1.04 s. The next step
    // then starts at 1.0 s, not 1.04 s, so a second 1 s wait is due at 2.0 s. After any other kind
    // of step, -1 makes the next one start at the current pass.
    seq.due = wait ? seq.started + wait->seconds : -1;
    ++seq.next;
  }
}

// The overload of run() is picked by the type the action holds. Elapsed time is 0 in the pass
// where a step begins, or slightly more when it follows a wait.
ScenarioEngine::StepResult ScenarioEngine::run_step(const Step& step, double started) {
  const double elapsed = t_ - started;
  return std::visit([&](const auto& action) { return run(step, action, elapsed); }, step.action);
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const WaitStep& wait,
                                               double elapsed) {
  if (elapsed < wait.seconds) return StepResult::kBlocked;
  report(step, "ok");
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const WaitUntilStep& wait,
                                               double elapsed) {
  // The condition is looked at before the time limit, so one that comes true in the very pass that
  // crosses `within` still succeeds.
  if (evaluate(*wait.condition, step.line)) {
    report(step, "ok after " + seconds_of(elapsed) + warn_missing(*wait.condition, step.line));
    return StepResult::kDone;
  }
  if (elapsed < wait.within) return StepResult::kBlocked;
  finish(false,
         (wait.written_as_expect ? "expect " : "wait_until ") + wait.condition->text() +
             " failed after " + seconds_of(elapsed) + values_of(*wait.condition),
         step.line);
  return StepResult::kFailed;
}

// One look, in the pass that reaches the step: it never blocks.
ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const ExpectStep& expect,
                                               double) {
  if (evaluate(*expect.condition, step.line)) {
    report(step, "ok" + warn_missing(*expect.condition, step.line));
    return StepResult::kDone;
  }
  finish(false, "expect " + expect.condition->text() + " failed" + values_of(*expect.condition),
         step.line);
  return StepResult::kFailed;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const HoldStep& hold, double) {
  holds_.push_back({&step, &hold, t_, t_ + hold.seconds});
  report(step, "started");
  // The pass's own check_timed() is already over, so the new hold is checked here at its start. A
  // hold of 0 s gets this one check and ends. As this goes over the other holds too, any of them
  // may end the run.
  check_timed();
  return done_.load() ? StepResult::kFailed : StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const SetStep& set, double) {
  // Without this a ramp still running on the key would overwrite the value in the next pass.
  end_ramp(set.node, set.key);  // the later step wins
  spdlog::debug("setting {} {} to {}", set.node, set.key, set.value.repr());
  objs_.find(set.node)->set_override(set.key, set.value);
  report(step, "ok");
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const ClearStep& clear, double) {
  end_ramp(clear.node, clear.key);  // the later step wins
  const Value none;
  spdlog::debug("setting {} {} to {}", clear.node, clear.key, none.repr());
  objs_.find(clear.node)->set_override(clear.key, none);
  report(step, "ok");
  return StepResult::kDone;
}

void ScenarioEngine::end_ramp(const std::string& node, const std::string& key) {
  std::erase_if(ramps_, [&](const Timed<RampStep>& r) {
    return r.action->node == node && r.action->key == key;
  });
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const RampStep& ramp, double) {
  // One ramp per key: two would write different values to it in the same pass.
  end_ramp(ramp.node, ramp.key);
  ramps_.push_back({&step, &ramp, t_, t_ + ramp.over});
  objs_.find(ramp.node)->set_override(ramp.key, Value(ramp.from));
  report(step, "started");
  // Moves the ramp at once, so that one with `over` 0 reaches `to` in this pass and leaves the
  // list.
  check_timed();
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const ForceStep& force, double) {
  // Forces of one signal stack: the new one stands over the ones before it until it ends.
  mem_.force(force.signal, force.value);
  forces_.push_back({&step, &force, t_, force.for_seconds ? t_ + *force.for_seconds : kForever});
  report(step, "ok");
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const UnforceStep& unforce,
                                               double) {
  // Drops the signal's whole stack, timed forces included, so that none of them can end later and
  // touch the signal again.
  std::erase_if(forces_,
                [&](const Timed<ForceStep>& f) { return f.action->signal == unforce.signal; });
  mem_.unforce(unforce.signal);
  report(step, "ok");
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const FaultStep& fault, double) {
  faults_.push_back({&step, &fault, t_, fault.for_seconds ? t_ + *fault.for_seconds : kForever});
  // Takes effect before the next pass instead of one pass late. A drift begins here with offset 0,
  // as its start is the current time.
  apply_faults();
  publish_faults();
  report(step, "ok");
  return StepResult::kDone;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const ControllerExitsStep& exits,
                                               double elapsed) {
  const std::optional<int> status =
      hooks_.controller_status ? hooks_.controller_status() : std::nullopt;
  if (status) {
    // A wrong status fails at once, without waiting out `within`. The right one marks the end as
    // seen, so check_controller() ignores it from then on.
    if (*status == exits.exit_code) {
      controller_end_seen_ = true;
      report(step, "ok after " + seconds_of(elapsed));
      return StepResult::kDone;
    }
    finish(false,
           "controller_exits " + std::to_string(exits.exit_code) +
               " failed: the controller ended with status " + std::to_string(*status),
           step.line);
    return StepResult::kFailed;
  }
  if (elapsed < exits.within) return StepResult::kBlocked;
  finish(false,
         "controller_exits " + std::to_string(exits.exit_code) + " failed after " +
             seconds_of(elapsed) + ": the controller is still running",
         step.line);
  return StepResult::kFailed;
}

ScenarioEngine::StepResult ScenarioEngine::run(const Step& step, const LogStep& log, double) {
  spdlog::info("{}", log.text);
  report(step, "ok");
  return StepResult::kDone;
}

// Runs once per pass and again from a hold or ramp step, so its work depends on the time reached,
// not on how often it is called.
void ScenarioEngine::check_timed() {
  // What ends at this time ends before the holds look: a force for 1 s is gone at 1 s.
  for (auto it = ramps_.begin(); it != ramps_.end();) {
    const RampStep& s = *it->action;
    // One value per pass on the straight line from `from` to `to`; `to` stays in place.
    const double share = s.over > 0 ? std::min(1.0, (t_ - it->start) / s.over) : 1.0;
    objs_.find(s.node)->set_override(s.key, Value(s.from + (s.to - s.from) * share));
    it = share >= 1.0 ? ramps_.erase(it) : it + 1;
  }
  // Ended forces are first all taken off the list and their signals restored afterwards, so
  // restore_force() cannot bring back one that ends in this same pass.
  std::vector<std::string> ended;
  for (auto it = forces_.begin(); it != forces_.end();) {
    if (t_ < it->until) {
      ++it;
      continue;
    }
    ended.push_back(it->action->signal);
    it = forces_.erase(it);
  }
  for (const std::string& signal : ended) restore_force(signal);
  const size_t faults = faults_.size();
  std::erase_if(faults_, [&](const Timed<FaultStep>& f) { return t_ >= f.until; });
  // Needed even when no fault ended: noise is drawn anew and drift grows with time. The published
  // list holds only fixed values, so it is renewed just when the number of faults changes.
  apply_faults();
  if (faults != faults_.size()) publish_faults();
  for (auto it = holds_.begin(); it != holds_.end();) {
    const Condition& held = *it->action->condition;
    // Checked before the end time is looked at, so a hold must still be true in the pass that ends
    // it.
    if (!evaluate(*it->action->condition, it->step->line)) {
      finish(false, "hold " + held.text() + " failed at " + seconds_of(t_) + values_of(held),
             it->step->line);
      return;
    }
    const std::string warning = warn_missing(held, it->step->line);
    if (t_ < it->until) {
      ++it;
      continue;
    }
    report(*it->step, "held for " + seconds_of(t_ - it->start) + warning);
    it = holds_.erase(it);
  }
}

// Example: a signal is forced to 1 for 10 s at 0 s, then to 2 for 3 s at 2 s. At 5 s the second
// ends and the search from the back finds the first, so 1 stands until 10 s. If the lower one ends
// first, the upper one is simply set again.
void ScenarioEngine::restore_force(const std::string& signal) {
  // The latest force of the signal still running stands; with none left the signal is free.
  for (auto it = forces_.rbegin(); it != forces_.rend(); ++it)
    if (it->action->signal == signal) {
      mem_.force(signal, it->action->value);
      return;
    }
  mem_.unforce(signal);
}

// Rebuilds the combined effect from the active faults each time instead of undoing single ones, so
// an empty list clears everything.
void ScenarioEngine::apply_faults() {
  LinkFault link;
  std::vector<std::pair<std::string, double>> offsets;
  for (const Timed<FaultStep>& f : faults_) {
    const FaultStep& s = *f.action;
    switch (s.fault) {
      case FaultKind::kLinkDown:
        link.down = true;
        break;
      case FaultKind::kLinkDelay:
        // Delays do not add up: 50 ms and 80 ms together give 80 ms.
        link.delay_ms = std::max(link.delay_ms, static_cast<int>(std::lround(s.amount)));
        break;
      case FaultKind::kNoise:
        offsets.emplace_back(s.signal, s.amount * normal_(random_));
        break;
      case FaultKind::kDrift:
        // Grows from the fault's start: 0.5 per second gives 2.0 after 4 s.
        offsets.emplace_back(s.signal, s.amount * (t_ - f.start));
        break;
    }
  }
  // Offsets of one signal add up; signals whose faults ended drop back to their own value.
  for (auto& [signal, offset] : offset_signals_) offset = 0;
  for (const auto& [signal, offset] : offsets) offset_signals_[signal] += offset;
  // Signals stay in this map after their faults end, which is how the offset of 0 gets written to
  // them.
  for (const auto& [signal, offset] : offset_signals_) mem_.set_offset(signal, offset);
  // The hook is called only when the combined link state changes, not in each pass.
  if (!(link == link_)) {
    link_ = link;
    if (hooks_.set_link_fault) hooks_.set_link_fault(link);
  }
}

// Replaces the simulator node's whole list. `until` is in scenario time and is absent for a fault
// without an end.
void ScenarioEngine::publish_faults() {
  if (!simulator_) return;
  List list;
  for (const Timed<FaultStep>& f : faults_) {
    const FaultStep& s = *f.action;
    Map m;
    m.set("kind", Value(fault_name(s.fault)));
    if (s.fault == FaultKind::kLinkDelay) m.set("ms", Value(s.amount));
    if (s.fault == FaultKind::kNoise || s.fault == FaultKind::kDrift) {
      m.set("signal", Value(s.signal));
      m.set(s.fault == FaultKind::kNoise ? "sigma" : "per_second", Value(s.amount));
    }
    if (std::isfinite(f.until)) m.set("until", Value(f.until));
    list.push_back(Value(std::move(m)));
  }
  simulator_->set_faults(std::move(list));
}

void ScenarioEngine::fail(const std::string& message, int line) {
  // Keeps the first outcome when the scenario had already ended by itself.
  if (!done_.load()) finish(false, message, line);
}

// Callers make sure it runs once per scenario. It may be reached from deep inside a step or check,
// so they must return right after it.
void ScenarioEngine::finish(bool passed, const std::string& message, int line) {
  outcome_.passed = passed;
  outcome_.message = message;
  outcome_.line = line;
  outcome_.seconds = t_;
  outcome_.warnings = warnings_;
  // Nothing the scenario switched on outlives it.
  for (const Timed<ForceStep>& f : forces_) mem_.unforce(f.action->signal);
  forces_.clear();
  faults_.clear();
  // With the list empty this sets the offsets back to 0 and returns the link to its default state,
  // if a fault had changed it.
  apply_faults();
  publish_faults();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%8.2f s  ", t_);
  const std::string text =
      std::string(buf) + (passed ? "PASSED " + scenario_.name : "FAILED: " + message);
  lines_.push_back(text);
  if (hooks_.report) hooks_.report(text);
  // Set after the outcome and the last report line are complete, because whoever sees done() may
  // read them, and before the hook, so that it finds the scenario done.
  done_.store(true);
  if (hooks_.finished) hooks_.finished();
}

void ScenarioEngine::report(const Step& step, const std::string& outcome) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%8.2f s  line %-4d ", t_, step.line);
  const std::string text = std::string(buf) + step.label + ": " + outcome;
  lines_.push_back(text);
  if (hooks_.report) hooks_.report(text);
}

}  // namespace zeb
