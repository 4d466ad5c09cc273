/*
 * Turns a parsed Hjson scenario into a Scenario of steps, watches and triggers, and throws a
 * ScenarioError at the first thing that does not hold. Both entry points parse the source, which
 * also fills a table of line numbers and a list of repeated keys, refuse repeated keys, and then
 * let ScenarioReader walk the tree from the root. A pointer such as "/steps/3/value" is built up
 * on the way down, and fail() turns it into a file and line. Names are looked up in the plant and
 * the signal memory while reading, so both must be filled beforehand. One step kind also marks the
 * reader as needing the controller, and that mark is copied into the result last.
 */
#include "zebsimulator/scenario/loader.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

#include "zeblib/config/hjson.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/text.h"
#include "zeblib/value/value_json.h"
#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/signal_wiring.h"

namespace zeb {

namespace {

using Json = nlohmann::ordered_json;

// What the wire can carry: analog inputs sent to the controller, raw counts of an analog value,
// and the longest link delay a scenario may ask for.
constexpr int kWireAnalogInputs = kExchangedAnalog;
constexpr int kAnalogMax = kAnalogFullScale;
constexpr double kMaxLinkDelayMs = 60000;

// Whether `value` may stand where `current` stands, as the monitor's override command decides:
// text, a list or a map cannot replace a number or a boolean; anything may replace null or
// text, and null always clears.
bool value_fits(const Value& current, const Value& value) {
  return !current.is_number() || value.is_null() || value.is_number();
}

// How many wired names an unknown signal's error offers.
constexpr size_t kCloseSignalNames = 3;

// Six significant digits without trailing zeros: 2.0 gives "2", 0.25 gives "0.25", 1234567 gives
// "1.23457e+06". It serves labels and messages only, also for milliseconds and ramp ends; the
// steps keep the full double.
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Reads one file's steps, watches and triggers; every error names the file and the line.
class ScenarioReader {
 public:
  // Path, line table, plant and signal memory are held by reference, so they must outlive the
  // reader. A reader serves one scenario, because uses_controller_ is never set back to false.
  ScenarioReader(const std::string& path, const HjsonLines& lines, NodeMap& objs,
                 const SignalMemory& mem, bool have_controller)
      : path_(path), lines_(lines), objs_(objs), mem_(mem), have_controller_(have_controller) {}

  Scenario read(const Json& root);
  // Refuses a key given twice in one object (the first one would be dropped unseen).
  void refuse_repeated(const std::vector<std::string>& repeated) const;

 private:
  // Never returns, and the callers count on it: code after a failed check goes on to dereference
  // or index what the check was about.
  [[noreturn]] void fail(const std::string& pointer, const std::string& what) const;
  int line_of(const std::string& pointer) const;

  std::vector<Step> read_steps(const Json& list, const std::string& pointer);
  Step read_step(const Json& j, const std::string& pointer);
  // One per kind of step; `label` gets its console text.
  StepAction read_wait(const Json& j, const std::string& pointer, std::string& label);
  // wait_until COND within N, expect COND [within N].
  StepAction read_check(const Json& j, const std::string& kind, const std::string& pointer,
                        std::string& label);
  StepAction read_hold(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_set(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_clear(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_ramp(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_force(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_unforce(const Json& j, const std::string& pointer, std::string& label);
  FaultStep read_fault(const Json& j, const std::string& pointer, std::string& label);
  StepAction read_controller_exits(const Json& j, const std::string& pointer,
                                   std::string& label);
  StepAction read_log(const Json& j, const std::string& pointer, std::string& label);
  std::vector<Watch> read_watches(const Json& list);
  std::vector<Trigger> read_triggers(const Json& list);
  void allow_only(const Json& j, const std::string& pointer,
                  std::initializer_list<const char*> keys) const;
  double seconds(const Json& j, const char* key, const std::string& pointer) const;
  double number(const Json& j, const char* key, const std::string& pointer) const;
  std::string text(const Json& j, const char* key, const std::string& pointer) const;
  std::shared_ptr<Condition> condition(const Json& j, const char* key, const std::string& pointer);
  // "NODE.key" split, both checked against the plant.
  std::pair<std::string, std::string> target(const std::string& name,
                                             const std::string& pointer) const;
  // With `analog_input` set, the name must also be an analog input that is sent to the controller,
  // as the noise and drift faults need.
  void signal(const std::string& name, const std::string& pointer, bool analog_input) const;
  // Why the signal memory's `name` cannot be meant, or "": a name the controller exchanges
  // stands even unwired; any other only when a node of the plant names it (else it reads 0 for
  // ever, and forcing it tests nothing).
  std::string unwired(const std::string& name) const;
  void check_force(const std::string& name, const Value& value, const std::string& pointer) const;

  const std::string& path_;
  const HjsonLines& lines_;
  NodeMap& objs_;
  const SignalMemory& mem_;
  bool have_controller_;
  // Set when a controller_exits step is read, at the top level or inside a trigger.
  bool uses_controller_ = false;
  // The signals nodes of the plant name, filled when first needed.
  mutable std::vector<std::string> wired_;
};

int ScenarioReader::line_of(const std::string& pointer) const {
  // The closest enclosing value that has a line.
  std::string p = pointer;
  while (true) {
    auto it = lines_.find(p);
    if (it != lines_.end()) return it->second;
    if (p.empty()) return 1;
    // Cuts the last part off, so each pass shortens the pointer and the loop ends. A pointer that
    // is not empty must contain a '/', otherwise rfind gives npos and resize throws.
    p.resize(p.rfind('/'));
  }
}

void ScenarioReader::fail(const std::string& pointer, const std::string& what) const {
  throw ScenarioError(path_ + ":" + std::to_string(line_of(pointer)) + ": " + what);
}

void ScenarioReader::refuse_repeated(const std::vector<std::string>& repeated) const {
  if (repeated.empty()) return;
  // Only the first repeated key is reported. Its name is what follows the last slash:
  // "/steps/2/within" gives "within".
  const std::string& p = repeated.front();
  fail(p, "'" + p.substr(p.rfind('/') + 1) + "' is given twice (only one may stand)");
}

Scenario ScenarioReader::read(const Json& root) {
  if (!root.is_object()) fail("", "a scenario is an object with name and steps");
  // Checked before the required keys, so that a misspelt "step" is reported as an unknown key and
  // not as missing steps.
  allow_only(root, "",
             {"name", "timeout", "steps", "watch", "on", "controller_may_exit", "initial_state"});
  Scenario s;
  s.file = path_;
  // Presence is tested before a key is indexed, here and below: operator[] on a const Json must
  // not be given an absent key.
  if (!root.contains("name")) fail("", "the scenario has no name");
  s.name = text(root, "name", "");
  if (s.name.find_first_not_of(" \t\r\n") == std::string::npos) fail("/name", "the name is empty");
  if (root.contains("timeout")) s.timeout = seconds(root, "timeout", "");
  if (root.contains("initial_state")) {
    // An empty name is refused because joining it would yield the scenario's own directory.
    const std::filesystem::path state = text(root, "initial_state", "");
    if (state.empty()) fail("/initial_state", "initial_state names no file");
    // A relative name is resolved against the directory of the scenario file, not the working
    // directory: "state/a.json" in "tests/x.hjson" becomes "tests/state/a.json". An absolute name
    // replaces the directory. For text loaded from memory, `path` therefore matters here too. The
    // file is not opened at this point.
    s.initial_state = (std::filesystem::path(path_).parent_path() / state).string();
  }
  if (!root.contains("steps")) fail("", "the scenario has no steps");
  s.steps = read_steps(root["steps"], "/steps");
  if (root.contains("watch")) s.watches = read_watches(root["watch"]);
  if (root.contains("on")) s.triggers = read_triggers(root["on"]);
  if (root.contains("controller_may_exit")) {
    if (!root["controller_may_exit"].is_boolean())
      fail("/controller_may_exit", "'controller_may_exit' is true or false");
    s.controller_may_exit = root["controller_may_exit"].get<bool>();
  }
  // Must come after both the steps and the triggers are read, since either may hold the
  // controller_exits step that sets the flag.
  s.uses_controller = uses_controller_;
  return s;
}

// An empty list is accepted here, unlike a list of steps, and 'message' may be left out. The line
// is kept in each watch, because the pointer does not outlive the reading.
std::vector<Watch> ScenarioReader::read_watches(const Json& watch) {
  if (!watch.is_array()) fail("/watch", "watch is a list of {always: COND, message: TEXT}");
  std::vector<Watch> watches;
  for (size_t i = 0; i < watch.size(); ++i) {
    const std::string p = "/watch/" + std::to_string(i);
    if (!watch[i].is_object()) fail(p, "a watch is {always: COND, message: TEXT}");
    allow_only(watch[i], p, {"always", "message"});
    Watch w;
    w.line = line_of(p);
    w.condition = condition(watch[i], "always", p);
    if (watch[i].contains("message")) w.message = text(watch[i], "message", p);
    watches.push_back(std::move(w));
  }
  return watches;
}

std::vector<Trigger> ScenarioReader::read_triggers(const Json& on) {
  if (!on.is_array()) fail("/on", "on is a list of {when: COND, do: [steps]}");
  std::vector<Trigger> triggers;
  for (size_t i = 0; i < on.size(); ++i) {
    const std::string p = "/on/" + std::to_string(i);
    if (!on[i].is_object()) fail(p, "a trigger is {when: COND, do: [steps], once: true}");
    allow_only(on[i], p, {"when", "do", "once"});
    Trigger trigger;
    trigger.line = line_of(p);
    trigger.condition = condition(on[i], "when", p);
    if (!on[i].contains("do")) fail(p, "the trigger has no 'do'");
    // Goes through the same reader as the top-level steps, so a trigger may hold every step kind
    // and an empty 'do' is refused. The pointer "/on/0/do" keeps error lines exact within the
    // nested list.
    trigger.steps = read_steps(on[i]["do"], p + "/do");
    // Without 'once' the trigger keeps the default that its type gives it.
    if (on[i].contains("once")) {
      if (!on[i]["once"].is_boolean()) fail(p + "/once", "'once' is true or false");
      trigger.once = on[i]["once"].get<bool>();
    }
    triggers.push_back(std::move(trigger));
  }
  return triggers;
}

std::vector<Step> ScenarioReader::read_steps(const Json& list, const std::string& pointer) {
  if (!list.is_array()) fail(pointer, "steps are a list");
  if (list.empty()) fail(pointer, "the list of steps is empty");
  std::vector<Step> steps;
  for (size_t i = 0; i < list.size(); ++i)
    steps.push_back(read_step(list[i], pointer + "/" + std::to_string(i)));
  return steps;
}

// `j` must be an object. Keys are visited in file order, so the first unknown one in the file is
// reported. Each kind of step passes its own list, which means that a new optional key must be
// added there as well as read.
void ScenarioReader::allow_only(const Json& j, const std::string& pointer,
                                std::initializer_list<const char*> keys) const {
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(pointer + "/" + key, "unknown key '" + key + "'");
  }
}

// Whole numbers are converted to double. A boolean is not a number here, so true is refused. A
// missing key is reported at the enclosing object, a wrong type at the key itself.
double ScenarioReader::number(const Json& j, const char* key, const std::string& pointer) const {
  const std::string p = pointer + "/" + key;
  if (!j.contains(key)) fail(pointer, std::string("missing '") + key + "'");
  if (!j[key].is_number()) fail(p, std::string("'") + key + "' is not a number");
  return j[key].get<double>();
}

// Zero is allowed. The isfinite test is needed besides the sign test, because NaN and positive
// infinity are not less than 0. The unit is up to the caller: a link delay reads its milliseconds
// through here as well.
double ScenarioReader::seconds(const Json& j, const char* key, const std::string& pointer) const {
  const double s = number(j, key, pointer);
  if (s < 0 || !std::isfinite(s))
    fail(pointer + "/" + key, std::string("negative time in '") + key + "': " + seconds_text(s));
  return s;
}

// Empty text passes; a caller to whom that matters must refuse it, as read() does for the name and
// the initial state.
std::string ScenarioReader::text(const Json& j, const char* key, const std::string& pointer) const {
  if (!j.contains(key)) fail(pointer, std::string("missing '") + key + "'");
  if (!j[key].is_string()) fail(pointer + "/" + key, std::string("'") + key + "' is not text");
  return j[key].get<std::string>();
}

std::shared_ptr<Condition> ScenarioReader::condition(const Json& j, const char* key,
                                                     const std::string& pointer) {
  const std::string source = text(j, key, pointer);
  try {
    // Parsing and binding both stay inside the try block, so a ConditionError from either one is
    // reported at the line of the condition's key. The result is shared, so copies of a step refer
    // to one and the same Condition.
    auto c = std::make_shared<Condition>(source);
    c->bind(objs_, mem_);
    for (const std::string& name : c->names()) {
      // The name "t" and names with a dot, the NODE.key form, are not signals and have no wiring
      // to check. Binding alone is not enough for the others: a name may bind and still be
      // connected to nothing.
      if (name == "t" || name.find('.') != std::string::npos) continue;
      const std::string why = unwired(name);
      if (!why.empty()) fail(pointer + "/" + key, "unknown signal '" + name + "': " + why);
    }
    return c;
  } catch (const ConditionError& e) {
    fail(pointer + "/" + key, e.what());
  }
}

std::string ScenarioReader::unwired(const std::string& name) const {
  const std::optional<SignalAddress> address = parse_signal_name(name);
  // The index counts from 0, so with an exchanged count of 16 the indices 0 to 15 pass. This comes
  // first because such names need no look at the plant's wiring.
  if (address && address->index < exchanged_count(address->kind)) return "";
  // Collected once and then kept for the later names. A plant that names no signals leaves the
  // list empty, so it is asked again each time, with the same result.
  if (wired_.empty())
    for (const auto& [wired, ends] : signal_wiring(objs_)) wired_.push_back(wired);
  // Relies on signal_wiring handing out its names in ascending order; the binary search would miss
  // names in an unsorted list. The tie rule below rests on the same order.
  if (std::binary_search(wired_.begin(), wired_.end(), name)) return "";
  // The closest by edits; on a tie the first in name order.
  std::vector<std::pair<size_t, const std::string*>> scored;
  // Stores pointers into wired_, which must not change while `scored` is in use.
  for (const std::string& wired : wired_) scored.emplace_back(edit_distance(name, wired), &wired);
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string close;
  for (size_t i = 0; i < scored.size() && i < kCloseSignalNames; ++i)
    close += (i ? ", " : "") + *scored[i].second;
  return "no node of the plant names it and the controller does not exchange it" +
         (close.empty() ? std::string() : " (closest wired names: " + close + ")");
}

std::pair<std::string, std::string> ScenarioReader::target(const std::string& name,
                                                           const std::string& pointer) const {
  // Splits at the first dot, so "A.b.c" means node "A" and key "b.c". A name without a dot, ".x"
  // and "A." are refused.
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
    fail(pointer, "'" + name + "' is not NODE.key");
  std::string node = name.substr(0, dot);
  std::string key = name.substr(dot + 1);
  Node* found = objs_.find(node);
  if (!found) fail(pointer, "unknown node '" + node + "'");
  // A key that stands only among the node's overrides counts as known too.
  if (!found->d.contains(key) && !found->_overrides.contains(key))
    fail(pointer, "unknown key '" + name + "'");
  return {std::move(node), std::move(key)};
}

void ScenarioReader::signal(const std::string& name, const std::string& pointer,
                            bool analog_input) const {
  // Being in the signal memory is necessary but not sufficient: the wiring check at the end still
  // refuses a name that nothing uses. The narrower analog input tests come in between, so that
  // their more exact messages win.
  if (!mem_.contains(name)) fail(pointer, "unknown signal '" + name + "'");
  if (analog_input) {
    if (signal_kind(name) != SignalKind::kAnalogInput)
      fail(pointer, "'" + name + "' is not an analog input (IORSH_AI_nn)");
    if (!exchanged_signal(name))
      fail(pointer, "'" + name + "' is not sent to the controller (analog inputs IORSH_AI_00.." +
                        "IORSH_AI_" + std::to_string(kWireAnalogInputs - 1) + " are)");
  }
  const std::string why = unwired(name);
  if (!why.empty()) fail(pointer, "unknown signal '" + name + "': " + why);
}

void ScenarioReader::check_force(const std::string& name, const Value& value,
                                 const std::string& pointer) const {
  if (!value.is_number())
    fail(pointer,
         "a signal is forced to a number or true/false, not a " + std::string(value.kind_name()));
  const double x = value.as_real();
  // A name without a recognised kind is neither digital nor analog, so for it any number is
  // accepted.
  const std::optional<SignalKind> kind = signal_kind(name);
  const bool digital = kind && is_digital(*kind);
  const bool analog = kind && !is_digital(*kind);
  // Both range tests are written as a negated "is valid", so NaN, for which every comparison here
  // is false, is refused as well.
  if (digital && !(x == 0 || x == 1))
    fail(pointer,
         "digital signal " + name + " is forced to 0, 1, true or false, not " + value.repr());
  // The comparison with floor() refuses fractions: 12.5 differs from 12, while 12.0 passes. Both
  // ends, 0 and kAnalogMax, are allowed.
  if (analog && !(x >= 0 && x <= kAnalogMax && x == std::floor(x)))
    fail(pointer, "analog signal " + name + " is forced to a whole number of counts from 0 to " +
                      std::to_string(kAnalogMax) + ", not " + value.repr());
}

Step ScenarioReader::read_step(const Json& j, const std::string& p) {
  if (!j.is_object() || j.empty()) fail(p, "a step is an object whose first key names its kind");
  // The first key in the file decides the kind, which works because ordered_json keeps insertion
  // order; a sorted map would put "from" before "ramp". So {value: 1, set: A.b} is refused with
  // the unknown kind 'value'. The object must not be empty here, as checked above.
  const std::string kind = j.begin().key();
  Step step;
  step.line = line_of(p);
  if (kind == "wait")
    step.action = read_wait(j, p, step.label);
  else if (kind == "wait_until" || kind == "expect")
    step.action = read_check(j, kind, p, step.label);
  else if (kind == "hold")
    step.action = read_hold(j, p, step.label);
  else if (kind == "set")
    step.action = read_set(j, p, step.label);
  else if (kind == "clear")
    step.action = read_clear(j, p, step.label);
  else if (kind == "ramp")
    step.action = read_ramp(j, p, step.label);
  else if (kind == "force")
    step.action = read_force(j, p, step.label);
  else if (kind == "unforce")
    step.action = read_unforce(j, p, step.label);
  else if (kind == "fault")
    step.action = read_fault(j, p, step.label);
  else if (kind == "controller_exits")
    step.action = read_controller_exits(j, p, step.label);
  else if (kind == "log")
    step.action = read_log(j, p, step.label);
  else
    fail(p, "unknown step kind '" + kind + "'");
  return step;
}

StepAction ScenarioReader::read_wait(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"wait"});
  const WaitStep wait{seconds(j, "wait", p)};
  label = "wait " + seconds_text(wait.seconds);
  return wait;
}

StepAction ScenarioReader::read_check(const Json& j, const std::string& kind,
                                      const std::string& p, std::string& label) {
  // Three outcomes: "expect" alone becomes an ExpectStep, "expect" with 'within' becomes a
  // WaitUntilStep whose last field is true, and "wait_until", which must have 'within', becomes
  // one whose last field is false.
  allow_only(j, p, {kind.c_str(), "within"});
  std::shared_ptr<Condition> c = condition(j, kind.c_str(), p);
  const bool timed = j.contains("within");
  const double within = timed ? seconds(j, "within", p) : 0;
  if (kind == "wait_until" && !timed) fail(p, "wait_until needs 'within'");
  // The label must be built before the condition is moved into the step below, which leaves `c`
  // empty.
  label = kind + " " + c->text();
  if (!timed) return ExpectStep{std::move(c)};
  label += " within " + seconds_text(within);
  return WaitUntilStep{std::move(c), within, kind == "expect"};
}

StepAction ScenarioReader::read_hold(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"hold", "for"});
  // Braces evaluate from left to right, so when both values are bad, the condition is the one
  // reported.
  HoldStep hold{condition(j, "hold", p), seconds(j, "for", p)};
  label = "hold " + hold.condition->text() + " for " + seconds_text(hold.seconds);
  return hold;
}

StepAction ScenarioReader::read_set(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"set", "value"});
  const std::string name = text(j, "set", p);
  const auto [node, key] = target(name, p);
  if (!j.contains("value")) fail(p, "missing 'value'");
  SetStep set{node, key, value_from_json(j["value"])};
  // The lookup cannot give null, since target() has already found the node. The comparison uses
  // the value the plant holds while loading: where it holds 4.5, text is refused but null is
  // accepted.
  const Value current = objs_.find(node)->_get(key);
  if (!value_fits(current, set.value))
    fail(p + "/value", "a " + std::string(set.value.kind_name()) + " cannot stand where " + name +
                           " holds a " + std::string(current.kind_name()));
  label = "set " + name + " = " + set.value.repr();
  return set;
}

StepAction ScenarioReader::read_clear(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"clear", "value"});
  const std::string name = text(j, "clear", p);
  const auto [node, key] = target(name, p);
  // 'value' is let through the key check above and refused only here, so a wrong NODE.key is
  // reported before it.
  if (j.contains("value")) fail(p + "/value", "unknown key 'value'");
  label = "clear " + name;
  return ClearStep{node, key};
}

StepAction ScenarioReader::read_ramp(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"ramp", "from", "to", "over"});
  const std::string name = text(j, "ramp", p);
  const auto [node, key] = target(name, p);
  const Value current = objs_.find(node)->_get(key);
  // A null is accepted because it says nothing about the type; text, a list or a map is refused,
  // since a ramp writes numbers.
  if (!current.is_null() && !current.is_number())
    fail(p, "cannot ramp " + name + ": it holds a " + std::string(current.kind_name()) + " (" +
                current.repr() + "), not a number");
  RampStep ramp;
  ramp.node = node;
  ramp.key = key;
  // The ends may be negative, and 'from' may be the larger one for a falling ramp. Only the
  // duration must not be negative.
  ramp.from = number(j, "from", p);
  ramp.to = number(j, "to", p);
  ramp.over = seconds(j, "over", p);
  label = "ramp " + name + " from " + seconds_text(ramp.from) + " to " + seconds_text(ramp.to) +
          " over " + seconds_text(ramp.over);
  return ramp;
}

StepAction ScenarioReader::read_force(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"force", "value", "for"});
  ForceStep force;
  force.signal = text(j, "force", p);
  signal(force.signal, p, false);
  if (!j.contains("value")) fail(p, "missing 'value'");
  force.value = value_from_json(j["value"]);
  // Runs after the name check, because the allowed range depends on the signal's kind.
  check_force(force.signal, force.value, p + "/value");
  if (j.contains("for")) force.for_seconds = seconds(j, "for", p);
  label = "force " + force.signal + " = " + force.value.repr();
  // Tests whether a duration was given, not its size, so a force for 0 seconds still says "for 0".
  // Without 'for' the field stays unset.
  if (force.for_seconds) label += " for " + seconds_text(*force.for_seconds);
  return force;
}

StepAction ScenarioReader::read_unforce(const Json& j, const std::string& p,
                                        std::string& label) {
  allow_only(j, p, {"unforce"});
  UnforceStep unforce{text(j, "unforce", p)};
  // Only the name is checked, by the same rules as for a force; whether a force on it comes
  // earlier in the scenario is not.
  signal(unforce.signal, p, false);
  label = "unforce " + unforce.signal;
  return unforce;
}

StepAction ScenarioReader::read_controller_exits(const Json& j, const std::string& p,
                                                 std::string& label) {
  allow_only(j, p, {"controller_exits", "within"});
  // The key is sure to be present, since it is what selected this reader. A fraction such as 3.0
  // or a boolean is refused.
  if (!j["controller_exits"].is_number_integer())
    fail(p, "'controller_exits' is an exit status (a whole number)");
  // Read as 64 bits and narrowed to int only after the range check, so a large number cannot wrap
  // into a valid status.
  const auto code = j["controller_exits"].get<int64_t>();
  if (code < 0 || code > 255)
    fail(p + "/controller_exits",
         "exit status " + std::to_string(code) + " cannot be (a process ends with 0 to 255)");
  const ControllerExitsStep exits{static_cast<int>(code), seconds(j, "within", p)};
  // Comes after the values are checked, so mistakes in the step itself are reported even when no
  // controller was given.
  if (!have_controller_) fail(p, "controller_exits needs a controller (--controller CMD)");
  uses_controller_ = true;
  label = "controller_exits " + std::to_string(exits.exit_code) + " within " +
          seconds_text(exits.within);
  return exits;
}

StepAction ScenarioReader::read_log(const Json& j, const std::string& p, std::string& label) {
  allow_only(j, p, {"log"});
  LogStep log{text(j, "log", p)};
  label = "log " + log.text;
  return log;
}

// The allowed keys depend on the fault, so each branch checks them itself, and an unknown fault
// name is reported ahead of any unknown key.
FaultStep ScenarioReader::read_fault(const Json& j, const std::string& p, std::string& label) {
  FaultStep step;
  const std::string fault = text(j, "fault", p);
  const bool timed = j.contains("for");
  label = "fault " + fault;
  if (fault == "link_down") {
    allow_only(j, p, {"fault", "for"});
    step.fault = FaultKind::kLinkDown;
  } else if (fault == "link_delay") {
    allow_only(j, p, {"fault", "ms", "for"});
    step.fault = FaultKind::kLinkDelay;
    step.amount = seconds(j, "ms", p);
    // The limit itself is allowed: 60000 passes and 60001 is refused. Negative delays were already
    // refused while reading.
    if (step.amount > kMaxLinkDelayMs)
      fail(p + "/ms", "a link delay of " + seconds_text(step.amount) + " ms is beyond " +
                          seconds_text(kMaxLinkDelayMs) + " ms (60 s)");
    label += " " + seconds_text(step.amount) + " ms";
  } else if (fault == "noise" || fault == "drift") {
    const char* amount_key = fault == "noise" ? "sigma" : "per_second";
    allow_only(j, p, {"fault", "signal", amount_key, "for"});
    step.fault = fault == "noise" ? FaultKind::kNoise : FaultKind::kDrift;
    step.signal = text(j, "signal", p);
    signal(step.signal, p, true);
    step.amount = number(j, amount_key, p);
    // Only sigma has to be zero or more; a drift may be negative and so pull the signal downwards.
    if (fault == "noise" && step.amount < 0) fail(p + "/sigma", "'sigma' is negative");
    label += " " + step.signal + " " + amount_key + " " + seconds_text(step.amount);
  } else {
    fail(p + "/fault", "unknown fault '" + fault + "' (link_down, link_delay, noise, drift)");
  }
  // Shared by all faults and placed after the branches, so that the duration ends the label, as in
  // "fault link_delay 200 ms for 5".
  if (timed) {
    step.for_seconds = seconds(j, "for", p);
    label += " for " + seconds_text(*step.for_seconds);
  }
  return step;
}

}  // namespace

Scenario load_scenario_text(const std::string& text, const std::string& path, NodeMap& objs,
                            const SignalMemory& mem, bool have_controller) {
  HjsonLines lines;
  std::vector<std::string> repeated;
  Json root;
  try {
    root = parse_hjson(text, path, &lines, &repeated);
  } catch (const HjsonError& e) {
    // Callers need to handle one error type only; the parser's message is passed on unchanged.
    throw ScenarioError(e.what());
  }
  ScenarioReader reader(path, lines, objs, mem, have_controller);
  // Must precede read(): the tree keeps one value per key, so reading it would accept a file in
  // which another value was lost.
  reader.refuse_repeated(repeated);
  return reader.read(root);
}

// Takes the same path as load_scenario_text, except that the parser fetches the text from the file
// itself. A change to the order of checks belongs in both functions.
Scenario load_scenario(const std::string& path, NodeMap& objs, const SignalMemory& mem,
                       bool have_controller) {
  HjsonLines lines;
  std::vector<std::string> repeated;
  Json root;
  try {
    root = parse_hjson_file(path, &lines, &repeated);
  } catch (const HjsonError& e) {
    throw ScenarioError(e.what());
  }
  ScenarioReader reader(path, lines, objs, mem, have_controller);
  reader.refuse_repeated(repeated);
  return reader.read(root);
}

}  // namespace zeb
