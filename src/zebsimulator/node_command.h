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

namespace zeb {

class NodeMap;

// An HTTP answer: status, body, content type and any further headers.
struct WebAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// The header that carries why an override value was not read; the answer is still the snapshot.
inline constexpr const char* kOverrideErrorHeader = "X-Override-Error";

// The answer to the node command `path` (percent-decoded, with its leading "/"):
//   key                              the node's snapshot {"info": ..., "overrides": ...}
//   key/override/property/value      sets the override to the parsed value, then the snapshot
//   key/override/property            clears the override (so does any other number of parts)
//   key/override                     400, nothing changes
//   key/action/name                  404 naming the action (no node offers actions)
//   simulator/force/SIGNAL/value     forces SIGNAL of the memory to the parsed value (what nodes
//                                    and the controller read), then the snapshot
//   simulator/force/SIGNAL           ends the force (404 for a signal the memory lacks)
//   key/anything else                the snapshot
// A key that is not a node gets an empty body. A value that cannot be read, or whose kind
// cannot stand where the property's value stands (text or a list where it holds a number or a
// boolean), is logged and ignored; the answer is still the snapshot, with the reason in the
// X-Override-Error header. An override key or value
// beyond the size limits, or a new undeclared key beyond the per-node limit, is refused with
// 400 naming the node (the first refusal of each kind is logged). Request text in log lines
// has its control characters escaped.
inline constexpr size_t kMaxOverrideKeySize = 256;       // bytes of a property name
inline constexpr size_t kMaxOverrideValueSize = 4096;    // bytes of a value as sent
inline constexpr size_t kMaxUndeclaredOverrides = 64;    // keys a class did not declare, per node

WebAnswer node_command(NodeMap& objs, std::mutex& plant_mutex, std::string_view path);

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
