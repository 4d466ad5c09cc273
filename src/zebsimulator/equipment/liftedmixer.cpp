/*
 * Runs the skip's steps and then the mixer's on a single node, whose one state map both work on.
 * Loading and weighing go to the lift functions alone.
 */
#include "zebsimulator/equipment/liftedmixer.h"

#include "zebsimulator/equipment/lift.h"
#include "zebsimulator/equipment/mixer.h"

namespace zeb {

LiftedMixer::LiftedMixer(std::string name) : Node(std::move(name)) {
  lift::init(*this);
  // Has to follow the lift's defaults: both set `pouring_speed`, and the mixer's 200 replaces the
  // lift's 1000.
  mixer::init(*this);
}

SignalList LiftedMixer::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = lift::tick(*this, objs, t, dt, io);
  // Works on the load left after tipping, so near the top both discharges draw on it in turn.
  SignalList mixer_out = mixer::tick(*this, objs, t, dt, io);
  // Later entries win, so the mixer's value stands where both drive one signal.
  out.insert(out.end(), std::make_move_iterator(mixer_out.begin()),
             std::make_move_iterator(mixer_out.end()));
  return out;
}

void LiftedMixer::tick_pour(NodeMap& objs, double t, double dt, SignalMemory&) {
  lift::tick_pour(*this, objs, t, dt);
}

Contents LiftedMixer::add_contents(NodeMap&, const Contents& offer, double, double) {
  return lift::add_contents(*this, offer);
}

double LiftedMixer::get_amount() { return lift::get_amount(*this); }

Map LiftedMixer::get_info() const { return {{"d", Value(d)}, {"amount", lift::get_amount(*this)}}; }

bool LiftedMixer::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = lift::get_amount(*this);
  return true;
}

}  // namespace zeb
