/*
 * Reports a handful of stored status flags as signals and lets two of them follow supply requests.
 * A tick sends the plain flags, copies the requests into the state, then sends the supply flags,
 * so that order is what makes a reply appear in the same pass as its request.
 */
#include "zebsimulator/equipment/other.h"

#include <spdlog/spdlog.h>

namespace zeb {

Other::Other(std::string name) : Node(std::move(name)) {
  for (const auto& [key, initial] : {std::pair{"powering_off", 0},
                                     {"freepath", 1},
                                     {"agg_on", 0},
                                     {"cem_on", 0},
                                     {"other_malfunction", 0},
                                     {"cnv_fuse_ok", 1}}) {
    d.set(key, initial);
    _overrides.set(key, Value());
  }
}

void Other::follow_request(const SignalMemory& io, const Key& sig_key, const Key& state_key) {
  if (!configured(sig_key)) return;
  Value v = read(io, sig_key);
  // Writing on a difference alone keeps the log to one line per change instead of one per tick.
  if (!(v == state_at(state_key))) {
    spdlog::debug("{}: setting {} to {}", name, state_key.name(), v.str());
    set_state(state_key, v);
  }
}

SignalList Other::tick(NodeMap&, double, double, SignalMemory& io) {
  SignalList out = signal_list();
  auto drive = [&](const Key& sig_key, Value v) {
    if (configured(sig_key)) out.emplace_back(signal_name(sig_key), std::move(v));
  };
  drive("sig_powering_off"_key, _get("powering_off"_key));
  drive("sig_freepath"_key, _get("freepath"_key));
  // The inverse is formed from the override-first value, so the two free path signals stay
  // opposite under an override too.
  drive("sig_freepath_inv"_key, _get("freepath"_key).truthy() ? 0 : 1);
  follow_request(io, "sig_agg_req"_key, "agg_on"_key);
  follow_request(io, "sig_cem_req"_key, "cem_on"_key);
  // Read after follow_request; an override changes this reply but not the stored state.
  drive("sig_agg_on"_key, _get("agg_on"_key));
  drive("sig_cem_on"_key, _get("cem_on"_key));
  drive("sig_other_malfunction"_key, _get("other_malfunction"_key));
  drive("sig_cnv_fuse_ok"_key, _get("cnv_fuse_ok"_key));
  drive("sig_cnv_fuse_not_ok"_key, _get("cnv_fuse_ok"_key).truthy() ? 0 : 1);
  return out;
}

Map Other::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
