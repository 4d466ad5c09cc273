// The layout of a recording, in one place for the recorder that writes it and for plant-record
// that reads it. A recording is a stream of records (see record_stream.h); every record is a
// map with a time "t" (POSIX seconds) and a "kind":
//   "start"   version, record_every, nodes {node: class}, wiring {signal: "<node>.<key>, ..."}
//             (the nodes that drive, then read, each wired signal), signals {name: value} (the
//             whole memory, pulse counters "counter_<i>" included), values {name: value},
//             state (the whole plant state, as a state file holds it)
//   "signals" signals {name: value}: exchanged signals and counters that changed in one pass
//   "values"  values {name: value}: node values that changed since the last sample; null for
//             a name that is gone
//   "event"   event (its name) and the fields of that event, listed with the names below
//   "state"   state: what changed in the plant state since the last such record, taken with
//             each sample of node values (see record_state.h)
//   "whole_state" state: the whole plant state (as the start record's), written after records
//             were dropped or lost to a failed write and every minute, so that the state at any
//             time is rebuilt from the last whole one; since: POSIX time of the first record lost
//             before it (only when records were lost); dropped: the records dropped so far (the
//             "dropped" events up to that total are accounted for by it); readers that do not
//             know this kind pass over it
//   "end"     reason, records, dropped
// The start record comes first; a reader takes the first record's time as the run's start.
// These texts are the file format: recordings already made must go on reading, so a name here
// never changes.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "zeblib/value/value.h"

namespace zeb::record {

// Fields every record has.
inline constexpr std::string_view kTime = "t";
inline constexpr std::string_view kKind = "kind";

// Record kinds.
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kSignals = "signals";  // also the field holding them
inline constexpr std::string_view kValues = "values";    // also the field holding them
inline constexpr std::string_view kEvent = "event";      // also the field naming the event
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kWholeState = "whole_state";
// The field of the start record holding the whole plant state, and of a state record holding
// its changes.
inline constexpr std::string_view kStateField = "state";

// Fields of the start record (besides signals and values).
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kRecordEvery = "record_every";
inline constexpr std::string_view kNodes = "nodes";
inline constexpr std::string_view kWiring = "wiring";

// Fields of the end record.
inline constexpr std::string_view kReason = "reason";
inline constexpr std::string_view kRecords = "records";
inline constexpr std::string_view kDropped = "dropped";  // also an event (below)

// Events and their fields.
//   override_set (node, key, value) / override_cleared (node, key, value null): a monitor
//     override of a node's key
//   force_set (signal, value) / force_cleared (signal): a forced signal
//   link_down / link_up (seconds_since_packet): the controller's link fell silent or came back
//   sequence_errors (count, total): packets out of sequence since the last pass
//   dropped (count, total, since: POSIX time of the first of them, in recordings made since
//     it was added): records the writer fell behind on
//   gap (since: POSIX time of a failed write, lost: records lost until writing worked again,
//     error)
//   scenario (line): one console line of a plant-test scenario
inline constexpr std::string_view kOverrideSet = "override_set";
inline constexpr std::string_view kOverrideCleared = "override_cleared";
inline constexpr std::string_view kForceSet = "force_set";
inline constexpr std::string_view kForceCleared = "force_cleared";
inline constexpr std::string_view kLinkDown = "link_down";
inline constexpr std::string_view kLinkUp = "link_up";
inline constexpr std::string_view kSequenceErrors = "sequence_errors";
inline constexpr std::string_view kGap = "gap";
inline constexpr std::string_view kScenario = "scenario";

inline constexpr std::string_view kNode = "node";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kSignal = "signal";
inline constexpr std::string_view kSecondsSincePacket = "seconds_since_packet";
inline constexpr std::string_view kCount = "count";
inline constexpr std::string_view kTotal = "total";
inline constexpr std::string_view kSince = "since";
inline constexpr std::string_view kLost = "lost";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kLine = "line";

// The fields that say what an event did, in the order a one-line description names them
// (a plot's event label: "override_set Bin1 open 1", "scenario <line>").
inline constexpr std::string_view kDescribingFields[] = {kNode, kKey, kSignal, kValue, kLine};

// The events that say what was done to the plant or its link; the others (drops, gaps,
// sequence error counts) differ between any two runs of one recipe.
bool is_action_event(std::string_view event);

// The fields of an event besides its time, kind and name.
using EventFields = std::initializer_list<std::pair<std::string_view, Value>>;

// A record of kind `kind` at POSIX time `t`, its other fields to be added.
Value record_head(double t, std::string_view kind);
// The event record {"t": t, "kind": "event", "event": event, fields...}: the one way events
// are made, by the recorder and by the programs that add events to a recording.
Value event_record(double t, std::string_view event, EventFields fields = {});

// Reading: the kind of a record and the name of an event; empty when absent or not text.
std::string_view kind_of(const Map& record);
std::string_view event_of(const Map& record);
// The record's time; 0 when it is absent or not a number.
double time_of(const Map& record);

}  // namespace zeb::record
