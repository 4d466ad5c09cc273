/*
 * Carries material along a belt as a queue of loads, each stamped with the belt time at which it
 * falls off. Sources append loads through add_contents; tick settles running state, speed and
 * flaps, reports the inputs, then advances the belt clock and hands due loads to the sink. Both
 * paths share the clock `_t_falloff`, the queue, the running total `_amount` and `carrying_`, the
 * number of queued loads that hold material, so a change to one has to keep the others in step.
 */
#include "zebsimulator/equipment/conveyer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/analog.h"
#include "zebsimulator/equipment/node_values.h"

namespace zeb {

Conveyer::Conveyer(std::string name) : Node(std::move(name)) {
  set_state("speed_min"_key, 0.1);
  set_state("output_flap_open_speed"_key, 0.5);
  set_state("output_flap_close_speed"_key, 1);
  set_state("is_running"_key, 0);
  set_state("rotation_ok"_key, 0);
  set_state("speed"_key, 0);
  set_state("output_flap"_key, 0);
  set_state("output_flap2"_key, 0);
  set_state("is_empty"_key, 1);
  set_state("_t_falloff"_key, 0);
  set_state("_amount"_key, 0);
  for (const char* key :
       {"is_running", "is_empty", "speed", "rotation_ok", "output_flap", "output_flap2",
        "output_flap_open_speed", "output_flap_close_speed", "_fuse_malfunction",
        "_fuse_or_thermal_protection_malfunction", "_frequency_changer_malfunction",
        "_safety_rope_ok", "_off_track", "_capacity", "_amount"})
    _overrides.set(key, Value());
}

// Both checks come before the merge, so a refused description leaves the node's values as they
// were. Writing the length test as !(x > 0) also refuses a NaN, which x <= 0 would let through.
void Conveyer::from_dict(const Map& description) {
  const Value* horn = description.find("horn");
  const Value* horn_duration = description.find("horn_duration");
  if (horn && horn->truthy() && (!horn_duration || horn_duration->is_null()))
    throw StructureError(name + ": 'horn' is set but 'horn_duration' is not given");
  const Value* length = description.find("length_sec");
  if (!length || !length->is_number() || !(length->as_real() > 0))
    throw StructureError(name + ": 'length_sec' must be given and above 0, got " +
                         (length ? length->repr() : std::string("nothing")));
  Node::from_dict(description);
}

Contents Conveyer::add_contents(NodeMap&, const Contents& offer, double, double dt) {
  // Material loaded now falls off once the belt has travelled `length_sec` more.
  const double falloff = state_at("_t_falloff"_key).as_real() + number("length_sec"_key);
  // Exact equality is meant: while the clock stands still, the same sum gives the same number.
  // Offers made at one belt time are merged into one load.
  const bool same_as_newest = !_fifo.empty() && _fifo.back().falloff == falloff;
  Contents accepted = offer;
  // A null `_capacity` means no limit. With 100 per second, dt 0.1 and a belt at full speed, 10 is
  // allowed; an offer of 25 is scaled by 0.4, keeping its mix. The division is reached just when
  // the total exceeds a value of at least 0, so it cannot divide by zero.
  if (!_get("_capacity"_key).is_null()) {
    // The belt takes at most `_capacity` per second of belt travel since the newest load,
    // counting no more than this cycle; a standing belt takes nothing more.
    double window = _fifo.empty() ? dt : std::min(falloff - _fifo.back().falloff, dt);
    double allowed = std::max(number("_capacity"_key) * window, 0.0);
    double total = offer.total();
    if (total > allowed) accepted = dict_mult(offer, allowed / total);
  }
  if (same_as_newest) {
    Load& newest = _fifo.back();
    newest.contents = dict_add_dict(newest.contents, accepted);
    // A load is counted once, when it first gets material. Without the flag, a second source
    // pouring into it would raise `carrying_` again and the belt would not count as empty
    // afterwards.
    if (!newest.carries && newest.contents.total() > 0) {
      newest.carries = true;
      ++carrying_;
    }
  } else {
    const bool carries = accepted.total() > 0;
    // Empty offers are queued as well, but with `carries` false they do not add to the count.
    _fifo.push_back({falloff, accepted, carries});
    carrying_ += carries;
  }
  set_state("_amount"_key, state_at("_amount"_key).as_real() + accepted.total());
  return accepted;
}

double Conveyer::amount() const {
  Value v = _get("_amount"_key);
  if (!v.is_number()) throw ValueError(name + ": key '_amount' must be a number, got " + v.repr());
  return v.as_real();
}

double Conveyer::get_amount() { return amount(); }

Map Conveyer::get_info() const { return {{"d", Value(d)}, {"amount", amount()}}; }

bool Conveyer::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = amount();
  return true;
}

// Speed is chosen before the inputs are driven, so the feedback belongs to this cycle. The empty
// state is taken before transport and therefore describes the belt as it was before this cycle's
// discharge.
SignalList Conveyer::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  start_stop(io);
  select_speed(io);
  move_flap(io, "sig_output_flap"_key, "output_flap"_key, dt);
  move_flap(io, "sig_output_flap2"_key, "output_flap2"_key, dt);
  SignalList out = signal_list();
  drive_inputs(out);
  set_state("is_empty"_key, amount() > 0 ? 0 : 1);
  if (configured("sig_is_empty"_key))
    out.emplace_back(signal_name("sig_is_empty"_key), _get("is_empty"_key));
  drive_faults(out);
  transport(objs, t, dt);
  return out;
}

// With a stop signal wired, a start pulse latches until the stop comes; without one, the belt runs
// for as long as the start signal is held. Comparing with the stored state keeps the log to one
// line per change.
void Conveyer::start_stop(const SignalMemory& io) {
  const bool start = read_bool(io, "sig_start"_key);
  const bool has_stop = configured("sig_stop"_key);
  const Value running = state_at("is_running"_key);
  if (start && running == Value(0)) {
    spdlog::info("{}: got start signal", name);
    set_state("is_running"_key, 1);
  } else if (has_stop && read_bool(io, "sig_stop"_key) && running == Value(1)) {
    spdlog::info("{}: got stop signal", name);
    set_state("is_running"_key, 0);
  } else if (!has_stop && !start && running == Value(1)) {
    spdlog::info("{}: start signal ended", name);
    set_state("is_running"_key, 0);
  }
  set_state("rotation_ok"_key, state_at("is_running"_key));
}

void Conveyer::select_speed(const SignalMemory& io) {
  Value speed;
  const bool slow = configured("sig_slow"_key), fast = configured("sig_fast"_key);
  if (configured("sig_speed"_key)) {
    // The analog setpoint reads 4096 at full speed and 0 at `speed_min`; it is not clamped.
    Value speed_min = _get("speed_min"_key);
    // With `speed_min` 0.1, a reading of 2048 gives 0.5 * 0.9 + 0.1 = 0.55.
    speed = read(io, "sig_speed"_key) / Value(4096) * (Value(1) - speed_min) + speed_min;
  } else if (slow && fast) {
    // With both signals wired, neither given means half speed. With one wired, its absence means
    // the other speed, so the same slow signal gives 0.25 here but 0.5 when wired alone.
    speed = read_bool(io, "sig_fast"_key) ? Value(1) : read_bool(io, "sig_slow"_key) ? 0.25 : 0.5;
  } else if (slow) {
    speed = read_bool(io, "sig_slow"_key) ? Value(0.5) : Value(1);
  } else if (fast) {
    speed = read_bool(io, "sig_fast"_key) ? Value(1) : Value(0.5);
  } else {
    speed = 1;
  }
  set_state("speed"_key, std::move(speed));
}

// Both flaps use the same two speeds: by default 2 s to open fully and 1 s to close. An unwired
// flap keeps its position.
void Conveyer::move_flap(const SignalMemory& io, const Key& sig_key, const Key& state_key,
                         double dt) {
  if (!configured(sig_key)) return;
  const double position = state_at(state_key).as_real();
  if (read_bool(io, sig_key))
    set_state(state_key, std::min(position + number("output_flap_open_speed"_key) * dt, 1.0));
  else
    set_state(state_key, std::max(position - number("output_flap_close_speed"_key) * dt, 0.0));
}

void Conveyer::drive_inputs(SignalList& out) const {
  const Value running = _get("is_running"_key);
  drive(*this, out, "sig_is_running"_key, running);
  drive(*this, out, "sig_is_not_running"_key, running.truthy() ? 0 : 1);
  const bool rotation_ok = _get("rotation_ok"_key).truthy();
  drive(*this, out, "sig_rotation_ok"_key, rotation_ok ? 1 : 0);
  drive(*this, out, "sig_rotation_not_ok"_key, rotation_ok ? 0 : 1);
  // Speed feedback: 8191 is full speed on the analog input.
  if (configured("sig_speed_in"_key))
    drive(*this, out, "sig_speed_in"_key, wire_count(running * _get("speed"_key) * Value(8191)));
  // A flap counts as open from 0.9, which a closed one reaches after 1.8 s at the default speed.
  if (configured("sig_output_flap_is_open"_key))
    drive(*this, out, "sig_output_flap_is_open"_key, _get("output_flap"_key) >= Value(0.9) ? 1 : 0);
  if (configured("sig_output_flap2_is_open"_key))
    drive(*this, out, "sig_output_flap2_is_open"_key,
          _get("output_flap2"_key) >= Value(0.9) ? 1 : 0);
}

// Faults are not simulated; they come from an override. `idle` is what is reported without one: 0
// for malfunctions, 1 for the safety rope.
Value Conveyer::fault_flag(const Key& key, int idle) const {
  const Value* v = override_of(key);
  return v && !v->is_null() ? *v : Value(idle);
}

void Conveyer::drive_faults(SignalList& out) const {
  const Value fuse = fault_flag("_fuse_malfunction"_key, 0);
  drive(*this, out, "sig_fuse_malfunction"_key, fuse);
  drive(*this, out, "sig_fuse_ok"_key, fuse.truthy() ? 0 : 1);
  drive(*this, out, "sig_fuse_or_thermal_protection_malfunction"_key,
        fault_flag("_fuse_or_thermal_protection_malfunction"_key, 0));
  drive(*this, out, "sig_frequency_changer_malfunction"_key,
        fault_flag("_frequency_changer_malfunction"_key, 0));
  const Value rope = fault_flag("_safety_rope_ok"_key, 1);
  drive(*this, out, "sig_safety_rope_ok"_key, rope);
  drive(*this, out, "sig_safety_rope_not_ok"_key, rope.truthy() ? 0 : 1);
  drive(*this, out, "sig_off_track"_key, fault_flag("_off_track"_key, 0).truthy() ? 1 : 0);
}

// Hands over loads from the front for as long as they are due. Because the clock advances by dt
// times speed, a belt of length 10 takes 20 s at half speed, and a stopped belt keeps its loads in
// place.
void Conveyer::transport(NodeMap& objs, double t, double dt) {
  Node& sink = sink_node(*this, objs);
  // The belt keeps its own clock: seconds of travel at full speed.
  double belt_time = state_at("_t_falloff"_key).as_real();
  if (_get("is_running"_key).truthy()) {
    belt_time += dt * number("speed"_key);
    set_state("_t_falloff"_key, belt_time);
  }
  while (!_fifo.empty() && _fifo.front().falloff <= belt_time) {
    Load& front = _fifo.front();
    const double offered = front.contents.total();
    Contents taken = sink.add_contents(objs, front.contents, t, dt);
    front.contents = dict_sub_dict(front.contents, taken);
    set_state("_amount"_key, state_at("_amount"_key).as_real() - taken.total());
    // A sink that took only part leaves the rest at the front for the next cycle; a rest that
    // is only the rounding of the subtraction is no material.
    const double rest = front.contents.total();
    // Stopping at the first load not fully taken keeps the order. The clock runs on meanwhile, so
    // loads behind it also come due and may leave in one cycle once the sink takes material again.
    if (rest != 0 && rest > kRoundingRest * offered) break;
    carrying_ -= front.carries;
    _fifo.pop_front();
  }
  // A belt that carries nothing holds nothing: the running sum of what came and went keeps a
  // rounding rest (1e-15 to 1e-11) that would report the belt loaded for ever, and the empty
  // shares that sources offer every cycle keep the queue itself from running dry.
  if (carrying_ == 0) set_state("_amount"_key, 0.0);
}

// The falloff times are readings of the belt clock, so they make sense only together with the
// `_t_falloff` they were saved with.
Value Conveyer::held_state() const {
  List loads;
  for (const Load& l : _fifo)
    loads.push_back(Value(List{Value(l.falloff), l.contents.to_value(), Value(l.carries)}));
  return Value(std::move(loads));
}

// Reads into local variables and replaces the queue at the end, so a malformed entry throws with
// the belt unchanged. Null gives an empty belt, and the count is rebuilt from the flags.
void Conveyer::restore_held_state(const Value& held) {
  std::deque<Load> fifo;
  size_t carrying = 0;
  if (!held.is_null()) {
    if (!held.is_list()) throw ValueError(name + ": the loads on the belt must be a list");
    for (const Value& l : held.as_list()) {
      if (!l.is_list() || l.as_list().size() != 3 || !l.as_list()[0].is_number() ||
          !l.as_list()[1].is_map() || !l.as_list()[2].is_bool())
        throw ValueError(name + ": a load on the belt must be [falloff, contents, carries], got " +
                         l.repr());
      const List& f = l.as_list();
      fifo.push_back({f[0].as_real(), Contents::from_value(f[1]), f[2].truthy()});
      carrying += f[2].truthy();
    }
  }
  _fifo = std::move(fifo);
  carrying_ = carrying;
}

}  // namespace zeb
