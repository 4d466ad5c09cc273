/*
 * Each tick moves the gate, looks up the flow for the speed command on the curve, and offers
 * opening times flow times dt to the sink. The gate moves first, so the pour uses this tick's
 * opening. A limited stock then shrinks by what the sink took, while a null amount never runs out.
 * Overrides act where a value is read through _get, as the opening and flow are for the pour; the
 * gate's travel works on the stored position.
 */
#include "zebsimulator/equipment/flowsilo.h"

#include <spdlog/spdlog.h>

#include "zeblib/value/curve.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/silo.h"

namespace zeb {

// The parameter has been moved into Node by the time material is set, so silo_material reads the
// inherited name, not the parameter.
FlowSilo::FlowSilo(std::string name_) : Node(std::move(name_)), material(silo_material(name)) {
  Value end_flow = material_pouring_speed(material);
  spdlog::debug("{}: overriding pouring speed to {}", name, end_flow.str());
  set_state("curve"_key, List{List{0, 0}, List{1, end_flow}});
  set_state("open"_key, 0);
  set_state("flow"_key, 0);
  // Gate travel per second as a share of the full stroke: at 0.5 opening takes 2 seconds, at 1
  // closing takes 1.
  set_state("open_speed"_key, 0.5);
  set_state("close_speed"_key, 1);
  set_state("level"_key, 0.75);
  set_state("amount"_key, Value());  // null: unlimited supply
  _overrides = Map{{"open", Value()},          {"flow", Value()},  {"sig_is_open", Value()},
                   {"sig_is_closed", Value()}, {"curve", Value()}, {"level", Value()},
                   {"amount", Value()}};
}

void FlowSilo::from_dict(const Map& description) {
  auto given = [&](std::string_view key) {
    const Value* v = description.find(key);
    return v && v->truthy();
  };
  // Tests for null and not for truth, so a raw limit of 0 counts as present.
  auto present = [&](std::string_view key) {
    const Value* v = description.find(key);
    return v && !v->is_null();
  };
  if (given("sig_level") && !(present("level_min_raw") && present("level_max_raw")))
    throw StructureError(name + ": 'sig_level' needs 'level_min_raw' and 'level_max_raw'");
  if (given("tolerance") && given("tolerance_percent"))
    throw StructureError(name + ": 'tolerance' and 'tolerance_percent' may not both be given");
  // Merged only after the checks, so a rejected description does not reach d.
  Node::from_dict(description);
}

void FlowSilo::move_gate(double dt, const SignalMemory& io) {
  // A reference into the state, so the changes below are stored directly.
  Value& pos = state_at("open"_key);
  Value opening = state_at("open_speed"_key) * Value(dt);
  Value closing = state_at("close_speed"_key) * Value(dt);
  bool has_open = configured("sig_open"_key);
  bool has_close = configured("sig_close"_key);
  // With an open command alone, the gate closes whenever that command is off.
  if (has_open && !has_close) {
    pos = read_bool(io, "sig_open"_key) ? pos + opening : pos - closing;
  } else if (has_open && has_close) {
    // Both commands: the gate stops where it is while neither is given.
    if (read_bool(io, "sig_open"_key))
      pos = pos + opening;
    else if (read_bool(io, "sig_close"_key))
      pos = pos - closing;
  } else if (has_close) {
    // The mirror case: with a close command alone, the gate opens whenever that command is off.
    pos = read_bool(io, "sig_close"_key) ? pos - closing : pos + opening;
  } else {
    pos = 1;  // no gate commands: always open
  }
  // Keeps the last step from overshooting: 0.9 plus 0.2 ends at 1, not 1.1.
  pos = limit(pos, 0, 1);
}

double FlowSilo::flow_from_command(const SignalMemory& io) const {
  curve::Curve c;
  try {
    c = curve::from_value(_get("curve"_key));
  } catch (const ValueError& e) {
    // Rethrown to add the node's name and the key, which the curve parser's message is not given.
    throw ValueError(name + ": key 'curve': " + e.what());
  }
  // Without a speed command the silo runs at the curve's value for 1, and the enable signal is not
  // consulted.
  if (!configured("sig_flow_out"_key)) return curve::compute(c, 1);
  // The speed command is a signed 16-bit analog output with 4096 as 1.0.
  double s = (read(io, "sig_flow_out"_key) / Value(4096)).as_real();
  double flow = curve::compute(c, s);
  // The enable signal is a factor, so 0 stops the flow.
  if (configured("sig_flow_out_enable"_key)) flow *= read(io, "sig_flow_out_enable"_key).as_real();
  return flow;
}

SignalList FlowSilo::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = signal_list();
  take_amount_command(*this);
  if (configured("sig_level"_key))
    out.emplace_back(signal_name("sig_level"_key), level_raw(_get("level"_key)));

  move_gate(dt, io);
  // Only a floor: a reversed drive may draw back a little, but no more than 1 per second.
  set_state("flow"_key, limit(Value(flow_from_command(io)), Value(-1), Value()));

  if (configured("sig_is_open"_key))
    out.emplace_back(signal_name("sig_is_open"_key),
                     switch_state(*this, "sig_is_open"_key, "open"_key, 1));
  if (configured("sig_is_closed"_key))
    out.emplace_back(signal_name("sig_is_closed"_key),
                     switch_state(*this, "sig_is_closed"_key, "open"_key, 0));

  double to_add = (_get("open"_key) * _get("flow"_key) * Value(dt)).as_real();
  Value amount = state_at("amount"_key);
  // Caps the pour at the remaining stock: opening 0.5, flow 40 and dt 0.1 ask for 2, but with 1.5
  // left only 1.5 is offered.
  if (!amount.is_null() && amount.as_real() < to_add) to_add = amount.as_real();

  Contents taken = sink_node(*this, objs).add_contents(objs, Contents{{material, to_add}}, t, dt);
  // Charged with what the sink took, so refused material stays in stock.
  if (!amount.is_null()) set_state("amount"_key, amount - Value(taken.total()));

  if (configured("moisture_probe"_key)) tell_moisture_probe(*this, objs, to_add);
  return out;
}

Map FlowSilo::get_info() const { return d; }

}  // namespace zeb
