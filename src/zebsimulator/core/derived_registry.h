// The registry of a plant derived from the controller's INI files, without the Simulator
// pseudo-node: derivation, instances by the class table, wiring. For tools and tests; start-up
// derives the structure itself and builds the full registry with make_objs.
#pragma once

#include <string>

#include "zebsimulator/core/registry.h"

namespace zeb {

// The wired nodes of the plant that base.ini, parameters.ini and settings.ini describe.
// Reader errors and StructureError (unknown type, a sink or scale naming no node) propagate.
NodeMap structure_from_base_ini(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::string& settings_ini_fn,
                                const ClassTable& cls_factory);

}  // namespace zeb
