/*
 * Shared storage and pouring for vessels that feed a sink; Funnel builds its tick on set_open and
 * pour. Whether "sig_open" is configured decides if material is stored here until poured or goes
 * straight on to the sink.
 */
#include "zebsimulator/equipment/hopper.h"

#include <spdlog/spdlog.h>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/material_path.h"

namespace zeb {

Hopper::Hopper(std::string name) : Node(std::move(name)) { _overrides.set("open", Value()); }

Contents Hopper::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  if (configured("sig_open"_key)) {
    contents = dict_add_dict(contents, offer);
    return offer;
  }
  // Without an outlet command nothing is stored, and the feeder gets the sink's own answer, which
  // may be less than the offer.
  PassOnGuard guard(passing_, *this);
  return hand_over(objs, *this, offer, t, dt);
}

Map Hopper::get_info() const {
  return {{"d", Value(d)}, {"amount", contents.total()}, {"contents", contents.to_value()}};
}

bool Hopper::info_value(std::string_view key, Value& out) const {
  if (key == "amount")
    out = contents.total();
  else if (key == "contents")
    out = contents.to_value();
  else
    return false;
  return true;
}

void Hopper::set_open(int open, const char* message) {
  set_state("open"_key, open);
  spdlog::info("{}: {}", name, message);
}

void Hopper::pour(NodeMap& objs, double t, double dt) {
  Value rate = state_at("pouring_speed"_key) * _get("open"_key) * Value(dt);
  Contents offer = contents_to_go(contents, rate.as_real());
  // Only what the sink took leaves the contents: of an offered 20, a take of 15 keeps 5 here for
  // later ticks.
  contents = dict_sub_dict(contents, hand_over(objs, *this, offer, t, dt));
}

Value Hopper::held_state() const { return contents.to_value(); }

void Hopper::restore_held_state(const Value& held) {
  if (!held.is_null() && !held.is_map())
    throw ValueError(name + ": what it holds must be a map of materials, got " + held.repr());
  contents = Contents::from_value(held);
}

}  // namespace zeb
