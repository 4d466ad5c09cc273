// Reading a node's parameters from its state map and its commands from the signal memory, the
// way the skip lift and the mixers do: parameters straight from `d` (overrides ignored), control
// outputs only when their key is configured, inputs driven only when their key is configured.
// Simulation thread. Each helper comes twice: a key given as text is looked up, a Key ("open"_key)
// goes by the node's remembered routes (see node.h).
#pragma once

#include <string_view>

#include "zeblib/link/signal_memory.h"
#include "zeblib/value/value.h"

namespace zeb {

class Node;
class Key;

// d's number under `key`, overrides ignored; ValueError naming node and key when it is
// absent, null or not a number.
double state_number(const Node& node, std::string_view key);
double state_number(const Node& node, const Key& key);
// state_number for a divisor (a volume, a density): ValueError naming node and key for 0 too.
double nonzero_state_number(const Node& node, std::string_view key);
double nonzero_state_number(const Node& node, const Key& key);
// Whether the control output named under `key` is on (non-zero); false when `key` is not
// configured. UnknownSignal when the memory lacks the named signal.
bool command_on(const Node& node, const SignalMemory& io, std::string_view key);
bool command_on(const Node& node, const SignalMemory& io, const Key& key);
// Whether `p` lies in the position range (low, high), both ends included, that d holds under
// `key`; ValueError naming node and key when d holds no pair of numbers there.
bool in_range(const Node& node, std::string_view key, double p);
bool in_range(const Node& node, const Key& key, double p);
// Appends (signal named under `key`, v) to `out` when `key` is configured.
void drive(const Node& node, SignalList& out, std::string_view key, Value v);
void drive(const Node& node, SignalList& out, const Key& key, Value v);

}  // namespace zeb
