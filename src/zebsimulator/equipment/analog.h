// Analog inputs as the equipment writes them: the calibration a description gives (`coefficient`
// and `offset`, or `range`, the value at raw 8191), the conversion of a physical value to the
// raw count the control system reads back as (raw - offset) * coefficient, and the bounded
// random walk of the sensors. Simulation thread only.
#pragma once

#include "zeblib/link/signals.h"
#include "zebsimulator/core/node.h"

namespace zeb {

// Full scale of a raw analog value and the bounds the converters clamp to.
inline constexpr int kRawFullScale = kAnalogFullScale;
inline constexpr int kRawMin = kAnalogRawMin;

// When d's `coefficient` is absent or null and its `range` is true: coefficient = range / 8191,
// and, when `reset_offset`, offset = 0. Logs at debug level which of the two it did.
void coefficient_from_range(Node& node, bool reset_offset);

// v / coefficient + offset (a real), with d's `coefficient` (a non-zero number) and d's
// `offset` (0 when absent, else a number); ValueError naming node and key otherwise.
Value raw_count(const Node& node, const Value& v);

// `raw` clamped to -8192..8191, then truncated toward zero; NaN gives 0.
Value clamp_truncate(const Value& raw);

// `raw` truncated toward zero, for outputs the equipment does not clamp to its own range: kept
// within what the link carries (-32768..32767), NaN giving 0, so that no value an override
// leads to can end a pass.
Value wire_count(const Value& raw);

// value + (u * R - R / 2) * dt for a fresh uniform u in [0, 1), clamped to lo..hi: a step of
// at most R / 2 per second either way.
Value random_walk(const Value& value, const Value& lo, const Value& hi, const Value& range,
                  double dt);

}  // namespace zeb
