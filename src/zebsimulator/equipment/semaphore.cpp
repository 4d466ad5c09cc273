/*
 * Copies the light commands from signal memory into the state that get_info shows.
 */
#include "zebsimulator/equipment/semaphore.h"

namespace zeb {

Semaphore::Semaphore(std::string name) : Node(std::move(name)) {
  d.set("_green", 0);
  d.set("_red", 0);
}

SignalList Semaphore::tick(NodeMap&, double, double, SignalMemory& io) {
  Value green = read(io, "sig_green"_key);
  // Without a red signal, green 0 gives red 1 and any other green gives red 0. This must come
  // before green is moved from below.
  set_state("_red"_key,
            configured("sig_red"_key) ? read(io, "sig_red"_key) : Value(green == Value(0) ? 1 : 0));
  set_state("_green"_key, std::move(green));
  return {};
}

Map Semaphore::get_info() const {
  return {{"_green", state_at("_green"_key)}, {"_red", state_at("_red"_key)}};
}

}  // namespace zeb
