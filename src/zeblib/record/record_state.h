// The plant state in a recording. The start record carries the whole plant state under "state"
// (the document of the simulator's state file); every sample of node values that finds the
// state changed adds a record {"kind": "state", "state": changes} with what changed since the
// last one:
//   {"nodes": {key: {"d": {key: value}, "d_removed": [key], "overrides": {key: value},
//                    "overrides_removed": [key], "held": value,
//                    "held_moved": {"drop": n, "keep": k, "add": [...]}}},
//    "signals": {name: value},   a signal back at 0 is given as 0
//    "forces": [[signal, value], ...], "counters": [...]}   whole, when they changed
// "held_moved" stands for "held" when a node's held list moved on as a queue (a belt's loads):
// the first n entries dropped, the next k kept, then the entries added.
// Recordings made before states were recorded have neither; readers pass over both.
#pragma once

#include <iosfwd>
#include <string>

#include "zeblib/value/value.h"

namespace zeb {

// The state document as its file holds it: indented JSON ending with a line end.
std::string plant_state_json(const Value& state);

// What changed from `before` to `after` (two documents of one plant), as above; an empty map
// when nothing did. The clock is left out: it changes every time.
Map plant_state_changes(const Value& before, const Value& after);
// Brings `state` forward by `changes` (from plant_state_changes).
void apply_plant_state_changes(Value& state, const Map& changes);

// The parts of plant_state_changes() for whoever follows a plant without taking whole states
// (the recorder): one node's map `part` ("d" or "overrides") from `before` to `after`, and its
// "held" from `before` to `after`, added to the node's changes `node` when they differ.
void add_state_map_changes(const char* part, const Map& before, const Map& after, Map& node);
void add_state_held_changes(const Value& before, const Value& after, Map& node);
// Whether a fixed signal's written value stands in a state's "signals": a number at 0 does not,
// as a new memory holds it.
bool state_keeps_signal(const Value& written);

// `plant-record state`: writes the plant state at `at` seconds after the recording's start
// (the last sample at or before it) to `output`, or to `out` when empty; says on `err` which
// sample it took. 0 done; 2 when the file cannot be read, holds no state, `at` lies outside
// it, or the output cannot be written.
int record_state(const std::string& fn, double at, const std::string& output, std::ostream& out,
                 std::ostream& err);

}  // namespace zeb
