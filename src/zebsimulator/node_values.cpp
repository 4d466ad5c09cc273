/*
 * Reads a node's d and reports unusable values as errors naming the node and key. Required numbers
 * and ranges throw when missing, whereas signal keys are optional: without one, command_on gives
 * false and drive adds nothing. Overrides play no part here, as these functions do not go through
 * _get.
 */
#include "zebsimulator/node_values.h"

#include "zeblib/errors.h"
#include "zebsimulator/node.h"

namespace zeb {

namespace {

std::string key_text(const Node& node, std::string_view key) {
  return node.name + ": key '" + std::string(key) + "'";
}

// The signal name under `key` when the key is configured, else nullptr; one look-up, as
// these run for every optional signal of every node in every pass.
const std::string* configured_signal(const Node& node, std::string_view key) {
  const Value* v = node.d.find(key);
  if (!v || !v->truthy()) return nullptr;
  if (!v->is_str()) return &node.signal_name(key);  // raises, naming node and key
  // Points into node.d, so use it before that entry changes.
  return &v->as_str();
}

}  // namespace

double state_number(const Node& node, std::string_view key) {
  const Value* v = node.d.find(key);
  if (!v || v->is_null()) throw ValueError(key_text(node, key) + " is missing");
  if (!v->is_number())
    throw ValueError(key_text(node, key) + " must be a number, got " + v->repr());
  return v->as_real();
}

double nonzero_state_number(const Node& node, std::string_view key) {
  double x = state_number(node, key);
  // An exact comparison: -0.0 is refused too, but 1e-9 passes.
  if (x == 0.0) throw ValueError(key_text(node, key) + " must not be 0");
  return x;
}

bool command_on(const Node& node, const SignalMemory& io, std::string_view key) {
  const std::string* signal = configured_signal(node, key);
  return signal && io.get_bool(*signal);
}

bool in_range(const Node& node, std::string_view key, double p) {
  const Value* v = node.d.find(key);
  // The order matters: the type and size are checked before the elements are touched.
  if (!v || !v->is_list() || v->as_list().size() != 2 || !v->as_list()[0].is_number() ||
      !v->as_list()[1].is_number())
    throw ValueError(key_text(node, key) + " must be a pair of positions (low, high), got " +
                     (v ? v->repr() : std::string("nothing")));
  const List& range = v->as_list();
  // Both ends count: (10, 20) accepts 10 and 20 but not 20.1, and a pair with low above high
  // accepts nothing.
  return range[0].as_real() <= p && p <= range[1].as_real();
}

void drive(const Node& node, SignalList& out, std::string_view key, Value v) {
  if (const std::string* signal = configured_signal(node, key))
    out.emplace_back(*signal, std::move(v));
}

}  // namespace zeb
