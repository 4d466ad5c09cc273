/*
 * Builds a map from signal name to its drivers and readers in one walk over the registry. For each
 * node the "sig" keys come first, then its connected pairs, so a signal's ends stand in registry
 * order.
 */
#include "zebsimulator/core/signal_wiring.h"

#include "zeblib/link/signals.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {
namespace {

bool is_input_name(std::string_view name) {
  const std::optional<SignalKind> kind = signal_kind(name);
  return kind && is_input(*kind);
}

// A leading '!' is split off into the flag, so "!X" and "X" share the entry "X". An empty name or
// a lone "!" adds nothing.
void add_end(std::map<std::string, SignalWiring>& wiring, const std::string& node,
             const std::string& key, std::string_view wired) {
  bool inverted = !wired.empty() && wired.front() == '!';
  if (inverted) wired.remove_prefix(1);
  if (wired.empty()) return;
  SignalWiring& w = wiring[std::string(wired)];
  (is_input_name(wired) ? w.drivers : w.readers).push_back({node, key, inverted});
}

}  // namespace

std::map<std::string, SignalWiring> signal_wiring(const NodeMap& objs) {
  std::map<std::string, SignalWiring> wiring;
  for (const auto& node : objs) {
    for (const auto& [key, v] : node->d) {
      // The prefix admits both "sig_" and "sigs_" keys; the value's type, not the key, decides
      // between one name and a list.
      if (key.rfind("sig", 0) != 0) continue;
      if (v.is_str()) {
        add_end(wiring, node->name, key, v.as_str());
      } else if (v.is_list()) {
        for (const auto& item : v.as_list())
          if (item.is_str()) add_end(wiring, node->name, key, item.as_str());
      }
    }
    // The pseudo-node copies each connected pair's master onto its slave.
    const Value* pairs = node->d.find("connected_signals");
    if (!pairs || !pairs->is_list()) continue;
    for (const auto& pair : pairs->as_list()) {
      if (!pair.is_list() || pair.as_list().size() != 2) continue;
      const List& p = pair.as_list();
      // Roles are given directly here, because the slave is driven whatever its signal kind.
      if (p[0].is_str()) wiring[p[0].as_str()].readers.push_back({node->name, "connected_signals"});
      if (p[1].is_str()) wiring[p[1].as_str()].drivers.push_back({node->name, "connected_signals"});
    }
  }
  return wiring;
}

}  // namespace zeb
