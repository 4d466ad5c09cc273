// A scenario's condition ("CementScale1.weight >= 80 && !Mixer1.running"): names of node keys
// ("NODE.key", further dots into nested maps), signal names and `t` (seconds since the scenario
// started), numbers, true/false, quoted strings, == != < <= > >=, && || ! (and, or, not),
// + - * / and parentheses. Booleans count as 0 and 1; strings compare for (in)equality only.
// The expression is evaluated by muParser after the names and words of this grammar have been
// mapped onto its own. A condition belongs to one thread at a time (the simulation thread once
// a scenario runs).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeblib/value.h"

namespace mu {
class Parser;
}

namespace zeb {

class Node;
class NodeMap;
class SignalMemory;

// A condition that cannot be read, or a name it uses that the plant does not know. The message
// says what is wrong and names the name ("unknown node 'Mixer9'").
class ConditionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The info maps of the nodes conditions read, taken once per pass however many conditions read
// the same node. Belongs to the thread that evaluates the conditions.
class InfoCache {
 public:
  // Forgets every map: the plant has moved on.
  void next_pass() { ++pass_; }
  // The node's info map as of this pass.
  const Map& info(const Node& node);

 private:
  uint64_t pass_ = 1;
  std::unordered_map<const Node*, std::pair<uint64_t, Map>> maps_;
};

class Condition {
 public:
  // Reads `text`; ConditionError when it is not a condition of the grammar above.
  explicit Condition(std::string text);
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  const std::string& text() const { return text_; }
  // The names it reads, each once, in order of first use (`t` included when used).
  const std::vector<std::string>& names() const { return names_; }

  // Checks every name against a plant: ConditionError naming the first unknown node, key or
  // signal. Then reads the names from this plant until bound again; `objs` and `mem` must
  // outlive the condition's use.
  // Info maps come from `cache` when given (it must outlive the condition's use).
  void bind(NodeMap& objs, const SignalMemory& mem, InfoCache* cache = nullptr);
  // Evaluates with the bound plant at scenario time `t`; ConditionError when it cannot be
  // worked out (a value of a kind that has no number).
  bool holds(double t);
  // "A = 1, B = 'x'": every name with the value it had at the last evaluation.
  std::string seen_values() const;

 private:
  // Where one name's value comes from.
  struct Source {
    enum class Kind { kTime, kSignal, kInfo, kState } kind = Kind::kTime;
    Node* node = nullptr;           // kInfo, kState
    std::vector<std::string> path;  // keys below the node (kInfo/kState) or the signal name
    // kState: where the keys of d start in `path` (2 for "Node.d.key", which the info map
    // shows as the state itself).
    size_t state_from = 1;
  };
  Value read(const Source& source, double t) const;

  std::string text_;
  std::vector<std::string> names_;
  std::vector<Source> sources_;  // parallel to names_, filled by bind()
  std::vector<Value> seen_;      // parallel to names_, the values of the last evaluation
  std::vector<double> vars_;     // parallel to names_, what muParser reads
  std::unique_ptr<mu::Parser> parser_;
  const SignalMemory* mem_ = nullptr;
  InfoCache* cache_ = nullptr;
};

}  // namespace zeb
