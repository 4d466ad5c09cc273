// libFuzzer target for the monitor's request paths: any target text is percent-decoded, checked
// for UTF-8 and run as a node command against the demo plant, which then runs a few passes.
// Commands may fail with an answer and passes may end with an error; neither may crash.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "zeblib/config/structure.h"
#include "zeblib/link/signal_memory.h"
#include "zeblib/value/errors.h"
#include "zebsimulator/core/cycle.h"
#include "zebsimulator/core/node_map.h"
#include "zebsimulator/core/registry.h"
#include "zebsimulator/equipment/class_table.h"
#include "zebsimulator/monitor/node_command.h"

namespace {

const zeb::Structure& demo_structure() {
  static const zeb::Structure structure =
      zeb::structure_from_structure_hjson_pre(ZEB_DEMO_STRUCTURE);
  return structure;
}

struct Plant {
  Plant() : objs(zeb::make_objs(demo_structure(), zeb::class_table())) {}
  zeb::NodeMap objs;
  zeb::SignalMemory mem;
  std::mutex plant_mutex;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh plant per input keeps every run reproducible on its own.
  Plant plant;
  std::string_view target(reinterpret_cast<const char*>(data), size);
  // Several commands in one input, one per line, so that a set and a later clear combine.
  size_t start = 0;
  for (int n = 0; n < 8 && start <= target.size(); ++n) {
    size_t nl = target.find('\n', start);
    std::string_view raw = target.substr(start, nl - start);
    start = nl == target.npos ? target.size() + 1 : nl + 1;
    std::optional<std::string> path = zeb::percent_decode(raw.substr(0, raw.find('?')));
    if (!path || !zeb::is_utf8(*path)) continue;
    (void)zeb::node_command(plant.objs, plant.plant_mutex, "/" + *path);
  }
  double t = 0;
  for (int pass = 0; pass < 3; ++pass) {
    t += 0.01;
    try {
      std::lock_guard lock(plant.plant_mutex);
      zeb::tick_all(plant.objs, t, 0.01, plant.mem);
    } catch (const std::exception&) {
      break;  // a pass that fails ends the cycle; the program shuts down in order
    }
  }
  (void)zeb::snapshot_event(plant.objs, plant.plant_mutex);
  return 0;
}
