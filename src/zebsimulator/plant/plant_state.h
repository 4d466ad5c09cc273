// The plant state file: everything a plant needs to continue from where it stood, as one JSON
// document. A plant saved mid-batch and started from the file runs on as the original would
// have, given the same controller outputs.
//
//   {"format": "zebsim-plant-state", "version": 1,
//    "plant": {"nodes": {key: type, ...}},       the plant's identity: its nodes and classes
//    "clock": seconds,                            the cycle's clock when the state was taken
//    "nodes": {key: {"d": {...}, "overrides": {...}, "held": ...}, ...},
//    "signals": {name: value, ...},               fixed signals whose written value is not 0
//    "forces": [[signal, value], ...],            in the order forced
//    "counters": [c0, ..., c7]}                   the I/O unit's pulse counters (when known)
//
// "held" is what a node keeps outside its maps (material on a belt, a cart's load), present
// only for such nodes. Node values that are clock times (a mixer's start and stop times) are
// moved by the time between "clock" and the clock of the plant the file is applied to, so a
// motor that was starting stays starting for as long as it had left.
//
// A file is applied over a plant that was just read, before its first pass. It must come from
// the same plant: the same nodes of the same classes; every key it sets must be a key the
// node has (an override must be one the node declares or a key of its d); every signal must be
// one of the memory's fixed names. The first mismatch stops the application with a
// PlantStateError naming it and the file; these are all checked before anything changes (only
// a node's "held" entry of the wrong shape is found while applying).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zeblib/link/signal_memory.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/value.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

class AntiRouter;

// A state file that cannot be applied: damaged, for another plant, or naming a node, key or
// signal the plant does not have. The message names the file and the first mismatch.
class PlantStateError : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* kPlantStateFormat = "zebsim-plant-state";
inline constexpr int64_t kPlantStateVersion = 1;

// The whole state of `objs` and `mem` at cycle clock `clock` (the time of the last pass, or
// the steady clock now between passes), with the pulse counters when given. Call under the
// plant mutex, between passes.
Value capture_plant_state(const NodeMap& objs, const SignalMemory& mem, double clock,
                          const std::optional<std::array<int64_t, 8>>& counters = std::nullopt);

// Follows a plant's state from one look to the next, as a recording keeps it: the whole state
// once, then what changed since the last look, in the form plant_state_changes() gives, without
// taking the whole state every time (a node whose maps and held things stand as they were costs
// a comparison in place). Call under the plant mutex, between passes, from one thread.
class PlantStateTracker {
 public:
  // The whole state, as capture_plant_state() takes it; it becomes the last look.
  Value start(const NodeMap& objs, const SignalMemory& mem, double clock,
              const std::optional<std::array<int64_t, 8>>& counters = std::nullopt);
  // What changed since the last look, which it becomes; an empty map when nothing did. The
  // clock is left out, as plant_state_changes() leaves it out.
  Map changes(const NodeMap& objs, const SignalMemory& mem,
              const std::optional<std::array<int64_t, 8>>& counters = std::nullopt);

 private:
  struct NodeSeen {
    Map d;
    Map overrides;
    Value held;
  };
  std::vector<NodeSeen> nodes_;
  std::vector<Value> written_;  // the fixed signals' written values, by place
  std::vector<bool> kept_;      // which of them stand in the state (not a number at 0)
  std::vector<int> places_;     // the places that changed in this look
  Value forces_;
  Value counters_;
};

// The document as the file holds it: indented JSON, ending with a line end.
std::string plant_state_text(const Value& state);

// The document in the file at `path`; PlantStateError naming the file when it cannot be read,
// is not JSON, or does not carry the format tag and a version this program reads.
Value read_plant_state(const std::string& path);
// The same from text already read; `file` names it in messages.
Value parse_plant_state(const std::string& text, const std::string& file);

// Applies `state` (from `file`, which messages name) over `objs` and `mem`, a plant just read,
// before its first pass, whose cycle clock now reads `clock`; hands the pulse counters to
// `router` when given. Checks the file first (see above): the first mismatch raises
// PlantStateError.
void apply_plant_state(NodeMap& objs, SignalMemory& mem, AntiRouter* router, const Value& state,
                       const std::string& file, double clock);

// Reads the file at `path` and applies it as above at the steady clock's time now: what the
// simulator and plant-test call, once, after the plant is read and before anything starts.
void apply_plant_state_file(NodeMap& objs, SignalMemory& mem, AntiRouter* router,
                            const std::string& path);

// Moves the clock times the nodes hold (as applying a state does) `seconds` later: a plant
// that stood as saved for that long after the state was applied, before its first pass, keeps
// the time its motors had left. Call under the plant mutex, between passes.
void move_clock_times(NodeMap& objs, double seconds);

}  // namespace zeb
