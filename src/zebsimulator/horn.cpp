/*
 * Mirrors the signal under "sig_out" into `_on` each tick and drives no signal itself.
 */
#include "zebsimulator/horn.h"

namespace zeb {

Horn::Horn(std::string name) : Node(std::move(name)) { d.set("_on", 0); }

SignalList Horn::tick(NodeMap&, double, double, SignalMemory& io) {
  d.set("_on", read(io, "sig_out"));
  return {};
}

Map Horn::get_info() const { return {{"_on", d.at("_on")}}; }

}  // namespace zeb
