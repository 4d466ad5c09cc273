/*
 * Links simple state values to signals: each tick reports them under the configured keys and
 * copies two requests from the signal memory into d. Reports go through _get, so an override wins
 * there while d still follows the request.
 */
#include "zebsimulator/other.h"

#include <spdlog/spdlog.h>

namespace zeb {

Other::Other(std::string name) : Node(std::move(name)) {
  for (const auto& [key, initial] : {std::pair{"powering_off", 0}, {"freepath", 1}, {"agg_on", 0},
                                     {"cem_on", 0}, {"other_malfunction", 0}, {"cnv_fuse_ok", 1}}) {
    d.set(key, initial);
    // The null entry makes the key a declared one, so overriding it does not use up the allowance
    // for undeclared keys.
    _overrides.set(key, Value());
  }
}

void Other::follow_request(const SignalMemory& io, const char* sig_key, const char* state_key) {
  if (!configured(sig_key)) return;
  Value v = read(io, sig_key);
  if (!(v == d.at(state_key))) {
    spdlog::debug("{}: setting {} to {}", name, state_key, v.str());
    d.set(state_key, v);
  }
}

SignalList Other::tick(NodeMap&, double, double, SignalMemory& io) {
  SignalList out;
  auto drive = [&](const char* sig_key, Value v) {
    if (configured(sig_key)) out.emplace_back(signal_name(sig_key), std::move(v));
  };
  drive("sig_powering_off", _get("powering_off"));
  drive("sig_freepath", _get("freepath"));
  drive("sig_freepath_inv", _get("freepath").truthy() ? 0 : 1);
  // Requests are followed before agg_on and cem_on are reported, so a change shows in the same
  // tick.
  follow_request(io, "sig_agg_req", "agg_on");
  follow_request(io, "sig_cem_req", "cem_on");
  drive("sig_agg_on", _get("agg_on"));
  drive("sig_cem_on", _get("cem_on"));
  drive("sig_other_malfunction", _get("other_malfunction"));
  drive("sig_cnv_fuse_ok", _get("cnv_fuse_ok"));
  drive("sig_cnv_fuse_not_ok", _get("cnv_fuse_ok").truthy() ? 0 : 1);
  return out;
}

Map Other::get_info() const { return {{"d", Value(d)}}; }

}  // namespace zeb
