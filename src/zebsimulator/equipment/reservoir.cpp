/*
 * Moves the outlet to match the held command, reports the closed switch, then leaves the discharge
 * to the inherited pour.
 */
#include "zebsimulator/equipment/reservoir.h"

namespace zeb {

Reservoir::Reservoir(std::string name) : Hopper(std::move(name)) {
  d.set("capacity", 200);  // shown only: the reservoir holds more without complaint
  d.set("pouring_speed", 200);
  d.set("open", 0);
}

SignalList Reservoir::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = signal_list();
  if (configured("sig_open"_key)) {
    bool held = read(io, "sig_open"_key).truthy();
    // Comparing with the stored state makes set_open run on a change and not in every tick the
    // command is held.
    if (held && state_at("open"_key) == Value(0))
      set_open(1, "opening");
    else if (!held && state_at("open"_key) == Value(1))
      set_open(0, "closing");
  }
  if (configured("sig_is_closed"_key))
    out.emplace_back(signal_name("sig_is_closed"_key), is_closed());
  pour(objs, t, dt);
  return out;
}

}  // namespace zeb
