#include "zebsimulator/equipment/funnel.h"

#include "zeblib/value/errors.h"

namespace zeb {

Funnel::Funnel(std::string name) : Hopper(std::move(name)) {
  set_state("open"_key, 0);
  set_state("pouring_speed"_key, 200);
  set_state("flush_speed"_key, 1);
}

SignalList Funnel::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = signal_list();
  // The outlet latch: shut ticks open it on the open command, open ticks shut it on the close
  // command, so holding both toggles it every tick.
  if (configured("sig_open"_key) && read_bool(io, "sig_open"_key) &&
      state_at("open"_key) == Value(0))
    set_open(1, "opening funnel");
  else if (configured("sig_close"_key) && read_bool(io, "sig_close"_key) &&
           state_at("open"_key) == Value(1))
    set_open(0, "closing funnel");

  // Flushing water enters the funnel's own contents (or passes on when it has no outlet).
  if (configured("sig_flush"_key) && read_bool(io, "sig_flush"_key)) {
    Value water = state_at("flush_speed"_key) * Value(dt);
    add_contents(objs, Contents{{"Water", water.as_real()}}, t, dt);
  }

  Value closed = is_closed();
  if (configured("sig_is_closed"_key)) out.emplace_back(signal_name("sig_is_closed"_key), closed);
  if (configured("sigs_is_closed"_key)) {
    const Value& sigs = state_at("sigs_is_closed"_key);
    if (!sigs.is_list())
      throw StructureError(name + ": key 'sigs_is_closed' must be a list of signal names, got " +
                           sigs.repr());
    for (const Value& sig : flatten(sigs.as_list())) {
      if (!sig.is_str())
        throw StructureError(name + ": key 'sigs_is_closed' must hold signal names, got " +
                             sig.repr());
      out.emplace_back(sig.as_str(), closed);
    }
  }

  pour(objs, t, dt);
  return out;
}

}  // namespace zeb
