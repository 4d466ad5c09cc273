// What the monitor answers about nodes: the snapshot of one node or of the whole plant as JSON,
// and the node commands an operator sends as a path ("/AggregateBin1/override/open/0.5").
// Every function takes the plant mutex itself while it touches nodes, so it may be called from
// any monitor thread while the cycle runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeblib/value/value.h"
#include "zebsimulator/monitor/web_answer.h"

namespace zeb {

class Node;
class NodeMap;

// The header that carries why an override value was not read; the answer is still the snapshot.
inline constexpr const char* kOverrideErrorHeader = "X-Override-Error";
// The header that carries a doubt about an override that was set: its key is neither one the
// node's class declares nor one its state holds (most likely a misspelt key, which would
// change nothing), with the closest key the node has.
inline constexpr const char* kOverrideWarningHeader = "X-Override-Warning";

// The header that carries a doubt about a command: a second path part that names no command
// ("/AggregateSilo1/overide/open/1"), with the command meant; the answer is still the snapshot.
inline constexpr const char* kCommandWarningHeader = "X-Command-Warning";

// The pseudo-node's own routes under "/simulator/" (served beside the node commands, never
// taken for a misspelt command) and its force command.
inline constexpr std::string_view kSimulatorRoutes[] = {
    "io", "classes", "state", "force", "layout", "schematic.svg", "alarms", "acknowledge"};

// Whether the node command `path` changes the plant: an override set or cleared, a force set or
// ended. Everything else only reads.
bool changes_plant(std::string_view path);

// The answer to the node command `path` (percent-decoded, with its leading "/"):
//   key                              the node's snapshot {"info": ..., "overrides": ...}
//   key/override/property/value      sets the override to the parsed value, then the snapshot
//   key/override/property            clears the override (so does any other number of parts)
//   key/override                     400, nothing changes (so does an empty property,
//                                    "key/override//1")
//   key/action/name                  404 naming the action (no node offers actions)
//   simulator/force/SIGNAL/value     forces SIGNAL of the memory to the parsed value (what nodes
//                                    and the controller read), then the snapshot; a value that
//                                    does not fit the signal (see force_refusal) is refused
//                                    with 400 and the reason, and nothing changes
//   simulator/force/SIGNAL           ends the force (404 for a signal the memory lacks)
//   key/anything else                the snapshot, with X-Command-Warning naming the command
//                                    meant when the part names no command
// A key that is not a node gets 404 with an empty body. A value that cannot be read, or that
// override_refusal refuses, is logged ("unable to eval") and ignored; the answer is still the
// snapshot, with the reason in the X-Override-Error header. A value set under a key the node
// neither declares nor holds in its state is set, and the answer carries the
// X-Override-Warning header. An override key or value
// beyond the size limits, or a new undeclared key beyond the per-node limit, is refused with
// 400 naming the node (the first refusal of each kind is logged). Request text in log lines
// has its control characters escaped.
inline constexpr size_t kMaxOverrideKeySize = 256;       // bytes of a property name
inline constexpr size_t kMaxOverrideValueSize = 4096;    // bytes of a value as sent
inline constexpr size_t kMaxUndeclaredOverrides = 64;    // keys a class did not declare, per node
// What the overrides standing may hold in all, counted as their keys and values written out:
// one node's, and the whole plant's. Beyond either a new value is refused (400), so no client
// can grow every snapshot the monitor sends without bound.
inline constexpr size_t kMaxNodeOverrideBytes = 64 * 1024;
inline constexpr size_t kMaxPlantOverrideBytes = 1024 * 1024;

WebAnswer node_command(NodeMap& objs, std::mutex& plant_mutex, std::string_view path);

// Why `value` cannot be set as the override of `property` on `node`, or nothing when it may.
// Refused: a value holding inf or NaN anywhere (no equipment can run on one), and text, a list
// or a map where the node's state holds a number or a boolean under `property` (the node's next
// pass would fail on it). Only the state counts, never an earlier override of a key the state
// lacks; anything else may replace null or text, and null always clears. The monitor's
// override command and the scenario steps both ask it; the caller holds the plant mutex.
std::optional<std::string> override_refusal(const Node& node, std::string_view property,
                                            const Value& value);

// Why `value` cannot force `signal`, or nothing when it may. A digital signal ("IORSH_DI_...",
// "IORSH_DO_...") takes 0, 1, True or False; an analog one ("IORSH_AI_...", "IORSH_AO_...") a
// finite number within -32768..32767, the signed 16 bits the link carries (the equipment's own
// raw range is -8192..8191; a force may go beyond it to show the controller a faulty sensor);
// any other signal a value override_refusal's rules let stand where `current` (its value in the
// memory) stands. Text such as "on" or "off" forces no exchanged signal.
std::optional<std::string> force_refusal(std::string_view signal, const Value& current,
                                         const Value& value);

// One server-sent event holding a snapshot of every node in registry order:
// "data: {key: {"info": ..., "overrides": ...}, ...}\n\n"; empty when there are no nodes.
// Values JSON cannot express are written as their text form. Once the cycle has run, the
// pseudo-node's info in the event also carries "signals": the value of every signal a node
// names in its "sig..." keys, read with the nodes (its own answer and recordings stay as they are).
std::string snapshot_event(const NodeMap& objs, std::mutex& plant_mutex);

// `text` with its %XX escapes decoded; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);

}  // namespace zeb
