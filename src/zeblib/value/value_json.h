// Conversions between Value and JSON documents (member order kept both ways).
#pragma once

#include <nlohmann/json.hpp>

#include "zeblib/value/value.h"

namespace zeb {

// How deep lists and maps may nest in a value read from outside (a saved state, an override):
// as deep as a plant file may nest, far beyond any the programs write.
inline constexpr size_t kMaxValueDepth = 512;

// JSON numbers that fit int64 become integers, others reals; objects keep member order.
// ValueError for lists and maps nested deeper than kMaxValueDepth.
Value value_from_json(const nlohmann::ordered_json& j);
// A real that JSON cannot express (inf, -inf, NaN) is written as null, as in every JSON the
// programs write (monitor answers and snapshots, the I/O view, recordings).
nlohmann::ordered_json value_to_json(const Value& v);
// Appends to `out` the text of value_to_json(v) as dumped compactly with invalid UTF-8
// replaced (U+FFFD) — the monitor's form — without building the JSON tree.
void append_json(std::string& out, const Value& v);
void append_json(std::string& out, const Map& m);

}  // namespace zeb
