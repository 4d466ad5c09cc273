// The reference of node types: a Markdown page generated from the class table. Each class is
// built with its own defaults and then run for a few passes on a scratch plant, so the page
// lists what the code does: the keys and defaults the constructor sets, the keys a node cannot
// run without, the signals it reads and drives, its override keys and which of them it clears
// itself after acting (one-shot commands). Any thread; touches no shared state.
#pragma once

#include <string>

#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"

namespace zeb {

// The whole page (docs/node-types.md) for every class of `table`.
std::string node_types_reference(const ClassTable& table = class_table());

}  // namespace zeb
