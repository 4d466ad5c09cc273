#include "zebsimulator/equipment/general.h"

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>

#include "zeblib/value/errors.h"

namespace zeb {

namespace {

// The signal of a frozen-input entry: the entry without its "!" mark.
std::string_view freeze_signal(const std::string& entry) {
  return !entry.empty() && entry[0] == '!' ? std::string_view(entry).substr(1) : entry;
}

// The key "_sig_freeze_<signal>": one Key per text for the whole program, since every Key takes
// a number for good; made when a plant is read, which may happen on several threads at once.
const Key& freeze_key(std::string_view signal) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Key>, std::less<>> keys;  // nodes never move
  std::string text = "_sig_freeze_" + std::string(signal);
  const std::lock_guard lock(mutex);
  auto it = keys.find(text);
  if (it == keys.end()) {
    it = keys.emplace(std::move(text), nullptr).first;
    it->second = std::make_unique<Key>(it->first);
  }
  return *it->second;
}

}  // namespace

General::General(std::string name) : Node(std::move(name)) {
  d.set("pc", 1);
  _overrides.set("pc", Value());
}

void General::from_dict(const Map& description) {
  Node::from_dict(description);
  if (!configured("sig_pc") && !configured("sig_no_pc")) {
    spdlog::warn("neither sig_pc nor sig_no_pc specified, defaulting to IORSH_DI_000");
    d.set("sig_pc", "IORSH_DI_000");
  }
  if (configured("stop_signals")) {
    spdlog::warn("{}: found obsolete stop_signals, converting to sigs_freeze", name);
    d.set("sigs_freeze", d.at("stop_signals"));
    d.erase("stop_signals");
  }
  List flat;
  if (const Value* freeze = d.find("sigs_freeze"); freeze && !freeze->is_null()) {
    if (!freeze->is_list())
      throw StructureError(name + ": 'sigs_freeze' must be a list of signal names, got " +
                           freeze->repr());
    flat = flatten(freeze->as_list());
  }
  d.set("_sigs_freeze_flat", Value(flat));
  freeze_.clear();
  for (const auto& entry : flat) {
    if (!entry.is_str())
      throw StructureError(name + ": 'sigs_freeze' entries must be signal names, got " +
                           entry.repr());
    const std::string& e = entry.as_str();
    std::string key = "_sig_freeze_" + std::string(freeze_signal(e));
    d.set(key, e[0] == '!' ? 1 : 0);
    _overrides.set(key, Value());
    freeze_.emplace_back(std::string(freeze_signal(e)), &freeze_key(freeze_signal(e)));
  }
}

SignalList General::tick(NodeMap&, double, double, SignalMemory&) {
  SignalList out = signal_list();
  Value pc = _get("pc"_key);
  if (configured("sig_pc"_key)) out.emplace_back(signal_name("sig_pc"_key), pc);
  if (configured("sig_no_pc"_key))
    out.emplace_back(signal_name("sig_no_pc"_key), pc.truthy() ? 0 : 1);
  // The operator's overrides reach these keys through _get, as any other key's.
  for (const auto& [signal, key] : freeze_) out.emplace_back(signal, _get(*key));
  return out;
}

Map General::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
