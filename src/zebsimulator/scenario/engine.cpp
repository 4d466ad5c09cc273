#include "zebsimulator/scenario/engine.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/simulator_node.h"

namespace zeb {

namespace {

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

void ScenarioEngine::bind_conditions() {
  auto bind = [&](const std::shared_ptr<Condition>& c) {
    if (c) c->bind(objs_, mem_, &info_cache_);
  };
  auto bind_steps = [&](const std::vector<Step>& steps) {
    for (const Step& s : steps) bind(s.condition);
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
class ScenarioStepError : public std::runtime_error {
 public:
  ScenarioStepError(const std::string& what, int line) : std::runtime_error(what), line_(line) {}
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
      t0_ = t;
      bind_conditions();
    }
    t_ = t - t0_;
    info_cache_.next_pass();
    check_controller();
    if (done_.load()) return;
    check_timed();
    if (done_.load()) return;
    for (const Watch& w : scenario_.watches) {
      if (!evaluate(*w.condition, w.line)) {
        std::string message = "watch " + w.condition->text() + " failed at " + seconds_of(t_);
        if (!w.message.empty()) message += " (" + w.message + ")";
        finish(false, message + values_of(*w.condition), w.line);
        return;
      }
      warn_missing(*w.condition, w.line);
    }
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
      trigger_was_true_[i] = now;
    }
    // Triggers may add sequences while we walk them: index, do not iterate.
    for (size_t i = 0; i < sequences_.size() && !done_.load(); ++i) advance(sequences_[i]);
    if (done_.load()) return;
    check_end();
  } catch (const ScenarioStepError& e) {
    finish(false, e.what(), e.line());
  } catch (const std::exception& e) {
    finish(false, e.what(), 0);
  }
}

void ScenarioEngine::check_end() {
  // Passed only once nothing is left: the main steps, every fired trigger's steps, every hold.
  const Sequence* open = nullptr;
  for (const Sequence& seq : sequences_)
    if (!seq.finished()) {
      open = &seq;
      break;
    }
  if (!open && holds_.empty()) {
    finish(true, "", 0);
    return;
  }
  if (t_ < scenario_.timeout) return;
  std::string waiting = "the end of its holds";
  int line = 0;
  if (open) {
    const Step& step = (*open->steps)[open->next];
    waiting = "step " + step.label + " (line " + std::to_string(step.line) + ")";
    if (open->trigger_line > 0)
      waiting += " of the trigger at line " + std::to_string(open->trigger_line);
    line = step.line;
  } else {
    const Timed& hold = holds_.front();
    waiting = "hold " + hold.step->condition->text() + " (line " + std::to_string(hold.step->line) +
              ") until " + seconds_of(hold.until);
    line = hold.step->line;
  }
  finish(false, "timeout after " + seconds_of(t_) + " waiting on " + waiting, line);
}

bool ScenarioEngine::controller_exit_pending() const {
  for (const Sequence& seq : sequences_)
    for (size_t k = seq.next; k < seq.steps->size(); ++k)
      if ((*seq.steps)[k].kind == StepKind::kControllerExits) return true;
  return false;
}

void ScenarioEngine::check_controller() {
  if (!hooks_.controller_status || controller_end_seen_) return;
  const std::optional<int> status = hooks_.controller_status();
  if (!status || controller_exit_pending()) return;
  controller_end_seen_ = true;
  std::string message;
  // The shell answers 126/127 for a command it cannot run.
  if (*status == 126 || *status == 127) {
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

bool ScenarioEngine::evaluate(Condition& c, int line) {
  try {
    return c.holds(t_);
  } catch (const std::exception& e) {
    throw ScenarioStepError("line " + std::to_string(line) + ": " + e.what(), line);
  }
}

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
    seq.due = step.kind == StepKind::kWait ? seq.started + step.seconds : -1;
    ++seq.next;
  }
}

ScenarioEngine::StepResult ScenarioEngine::run_step(const Step& step, double started) {
  const double elapsed = t_ - started;
  switch (step.kind) {
    case StepKind::kWait:
      if (elapsed < step.seconds) return StepResult::kBlocked;
      report(step, "ok");
      return StepResult::kDone;
    case StepKind::kWaitUntil:
      if (evaluate(*step.condition, step.line)) {
        report(step, "ok after " + seconds_of(elapsed) + warn_missing(*step.condition, step.line));
        return StepResult::kDone;
      }
      if (elapsed < step.seconds) return StepResult::kBlocked;
      finish(false,
             (step.label.rfind("expect", 0) == 0 ? "expect " : "wait_until ") +
                 step.condition->text() + " failed after " + seconds_of(elapsed) +
                 values_of(*step.condition),
             step.line);
      return StepResult::kFailed;
    case StepKind::kExpect:
      if (evaluate(*step.condition, step.line)) {
        report(step, "ok" + warn_missing(*step.condition, step.line));
        return StepResult::kDone;
      }
      finish(false, "expect " + step.condition->text() + " failed" + values_of(*step.condition),
             step.line);
      return StepResult::kFailed;
    case StepKind::kHold:
      holds_.push_back(Timed{&step, t_, t_ + step.seconds});
      report(step, "started");
      check_timed();
      return done_.load() ? StepResult::kFailed : StepResult::kDone;
    case StepKind::kSet:
    case StepKind::kClear: {
      Node* node = objs_.find(step.node);
      const Value v = step.kind == StepKind::kSet ? step.value : Value();
      spdlog::debug("setting {} {} to {}", step.node, step.key, v.repr());
      node->set_override(step.key, v);
      report(step, "ok");
      return StepResult::kDone;
    }
    case StepKind::kRamp:
      std::erase_if(ramps_, [&](const Timed& r) {
        return r.step->node == step.node && r.step->key == step.key;
      });
      ramps_.push_back(Timed{&step, t_, t_ + step.seconds});
      objs_.find(step.node)->set_override(step.key, Value(step.from));
      report(step, "started");
      check_timed();
      return StepResult::kDone;
    case StepKind::kForce:
      std::erase_if(forces_, [&](const Timed& f) { return f.step->signal == step.signal; });
      mem_.force(step.signal, step.value);
      forces_.push_back(Timed{&step, t_, step.timed ? t_ + step.seconds : kForever});
      report(step, "ok");
      return StepResult::kDone;
    case StepKind::kUnforce:
      std::erase_if(forces_, [&](const Timed& f) { return f.step->signal == step.signal; });
      mem_.unforce(step.signal);
      report(step, "ok");
      return StepResult::kDone;
    case StepKind::kFault:
      faults_.push_back(Timed{&step, t_, step.timed ? t_ + step.seconds : kForever});
      apply_faults();
      publish_faults();
      report(step, "ok");
      return StepResult::kDone;
    case StepKind::kControllerExits: {
      const std::optional<int> status =
          hooks_.controller_status ? hooks_.controller_status() : std::nullopt;
      if (status) {
        if (*status == step.exit_code) {
          controller_end_seen_ = true;
          report(step, "ok after " + seconds_of(elapsed));
          return StepResult::kDone;
        }
        finish(false,
               "controller_exits " + std::to_string(step.exit_code) +
                   " failed: the controller ended with status " + std::to_string(*status),
               step.line);
        return StepResult::kFailed;
      }
      if (elapsed < step.seconds) return StepResult::kBlocked;
      finish(false,
             "controller_exits " + std::to_string(step.exit_code) + " failed after " +
                 seconds_of(elapsed) + ": the controller is still running",
             step.line);
      return StepResult::kFailed;
    }
    case StepKind::kLog:
      spdlog::info("{}", step.text);
      report(step, "ok");
      return StepResult::kDone;
  }
  return StepResult::kDone;
}

void ScenarioEngine::check_timed() {
  // What ends at this time ends before the holds look: a force for 1 s is gone at 1 s.
  for (auto it = ramps_.begin(); it != ramps_.end();) {
    const Step& s = *it->step;
    // One value per pass on the straight line from `from` to `to`; `to` stays in place.
    const double share = s.seconds > 0 ? std::min(1.0, (t_ - it->start) / s.seconds) : 1.0;
    objs_.find(s.node)->set_override(s.key, Value(s.from + (s.to - s.from) * share));
    it = share >= 1.0 ? ramps_.erase(it) : it + 1;
  }
  for (auto it = forces_.begin(); it != forces_.end();) {
    if (t_ < it->until) {
      ++it;
      continue;
    }
    mem_.unforce(it->step->signal);
    it = forces_.erase(it);
  }
  const size_t faults = faults_.size();
  std::erase_if(faults_, [&](const Timed& f) { return t_ >= f.until; });
  apply_faults();
  if (faults != faults_.size()) publish_faults();
  for (auto it = holds_.begin(); it != holds_.end();) {
    if (!evaluate(*it->step->condition, it->step->line)) {
      finish(false,
             "hold " + it->step->condition->text() + " failed at " + seconds_of(t_) +
                 values_of(*it->step->condition),
             it->step->line);
      return;
    }
    const std::string warning = warn_missing(*it->step->condition, it->step->line);
    if (t_ < it->until) {
      ++it;
      continue;
    }
    report(*it->step, "held for " + seconds_of(t_ - it->start) + warning);
    it = holds_.erase(it);
  }
}

void ScenarioEngine::apply_faults() {
  LinkFault link;
  std::vector<std::pair<std::string, double>> offsets;
  for (const Timed& f : faults_) {
    const Step& s = *f.step;
    switch (s.fault) {
      case FaultKind::kLinkDown:
        link.down = true;
        break;
      case FaultKind::kLinkDelay:
        link.delay_ms = std::max(link.delay_ms, static_cast<int>(std::lround(s.amount)));
        break;
      case FaultKind::kNoise:
        offsets.emplace_back(s.signal, s.amount * normal_(random_));
        break;
      case FaultKind::kDrift:
        offsets.emplace_back(s.signal, s.amount * (t_ - f.start));
        break;
    }
  }
  // Offsets of one signal add up; signals whose faults ended drop back to their own value.
  for (auto& [signal, offset] : offset_signals_) offset = 0;
  for (const auto& [signal, offset] : offsets) offset_signals_[signal] += offset;
  for (const auto& [signal, offset] : offset_signals_) mem_.set_offset(signal, offset);
  if (!(link == link_)) {
    link_ = link;
    if (hooks_.set_link_fault) hooks_.set_link_fault(link);
  }
}

void ScenarioEngine::publish_faults() {
  if (!simulator_) return;
  List list;
  for (const Timed& f : faults_) {
    const Step& s = *f.step;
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
  if (!done_.load()) finish(false, message, line);
}

void ScenarioEngine::finish(bool passed, const std::string& message, int line) {
  outcome_.passed = passed;
  outcome_.message = message;
  outcome_.line = line;
  outcome_.seconds = t_;
  outcome_.warnings = warnings_;
  // Nothing the scenario switched on outlives it.
  for (const Timed& f : forces_) mem_.unforce(f.step->signal);
  forces_.clear();
  faults_.clear();
  apply_faults();
  publish_faults();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%8.2f s  ", t_);
  const std::string text =
      std::string(buf) + (passed ? "PASSED " + scenario_.name : "FAILED: " + message);
  lines_.push_back(text);
  if (hooks_.report) hooks_.report(text);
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
