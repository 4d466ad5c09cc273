/*
 * Stores material behind a gate when "sig_open" is configured, and otherwise hands each offer
 * straight on and keeps nothing. `pour` lets stored material out at a rate that follows the gate
 * position.
 */
#include "zebsimulator/hopper.h"

#include <spdlog/spdlog.h>

#include "zebsimulator/material_path.h"

namespace zeb {

Hopper::Hopper(std::string name) : Node(std::move(name)) { _overrides.set("open", Value()); }

Contents Hopper::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  if (configured("sig_open")) {
    contents = dict_add_dict(contents, offer);
    return offer;
  }
  PassOnGuard guard(passing_, *this);
  return hand_over(objs, *this, offer, t, dt);
}

Map Hopper::get_info() const {
  return {{"d", Value(d)}, {"amount", contents.total()}, {"contents", contents.to_value()}};
}

void Hopper::set_open(int open, const char* message) {
  d.set("open", open);
  spdlog::info("{}: {}", name, message);
}

void Hopper::pour(NodeMap& objs, double t, double dt) {
  Value rate = d.at("pouring_speed") * _get("open") * Value(dt);
  Contents offer = contents_to_go(contents, rate.as_real());
  // Only what was taken is subtracted, so a refused part stays in the hopper for a later tick.
  contents = dict_sub_dict(contents, hand_over(objs, *this, offer, t, dt));
}

}  // namespace zeb
