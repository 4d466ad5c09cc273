// The plant description: node key -> node description (a map of `_type`, `sink`, `scale`,
// signal names and parameters), in the order of the document or the derivation, which becomes
// the order nodes are ticked and listed.
#pragma once

#include <string>

#include "zeblib/value/value.h"

namespace zeb {

using Structure = Map;

// The structure a structure document (Hjson, UTF-8) holds. Nothing is checked beyond the
// syntax and that the top level is an object; errors name the file.
Structure structure_from_structure_hjson_pre(const std::string& path);

}  // namespace zeb
