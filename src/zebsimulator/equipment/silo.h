// A storage silo or tank of one material ("Aggregate", "Admixture", "Cement", "Water", from
// the start of its key) that pours through one or two outlet gates into its `sink`, as a rule a
// weighing bin or a flowmeter. Reads "sig_open" (gate A), optionally "sig_open_b" and
// "sig_fast" (gate B); drives the gate switches "sig_is_open", "sig_is_closed",
// "sig_is_open_b", "sig_is_closed_b" and the level reading "sig_level". Supply is unlimited
// unless an amount is set (override "amount"). It tells an optional moisture probe whether
// material touches it. A silo receives no material. Simulation thread only.
#pragma once

#include <string>

#include "zebsimulator/core/node.h"

namespace zeb {

class Silo : public Node {
 public:
  // Takes the material from the key's prefix; StructureError "<key>: unable to determine silo
  // material" when the key starts with none of them.
  explicit Silo(std::string name);
  std::string_view type_name() const override { return "Silo"; }
  // Amount command, level, gate travel, switches, pour into the sink, moisture probe.
  SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) override;
  // {"d": d, "material": material}
  Map get_info() const override;
  bool info_value(std::string_view key, Value& out) const override;

  std::string material;  // the one material this silo pours, fixed by its key

 private:
  // Moves the gate position d[key] by the command: open at "open_speed", else close at
  // "close_speed" (both override-first), within 0..1.
  void move_gate(const Key& key, bool commanded, double dt);
};

// Steps the silo shares with the flow silo and the SBM bin -----------------------------------

// The material a silo or bin pours, by the first of "Aggregate", "Admixture", "Cement", "Water"
// that `key` begins with; StructureError naming the key when none does.
std::string silo_material(const std::string& key);
// Amount per second a fully open outlet pours by material: Aggregate 100, Admixture 0.5,
// Cement 30, Water 10.
Value material_pouring_speed(const std::string& material);
// The one-shot amount command: a non-null override "amount" above 0 becomes d["amount"], 0 or
// less makes the supply unlimited (null); the override is then cleared.
void take_amount_command(Node& node);
// The raw level reading: trunc(level x 8191) clamped to -8192..8191.
Value level_raw(const Value& level);
// A gate switch: the forced value under `override_key` when not null, else 1 when the
// position `_get(position_key)` is exactly `at`, else 0.
Value switch_state(const Node& node, const Key& override_key, const Key& position_key, int at);
// Tells the moisture probe that `node`'s "moisture_probe" names whether material touches it
// (true, or the amount poured this tick when the probe sits under the outlet). StructureError
// when the key names no moisture probe.
void tell_moisture_probe(const Node& node, NodeMap& objs, double poured);

}  // namespace zeb
