/*
 * Parses the document into ordered_json, whose objects keep insertion order where plain json would
 * sort the node keys, before converting it to a Map.
 */
#include "zeblib/config/structure.h"

#include "zeblib/config/hjson.h"
#include "zeblib/value/errors.h"
#include "zeblib/value/value_json.h"

namespace zeb {

Structure structure_from_structure_hjson_pre(const std::string& path) {
  nlohmann::ordered_json doc = parse_hjson_file(path);
  if (!doc.is_object())
    throw StructureError(path + ": the top level must be an object of node descriptions");
  return value_from_json(doc).as_map();
}

}  // namespace zeb
