/*
 * Turns physical values into raw analog counts. A node's calibration is completed first by
 * coefficient_from_range; raw_count then scales a value, and clamp_truncate or wire_count makes it
 * an integer. A node that gives only a range must pass the first step, or raw_count throws. The
 * random walk works on physical values, before any conversion.
 */
#include "zebsimulator/equipment/analog.h"

#include <spdlog/spdlog.h>

#include <string>

#include "zeblib/link/packet.h"
#include "zeblib/process/random.h"
#include "zeblib/value/errors.h"

namespace zeb {

// A coefficient already given wins and leaves range and offset alone. With range 100 the
// coefficient is 100 / 8191, about 0.0122, so the value 50 becomes raw 4095.5.
void coefficient_from_range(Node& node, bool reset_offset) {
  const Value* coefficient = node.d.find("coefficient");
  if (coefficient && !coefficient->is_null()) return;
  Value range = node.d.get("range", Value());
  if (!range.truthy()) return;
  node.d.set("coefficient", range / Value(kRawFullScale));
  if (reset_offset) {
    node.d.set("offset", 0);
    spdlog::debug(
        "{}: coefficient not specified, calculating from range {} (and setting offset to 0)",
        node.name, range.str());
  } else {
    spdlog::debug("{}: coefficient not specified, calculating from range {}", node.name,
                  range.str());
  }
}

Value raw_count(const Node& node, const Value& v) {
  const Value* coefficient = node.state("coefficient"_key);
  if (!coefficient || coefficient->is_null())
    throw ValueError(node.name + ": key 'coefficient' is missing (give it, or a range)");
  // Refusing zero here keeps the division below defined.
  if (!coefficient->is_number() || !coefficient->truthy())
    throw ValueError(node.name + ": key 'coefficient' must be a non-zero number, got " +
                     coefficient->repr());
  Value raw = v / *coefficient;
  // An absent offset leaves the count as it is, but one present as null is an error.
  if (const Value* offset = node.state("offset"_key)) {
    if (!offset->is_number())
      throw ValueError(node.name + ": key 'offset' must be a number, got " +
                       (offset->is_null() ? std::string("nothing") : offset->repr()));
    raw = raw + *offset;
  }
  return raw;
}

Value clamp_truncate(const Value& raw) {
  return Value(saturate_to_int(raw.as_real(), kRawMin, kRawFullScale));
}

// Unlike clamp_truncate, this lets a raw 9000.7 through as 9000 instead of 8191.
Value wire_count(const Value& raw) {
  return Value(saturate_to_int(raw.as_real(), kWireAnalogMin, kWireAnalogMax));
}

Value random_walk(const Value& value, const Value& lo, const Value& hi, const Value& range,
                  double dt) {
  double u = random_uniform(0.0, 1.0);
  // With range 10 and dt 0.1, u = 0 steps by -0.5, u = 0.5 by 0, and u near 1 by almost +0.5.
  Value step = (Value(u) * range - range / Value(2)) * Value(dt);
  return limit(value + step, lo, hi);
}

}  // namespace zeb
