/*
 * Sums what the source nodes hold, subtracts the tare and converts the rest to a raw count. A tick
 * stores the gross weight in _amount, which the info methods return without weighing again. The
 * tare is taken before the conversion, so a held tare command already acts on the same tick's
 * reading.
 */
#include "zebsimulator/equipment/scale.h"

#include "zeblib/process/random.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/material_path.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/equipment/analog.h"

namespace zeb {

Scale::Scale(std::string name) : Node(std::move(name)) {
  set_state("tare"_key, 0);
  set_state("out_raw"_key, 0);
  set_state("noise_sigma"_key, 0);
  set_state("_amount_offset"_key, 0);
  for (const char* key : {"tare", "amount", "out_raw", "noise_sigma", "_amount_offset"})
    _overrides.set(key, Value());
}

void Scale::from_dict(const Map& description) {
  Node::from_dict(description);
  coefficient_from_range(*this, true);
}

Value Scale::get_amount(NodeMap& objs) const {
  // Dereferenced without a null check because the constructor registers "amount" among the
  // overrides.
  const Value& forced = *override_of("amount"_key);
  // A forced weight is returned as it is, without _amount_offset.
  if (!forced.is_null()) return forced;
  const Value* sources = state("_sources"_key);
  // The offset is skipped here too, so a scale with no sources weighs exactly 0.
  if (!sources || !sources->truthy()) return 0;
  if (!sources->is_list())
    throw StructureError(name + ": '_sources' must be a list of node keys, got " + sources->repr());
  double sum = 0;
  for (const Value& key : sources->as_list())
    sum += linked_node(objs, *this, "_sources", key).get_amount();
  return Value(sum) + _get("_amount_offset"_key);
}

Map Scale::get_info() const { return {{"d", Value(d)}, {"amount", _amount}}; }

bool Scale::info_value(std::string_view key, Value& out) const {
  if (key != "amount") return false;
  out = _amount;
  return true;
}

SignalList Scale::tick(NodeMap& objs, double, double, SignalMemory& io) {
  Value amount = get_amount(objs);
  _amount = amount;

  // The tare follows the weight for as long as the command is held.
  if (configured("sig_tare"_key) && read_bool(io, "sig_tare"_key)) set_state("tare"_key, amount);

  // Noise is a fraction of the full raw range (0.001 scatters the reading by about 8 counts).
  double noise = 0;
  if (_get("noise_sigma"_key).truthy())
    noise = random_normal(0.0, number("noise_sigma"_key)) * kRawFullScale;

  // Noise is added in raw counts after the conversion, so its spread does not depend on the
  // coefficient.
  Value raw = raw_count(*this, amount - _get("tare"_key)) + Value(noise);
  // The computed count is clamped and stored first; an override of "out_raw" then replaces it in
  // the output without passing through the clamp.
  set_state("out_raw"_key, clamp_truncate(raw));
  return {{signal_name("sig"_key), _get("out_raw"_key)}};
}

}  // namespace zeb
