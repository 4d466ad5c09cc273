// A scenario's condition ("CementScale1.weight >= 80 && !Mixer1.running"): names of node keys
// ("NODE.key", further dots into nested maps), signal names and `t` (seconds since the scenario
// started), numbers (`1e3` too), true/false, quoted strings, == != < <= > >=, && || ! (and, or,
// not), + - * / and parentheses. Booleans count as 0 and 1; strings compare with == and != only.
//
// Binding, loosest first: `or`, `and`, `not`, comparisons, `+ -`, `* /`, a sign. So
// `not A == 1 and B` reads as `(not (A == 1)) and B`, and comparisons do not chain.
//
// A value that is missing (a key the node does not show, a nested key its map lacks, null) or
// not a number (NaN, or what a division by zero gives) is unknown, and so is every comparison
// and every sum with it: `X != 5`, `X == X` and a bare `X` are all unknown when X is missing.
// `not` of an unknown stays unknown; `or` is true when either side is true, `and` false when
// either side is false, otherwise unknown. A condition holds only when it comes out true, so a
// typo in a nested key can never make a check pass; missing() names what was missing so that
// a check that passed anyway can say so.
//
// A condition belongs to one thread at a time (the simulation thread once a scenario runs).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zeblib/value/errors.h"
#include "zeblib/value/value.h"

namespace zeb {

class Node;
class NodeMap;
class SignalMemory;

// A condition that cannot be read, or a name it uses that the plant does not know. The message
// says what is wrong and names the name ("unknown node 'Mixer9'") or quotes the text with the
// position (counted from 1) where reading stopped.
class ConditionError : public Error {
 public:
  using Error::Error;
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
  // signal. A nested key is checked as far as the plant shows it: below a value that is not a
  // map, or below a map that holds other keys but not this one, it is unknown (a map of
  // materials may gain any material later). Then reads the names from this plant until bound
  // again; `objs` and `mem` must outlive the condition's use.
  // Info maps come from `cache` when given (it must outlive the condition's use).
  void bind(NodeMap& objs, const SignalMemory& mem, InfoCache* cache = nullptr);
  // True when the condition comes out true with the bound plant at scenario time `t`; false
  // when it is false or unknown. ConditionError when it cannot be worked out (a list or map
  // used as a number, text compared by size or added).
  bool holds(double t);
  // "A = 1, B = 'x'": every name with the value it had at the last evaluation.
  std::string seen_values() const;
  // The names whose value was missing or not a number at the last evaluation.
  std::vector<std::string> missing() const;

  struct Expr;  // a parsed piece of the condition (defined in condition.cpp)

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
  std::unique_ptr<Expr> root_;
  const SignalMemory* mem_ = nullptr;
  InfoCache* cache_ = nullptr;
};

}  // namespace zeb
