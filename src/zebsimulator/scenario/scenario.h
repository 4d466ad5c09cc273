// A scenario as its file describes it: a name, a timeout, steps run in order, watches checked
// after every pass and triggers that start steps of their own when their condition comes true.
// Built by the loader (every name already checked against the plant), run by the engine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zeblib/value/value.h"
#include "zebsimulator/scenario/condition.h"

namespace zeb {

enum class FaultKind { kLinkDown, kLinkDelay, kNoise, kDrift };

// The kinds of step, one type each, holding what that kind needs and nothing else.

// wait N: the next step is due N seconds after this one began.
struct WaitStep {
  double seconds = 0;
};
// wait_until COND within N, and expect COND within N (the same step, written with the word
// the file used): the condition must come true within N seconds.
struct WaitUntilStep {
  std::shared_ptr<Condition> condition;
  double within = 0;
  bool written_as_expect = false;
};
// expect COND: the condition holds now.
struct ExpectStep {
  std::shared_ptr<Condition> condition;
};
// hold COND for N: the condition holds on every pass for N seconds, while later steps run.
struct HoldStep {
  std::shared_ptr<Condition> condition;
  double seconds = 0;
};
// set NODE.key value V, clear NODE.key: an override set or cleared.
struct SetStep {
  std::string node, key;
  Value value;
};
struct ClearStep {
  std::string node, key;
};
// ramp NODE.key from A to B over N: the override moves on a straight line, one value a pass.
struct RampStep {
  std::string node, key;
  double from = 0, to = 0, over = 0;
};
// force SIGNAL value V [for N], unforce SIGNAL.
struct ForceStep {
  std::string signal;
  Value value;
  std::optional<double> for_seconds;  // empty: until unforced or the scenario ends
};
struct UnforceStep {
  std::string signal;
};
// fault KIND [for N]: link_down, link_delay ms M, noise on SIGNAL sigma S, drift of SIGNAL
// per_second P.
struct FaultStep {
  FaultKind fault = FaultKind::kLinkDown;
  std::string signal;  // noise and drift
  double amount = 0;   // link_delay: ms; noise: sigma; drift: counts per second
  std::optional<double> for_seconds;  // empty: until the scenario ends
};
// controller_exits CODE within N.
struct ControllerExitsStep {
  int exit_code = 0;
  double within = 0;
};
// log TEXT: one line in the plant's log.
struct LogStep {
  std::string text;
};

using StepAction = std::variant<WaitStep, WaitUntilStep, ExpectStep, HoldStep, SetStep, ClearStep,
                                RampStep, ForceStep, UnforceStep, FaultStep, ControllerExitsStep,
                                LogStep>;

struct Step {
  int line = 0;        // where the step starts in its file
  std::string label;   // the step as the console shows it ("wait_until X within 60")
  StepAction action;
};

struct Watch {
  std::shared_ptr<Condition> condition;
  std::string message;
  int line = 0;
};

struct Trigger {
  std::shared_ptr<Condition> condition;
  std::vector<Step> steps;
  bool once = true;  // fires once; otherwise again each time the condition comes true
  int line = 0;
};

struct Scenario {
  std::string file;  // the path it was read from
  std::string name;
  double timeout = 600;  // seconds of plant time
  // The saved plant state it starts from (`initial_state`, relative to the scenario file as
  // given there); empty: the plant as read.
  std::string initial_state;
  std::vector<Step> steps;
  std::vector<Watch> watches;
  std::vector<Trigger> triggers;
  bool uses_controller = false;  // some step waits for the controller to exit
  // The controller may end while no controller_exits step waits for it (a one-shot tool);
  // otherwise its end fails the scenario at once.
  bool controller_may_exit = false;
  // The stem of its output files in a run (see name_outputs); empty: made from the name.
  std::string output_stem;
};

}  // namespace zeb
