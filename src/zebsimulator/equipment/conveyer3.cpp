/*
 * Offers pile up in one map of materials, whose total get_amount, get_info and info_value all
 * report. The saved state is that map itself, and restoring it replaces the current load instead
 * of adding to it.
 */
#include "zebsimulator/equipment/conveyer3.h"

namespace zeb {

Conveyer3::Conveyer3(std::string name) : Node(std::move(name)) {
  d.set("running", 0);
  _overrides.set("running", Value());
}

SignalList Conveyer3::tick(NodeMap&, double, double, SignalMemory&) { return {}; }

Contents Conveyer3::add_contents(NodeMap&, const Contents& offer, double, double) {
  contents_ = dict_add_dict(contents_, offer);
  return offer;
}

double Conveyer3::get_amount() { return contents_.total(); }

Map Conveyer3::get_info() const { return {{"d", Value(d)}, {"amount", contents_.total()}}; }

bool Conveyer3::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = contents_.total();
  return true;
}

Value Conveyer3::held_state() const { return contents_.to_value(); }

void Conveyer3::restore_held_state(const Value& held) {
  // Null passes this check too. It runs before the assignment, so a rejected value leaves the load
  // unchanged.
  if (!held.is_null() && !held.is_map())
    throw ValueError(name + ": the load must be a map of materials, got " + held.repr());
  contents_ = Contents::from_value(held);
}

}  // namespace zeb
