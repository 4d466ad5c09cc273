// Runs one scenario against a running plant. It is a pass observer: after every pass of the
// cycle, on the simulation thread and under the plant mutex, it checks the watches, fires the
// triggers, keeps timed forces, faults and ramps going, and advances the steps, so that its
// actions and checks fall exactly between two passes and race with nothing. It ends the run
// (through `Hooks::finished`) once the steps are done, a check fails or the timeout passes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zeblib/link/antirouter.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/scenario/scenario.h"

namespace zeb {

class Simulator;

// How a scenario ended.
struct ScenarioOutcome {
  bool passed = false;
  std::string message;  // the reason of a failure
  int line = 0;         // the line of the failing step, watch or trigger
  double seconds = 0;   // plant time the scenario ran
  // Checks that passed while a name they read had no value ("line 7: expect X passed while
  // CementBin1.contents.Cement read no value"): a typo or a key that vanished.
  std::vector<std::string> warnings;
};

class ScenarioEngine : public PassObserver {
 public:
  struct Hooks {
    // Switches the I/O link's fault (may be empty when no link fault is used).
    std::function<void(LinkFault)> set_link_fault;
    // The controller's exit status once it has ended; empty while it runs or when none runs.
    std::function<std::optional<int>()> controller_status;
    // The last lines the controller wrote (for a failure when it ends unexpectedly).
    std::function<std::string()> controller_tail;
    // One line of the console report ("  12.34 s  line 7  wait 5: ok").
    std::function<void(const std::string&)> report;
    // Called once, on the simulation thread, when the scenario has ended.
    std::function<void()> finished;
  };

  // `scenario` must outlive the engine; its conditions are bound to `objs` and `mem` after the
  // first pass.
  ScenarioEngine(Scenario& scenario, NodeMap& objs, SignalMemory& mem, Hooks hooks,
                 unsigned seed = 1);

  void after_pass(NodeMap& objs, SignalMemory& mem, double t, double dt) override;

  // Ends the scenario as failed from outside (interrupt, controller gone); call under the
  // plant mutex. Does nothing once the scenario has ended.
  void fail(const std::string& message, int line = 0);

  bool done() const { return done_.load(); }
  // Valid once done().
  const ScenarioOutcome& outcome() const { return outcome_; }
  // The report lines so far (also given to Hooks::report), for the JUnit output.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // A list of steps being worked through: the scenario's own, or a fired trigger's.
  struct Sequence {
    const std::vector<Step>* steps;
    size_t next = 0;
    double started = 0;  // when the current step began
    bool running = false;
    // When the next step is due: where the wait before it ended by the clock, not the pass
    // that noticed, so that waits in a row do not add up a pass each. Negative: now.
    double due = -1;
    int trigger_line = 0;  // the trigger's line; 0 for the scenario's own steps
    bool finished() const { return next >= steps->size(); }
  };
  // A check, force, fault or ramp that outlives the step that began it.
  template <typename Action>
  struct Timed {
    const Step* step;
    const Action* action;
    double start;
    double until;  // infinity when it lasts until undone or the scenario ends
  };
  enum class StepResult { kDone, kBlocked, kFailed };

  void bind_conditions();
  // What one pass does, in this order; each may end the scenario, and the rest of the pass is
  // then left undone.
  void check_controller();   // the controller ended while no step waits for it
  void check_timed();        // ramps move, timed forces and faults end, holds are checked
  void check_watches();      // every watch holds
  void fire_triggers();      // a trigger whose condition came true starts its steps
  void advance_sequences();  // every list of steps goes as far as it can
  void check_end();          // passed once nothing is left; failed at the timeout

  void advance(Sequence& seq);
  StepResult run_step(const Step& step, double started);
  // One per kind of step; `elapsed` is the time since the step began.
  StepResult run(const Step& step, const WaitStep& wait, double elapsed);
  StepResult run(const Step& step, const WaitUntilStep& wait, double elapsed);
  StepResult run(const Step& step, const ExpectStep& expect, double elapsed);
  StepResult run(const Step& step, const HoldStep& hold, double elapsed);
  StepResult run(const Step& step, const SetStep& set, double elapsed);
  StepResult run(const Step& step, const ClearStep& clear, double elapsed);
  StepResult run(const Step& step, const RampStep& ramp, double elapsed);
  StepResult run(const Step& step, const ForceStep& force, double elapsed);
  StepResult run(const Step& step, const UnforceStep& unforce, double elapsed);
  StepResult run(const Step& step, const FaultStep& fault, double elapsed);
  StepResult run(const Step& step, const ControllerExitsStep& exits, double elapsed);
  StepResult run(const Step& step, const LogStep& log, double elapsed);
  void apply_faults();
  void publish_faults();
  void finish(bool passed, const std::string& message, int line);
  void report(const Step& step, const std::string& outcome);
  bool evaluate(Condition& c, int line);
  // Notes a check that passed while a name it read had no value; "" or the warning's text.
  std::string warn_missing(const Condition& c, int line);
  // Whether a controller_exits step is waiting now (not only further down a list).
  bool controller_exit_awaited() const;
  // A set or clear of a key ends a ramp of that key.
  void end_ramp(const std::string& node, const std::string& key);
  // After a force of `signal` ended: the latest one still running stands again, or none.
  void restore_force(const std::string& signal);
  // ": A = 1, B = 2", or "" when the condition read no names.
  static std::string values_of(const Condition& c);

  Scenario& scenario_;
  NodeMap& objs_;
  SignalMemory& mem_;
  Hooks hooks_;
  Simulator* simulator_;  // the pseudo-node whose info shows the active faults; may be null
  std::mt19937 random_;
  std::normal_distribution<double> normal_{0.0, 1.0};

  bool started_ = false;
  double t0_ = 0;                    // the cycle's t of the first pass
  double t_ = 0;                     // scenario time of the current pass
  std::vector<Sequence> sequences_;  // [0] is the scenario's own
  std::vector<bool> trigger_spent_;
  std::vector<bool> trigger_was_true_;
  std::vector<Timed<HoldStep>> holds_;
  std::vector<Timed<ForceStep>> forces_;  // in the order given: a stack per signal
  std::vector<Timed<FaultStep>> faults_;
  std::vector<Timed<RampStep>> ramps_;
  LinkFault link_{};
  // Signals that carry (or carried) an offset of a noise or drift fault.
  std::map<std::string, double> offset_signals_;
  InfoCache info_cache_;  // info maps read this pass
  std::vector<std::string> lines_;
  std::vector<std::string> warnings_;
  std::vector<const Condition*> warned_;  // each warns once
  bool controller_end_seen_ = false;      // its end was expected or has been reported
  bool one_more_pass_ = false;            // nothing is left; the next pass may pass it
  ScenarioOutcome outcome_;
  std::atomic<bool> done_{false};
};

}  // namespace zeb
