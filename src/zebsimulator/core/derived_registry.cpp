/*
 * Derives the plant's structure from its three INI files, creates the nodes through the class
 * table, and adds the sources last, once the nodes exist.
 */
#include "zebsimulator/core/derived_registry.h"

#include "zeblib/derive/derive.h"

namespace zeb {

NodeMap structure_from_base_ini(const std::string& base_ini_fn,
                                const std::string& parameters_ini_fn,
                                const std::string& settings_ini_fn, const ClassTable& cls_factory) {
  const Structure stru =
      structure_from_base_ini_pre(base_ini_fn, parameters_ini_fn, settings_ini_fn);
  return add_sources(instances_from_dicts(stru, cls_factory));
}

}  // namespace zeb
