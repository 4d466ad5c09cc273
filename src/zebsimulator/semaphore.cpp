/*
 * Mirrors a light's signals into its node data each tick, deriving red from green when no red
 * signal is configured; it drives no signals itself.
 */
#include "zebsimulator/semaphore.h"

namespace zeb {

Semaphore::Semaphore(std::string name) : Node(std::move(name)) {
  // Both keys exist from the start, so get_info can use at() before the first tick.
  d.set("_green", 0);
  d.set("_red", 0);
}

SignalList Semaphore::tick(NodeMap&, double, double, SignalMemory& io) {
  Value green = read(io, "sig_green");
  // Without sig_red, green 0 gives red 1 and any other value gives red 0. This must precede the
  // move of green below.
  d.set("_red", configured("sig_red") ? read(io, "sig_red") : Value(green == Value(0) ? 1 : 0));
  d.set("_green", std::move(green));
  return {};
}

Map Semaphore::get_info() const { return {{"_green", d.at("_green")}, {"_red", d.at("_red")}}; }

}  // namespace zeb
