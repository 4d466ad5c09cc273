/*
 * Refuses an offer by returning empty contents while standing, and otherwise hands it to the belt
 * conveyer's loading.
 */
#include "zebsimulator/equipment/screw.h"

namespace zeb {

Contents Screw::add_contents(NodeMap& objs, const Contents& offer, double t, double dt) {
  if (!_get("is_running"_key).truthy()) return {};
  return Conveyer::add_contents(objs, offer, t, dt);
}

}  // namespace zeb
