/*
 * Simulates a supply silo with two gates. A tick takes over a pending amount command, moves the
 * gates toward their commands, reports switches from the new positions, and then offers the sink
 * what the gates let through. Limited stock falls by what the sink accepted, while null stock
 * never runs out. The material comes from the start of the node's name and also sets the default
 * pouring speed. The free functions work on any node carrying the same keys.
 */
#include "zebsimulator/equipment/silo.h"

#include <spdlog/spdlog.h>

#include <cmath>

#include "zeblib/link/packet.h"
#include "zeblib/link/signals.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/sink.h"
#include "zebsimulator/equipment/moistureprobe.h"

namespace zeb {

std::string silo_material(const std::string& key) {
  // The name must begin with one of these words, so "CementSilo2" gives "Cement"; an unmatched
  // name throws.
  for (const char* material : {"Aggregate", "Admixture", "Cement", "Water"})
    if (key.starts_with(material)) return material;
  throw StructureError(key + ": unable to determine silo material");
}

Value material_pouring_speed(const std::string& material) {
  if (material == "Aggregate") return 100;
  if (material == "Admixture") return 0.5;
  if (material == "Cement") return 30;
  // The remaining case among silo_material's results is "Water".
  return 10;
}

void take_amount_command(Node& node) {
  Value* command = node.override_of("amount"_key);
  if (!command || command->is_null()) return;
  // A positive command becomes the new stock, and zero or less means unlimited. The override is
  // then cleared, so the command acts once and the stock can fall afterwards instead of being
  // reset every tick.
  node.set_state("amount"_key, *command > Value(0) ? *command : Value());
  *command = Value();
}

// With a full scale of 8191, a level of 0.75 gives 6143.25 and is sent as 6143.
Value level_raw(const Value& level) {
  // Full scale is the top raw value; truncate toward zero, then keep within the 14-bit range.
  return saturate_to_int((level * Value(kAnalogFullScale)).as_real(), kAnalogRawMin,
                         kAnalogFullScale);
}

Value switch_state(const Node& node, const Key& override_key, const Key& position_key, int at) {
  const Value* forced = node.override_of(override_key);
  if (forced && !forced->is_null()) return *forced;
  // Exact comparison works because move_gate clamps the position to 0 and 1. A gate at 0.5 matches
  // neither end, so both its switches read 0.
  return node._get(position_key) == Value(at) ? 1 : 0;
}

void tell_moisture_probe(const Node& node, NodeMap& objs, double poured) {
  const std::string& key = node.state_at("moisture_probe"_key).as_str();
  // The cast gives null for a node of another type, which is reported as a structure error.
  auto* probe = dynamic_cast<MoistureProbe*>(node.linked(objs, key));
  if (!probe)
    throw StructureError(node.name + ": moisture_probe '" + key + "' is not a moisture probe");
  // A probe inside the silo always sits in material; one under the outlet only while material
  // falls, which it tells from a non-zero amount.
  probe->set_material_is_touching(node.configured("moisture_probe_is_under"_key) ? Value(poured)
                                                                                 : Value(true));
}

// The material is derived from the base class member name, since name_ has already been moved from
// by then.
Silo::Silo(std::string name_) : Node(std::move(name_)), material(silo_material(name)) {
  // The small additional-water valve pours slower than a water tank's outlet.
  Value speed = name == "WaterAdditionalWater" ? Value(2) : material_pouring_speed(material);
  spdlog::debug("{}: overriding pouring speed to {}", name, speed.str());
  set_state("speed"_key, speed);
  set_state("open"_key, 0);
  set_state("open_b"_key, 0);
  set_state("open_speed"_key, 0.5);  // 2 s from closed to fully open
  set_state("close_speed"_key, 1);   // 1 s from open to closed
  // The tick reports this level but does not derive it from the amount, so pouring leaves it
  // unchanged.
  set_state("level"_key, 0.75);
  set_state("amount"_key, Value());  // null: unlimited supply
  _overrides = Map{{"open", Value()},
                   {"open_b", Value()},
                   {"sig_is_open_state", Value()},
                   {"sig_is_closed_state", Value()},
                   {"sig_is_open_b_state", Value()},
                   {"sig_is_closed_b_state", Value()},
                   {"speed", Value()},
                   {"open_speed", Value()},
                   {"close_speed", Value()},
                   {"level", Value()},
                   {"amount", Value()}};
}

void Silo::move_gate(const Key& key, bool commanded, double dt) {
  Value& pos = state_at(key);
  // At the default open_speed of 0.5 and a dt of 0.1, the gate moves 0.05 per tick and needs about
  // 20 ticks to open. The stored position moves even while an override hides it.
  pos = commanded ? pos + _get("open_speed"_key) * Value(dt)
                  : pos - _get("close_speed"_key) * Value(dt);
  pos = limit(pos, 0, 1);
}

SignalList Silo::tick(NodeMap& objs, double t, double dt, SignalMemory& io) {
  SignalList out = signal_list();
  // Runs before the pour so that a newly commanded amount already limits this tick.
  take_amount_command(*this);
  if (configured("sig_level"_key))
    out.emplace_back(signal_name("sig_level"_key), level_raw(_get("level"_key)));

  // Read without a configured test, unlike the optional signals below.
  bool open_a = read_bool(io, "sig_open"_key);
  move_gate("open"_key, open_a, dt);
  // Fast dosing opens gate B together with gate A.
  bool open_b = (configured("sig_open_b"_key) && read_bool(io, "sig_open_b"_key)) ||
                (configured("sig_fast"_key) && read_bool(io, "sig_fast"_key) && open_a);
  move_gate("open_b"_key, open_b, dt);

  if (configured("sig_is_open"_key))
    out.emplace_back(signal_name("sig_is_open"_key),
                     switch_state(*this, "sig_is_open_state"_key, "open"_key, 1));
  if (configured("sig_is_closed"_key))
    out.emplace_back(signal_name("sig_is_closed"_key),
                     switch_state(*this, "sig_is_closed_state"_key, "open"_key, 0));
  if (configured("sig_is_open_b"_key))
    out.emplace_back(signal_name("sig_is_open_b"_key),
                     switch_state(*this, "sig_is_open_b_state"_key, "open_b"_key, 1));
  if (configured("sig_is_closed_b"_key))
    out.emplace_back(signal_name("sig_is_closed_b"_key),
                     switch_state(*this, "sig_is_closed_b_state"_key, "open_b"_key, 0));

  // Each gate lets through `speed` per second when fully open.
  double to_add =
      ((_get("open"_key) + _get("open_b"_key)) * _get("speed"_key) * Value(dt)).as_real();
  // Both gates fully open at speed 100 with a dt of 0.1 give 20; with a stock of 15 the offer is
  // cut to 15, so the stock cannot be overdrawn. The state is read directly because
  // take_amount_command has already emptied the override.
  Value amount = state_at("amount"_key);
  if (!amount.is_null() && to_add > amount.as_real()) to_add = amount.as_real();

  Contents taken = sink_node(*this, objs).add_contents(objs, Contents{{material, to_add}}, t, dt);
  // A sink that takes 5 of 15 leaves 10 in stock. Unlimited stock stays null and is not counted
  // down.
  if (!amount.is_null()) set_state("amount"_key, amount - Value(taken.total()));

  // The probe is told the amount offered, whether or not the sink took it.
  if (configured("moisture_probe"_key)) tell_moisture_probe(*this, objs, to_add);
  return out;
}

Map Silo::get_info() const { return {{"d", Value(d)}, {"material", Value(material)}}; }

bool Silo::info_value(std::string_view key, Value& out) const {
  if (key != "material") return false;
  out = Value(material);
  return true;
}

}  // namespace zeb
