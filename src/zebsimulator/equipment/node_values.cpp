/*
 * Fetches a key from a node's state, checks it, and hands it back as a number, a range test, a
 * command bit or an output signal. The templates hold the shared logic, and the public overloads
 * for text and Key pass into them. Optional signals go through configured_signal, while numbers
 * and ranges throw as soon as the entry has the wrong shape.
 */
#include "zebsimulator/equipment/node_values.h"

#include "zeblib/value/errors.h"
#include "zebsimulator/core/node.h"

namespace zeb {

namespace {

// Keys given as text are looked up; keys given as Key go by the node's remembered routes.
std::string_view text(std::string_view key) { return key; }
// These overload pairs let one template body serve both kinds of key: text gives the name for
// error messages, find_state fetches the value.
std::string_view text(const Key& key) { return key.name(); }
const Value* find_state(const Node& node, std::string_view key) { return node.d.find(key); }
const Value* find_state(const Node& node, const Key& key) { return node.state(key); }

// Builds the start of an error message, such as "name: key 'volume'", so that a faulty entry can
// be traced to its node.
std::string key_text(const Node& node, std::string_view key) {
  return node.name + ": key '" + std::string(key) + "'";
}

// The signal name under `key` when the key is configured, else nullptr; one look-up, as
// these run for every optional signal of every node in every pass.
template <class K>
const std::string* configured_signal(const Node& node, const K& key) {
  const Value* v = find_state(node, key);
  // An absent, null or otherwise falsy entry counts as not configured, so callers skip the signal
  // without an error.
  if (!v || !v->truthy()) return nullptr;
  if (!v->is_str()) return &node.signal_name(key);  // raises, naming node and key
  return &v->as_str();
}

template <class K>
double state_number_of(const Node& node, const K& key) {
  const Value* v = find_state(node, key);
  // Null is reported as missing, apart from the wrong-type case below, whose message prints the
  // offending value.
  if (!v || v->is_null()) throw ValueError(key_text(node, text(key)) + " is missing");
  if (!v->is_number())
    throw ValueError(key_text(node, text(key)) + " must be a number, got " + v->repr());
  return v->as_real();
}

template <class K>
bool in_range_of(const Node& node, const K& key, double p) {
  const Value* v = find_state(node, key);
  // The order matters: the size is checked before either element is read, so a short list ends in
  // the ValueError and not in an access past its end.
  if (!v || !v->is_list() || v->as_list().size() != 2 || !v->as_list()[0].is_number() ||
      !v->as_list()[1].is_number())
    throw ValueError(key_text(node, text(key)) + " must be a pair of positions (low, high), got " +
                     (v ? v->repr() : std::string("nothing")));
  const List& range = v->as_list();
  // With (0.2, 0.4), positions 0.2 and 0.4 both pass; a reversed pair such as (0.4, 0.2) matches
  // no position.
  return range[0].as_real() <= p && p <= range[1].as_real();
}

}  // namespace

double state_number(const Node& node, std::string_view key) { return state_number_of(node, key); }

double state_number(const Node& node, const Key& key) { return state_number_of(node, key); }

double nonzero_state_number(const Node& node, std::string_view key) {
  double x = state_number(node, key);
  // The comparison is exact, so a negative or very small divisor passes.
  if (x == 0.0) throw ValueError(key_text(node, key) + " must not be 0");
  return x;
}

double nonzero_state_number(const Node& node, const Key& key) {
  double x = state_number(node, key);
  if (x == 0.0) throw ValueError(key_text(node, key.name()) + " must not be 0");
  return x;
}

bool command_on(const Node& node, const SignalMemory& io, std::string_view key) {
  const std::string* signal = configured_signal(node, key);
  return signal && io.get_bool(*signal);
}

bool command_on(const Node& node, const SignalMemory& io, const Key& key) {
  // The configured test comes first, so an unconfigured key yields false without a read of the
  // signal memory.
  return configured_signal(node, key) && node.read_bool(io, key);
}

bool in_range(const Node& node, std::string_view key, double p) {
  return in_range_of(node, key, p);
}

bool in_range(const Node& node, const Key& key, double p) { return in_range_of(node, key, p); }

void drive(const Node& node, SignalList& out, std::string_view key, Value v) {
  if (const std::string* signal = configured_signal(node, key))
    out.emplace_back(*signal, std::move(v));
}

void drive(const Node& node, SignalList& out, const Key& key, Value v) {
  if (const std::string* signal = configured_signal(node, key))
    out.emplace_back(*signal, std::move(v));
}

}  // namespace zeb
