// A scenario as its file describes it: a name, a timeout, steps run in order, watches checked
// after every pass and triggers that start steps of their own when their condition comes true.
// Built by the loader (every name already checked against the plant), run by the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zeblib/value.h"
#include "zebsimulator/scenario/condition.h"

namespace zeb {

enum class StepKind {
  kWait,
  kWaitUntil,
  kExpect,
  kHold,
  kSet,
  kClear,
  kRamp,
  kForce,
  kUnforce,
  kFault,
  kControllerExits,
  kLog,
};

enum class FaultKind { kLinkDown, kLinkDelay, kNoise, kDrift };

struct Step {
  StepKind kind = StepKind::kWait;
  int line = 0;        // where the step starts in its file
  std::string label;   // the step as the console shows it ("wait_until X within 60")
  double seconds = 0;  // wait; within (wait_until, expect); for (hold, force, fault); over
  bool timed = false;  // expect with `within`; force or fault with `for`
  std::shared_ptr<Condition> condition;  // wait_until, expect, hold
  std::string node, key;                 // set, clear, ramp: "NODE.key"
  std::string signal;                    // force, unforce, noise and drift faults
  Value value;                           // set, force
  double from = 0, to = 0;               // ramp
  FaultKind fault = FaultKind::kLinkDown;
  double amount = 0;  // link_delay: ms; noise: sigma; drift: counts per second
  int exit_code = 0;  // controller_exits
  std::string text;   // log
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
