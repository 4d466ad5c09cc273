/*
 * Each tick copies the `sig_out` command into the state key `_on`, which `get_info` then reports.
 */
#include "zebsimulator/equipment/horn.h"

namespace zeb {

Horn::Horn(std::string name) : Node(std::move(name)) { d.set("_on", 0); }

SignalList Horn::tick(NodeMap&, double, double, SignalMemory& io) {
  set_state("_on"_key, read(io, "sig_out"_key));
  return {};
}

Map Horn::get_info() const { return {{"_on", state_at("_on"_key)}}; }

}  // namespace zeb
