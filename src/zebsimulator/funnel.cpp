#include "zebsimulator/funnel.h"

#include "zeblib/errors.h"

namespace zeb {

Funnel::Funnel(std::string name) : Hopper(std::move(name)) {
  d.set("open", 0);
  d.set("pouring_speed", 200);
  d.set("flush_speed", 1);
}

SignalList Funnel::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out;
  // The outlet latch: shut ticks open it on the open command, open ticks shut it on the close
  // command, so holding both toggles it every tick.
  if (configured("sig_open") && read(io, "sig_open").truthy() && d.at("open") == Value(0))
    set_open(1, "opening funnel");
  else if (configured("sig_close") && read(io, "sig_close").truthy() && d.at("open") == Value(1))
    set_open(0, "closing funnel");

  // Flushing water enters the funnel's own contents (or passes on when it has no outlet).
  if (configured("sig_flush") && read(io, "sig_flush").truthy()) {
    Value water = d.at("flush_speed") * Value(dt);
    add_contents(objs, Contents{{"Water", water.as_real()}}, t, dt);
  }

  Value closed = is_closed();
  if (configured("sig_is_closed")) out.emplace_back(signal_name("sig_is_closed"), closed);
  if (configured("sigs_is_closed")) {
    const Value& sigs = d.at("sigs_is_closed");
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
