/*
 * Answers each request with a fresh JSON snapshot of the plant, captured under the plant mutex.
 */
#include "zebsimulator/monitor/state_route.h"

#include "zebsimulator/core/cycle.h"
#include "zebsimulator/monitor/web.h"
#include "zebsimulator/monitor/web_answer.h"
#include "zebsimulator/plant/plant_state.h"

namespace zeb {

void add_plant_state_route(Web& web, const NodeMap& objs, std::mutex& plant_mutex,
                           const SignalMemory& mem,
                           std::function<std::array<int64_t, 8>()> counters) {
  // Held by reference, so these three must outlive the route.
  web.add_route("/simulator/state", [&objs, &plant_mutex, &mem, counters = std::move(counters)] {
    std::optional<std::array<int64_t, 8>> pulse_counts;
    // An empty `counters` leaves the optional unset, not eight zeros.
    if (counters) pulse_counts = counters();
    Value state;
    {
      // Covers the capture only; the text is built after unlocking.
      std::lock_guard lock(plant_mutex);
      state = capture_plant_state(objs, mem, SteadyClock().now(), pulse_counts);
    }
    return json_text_answer(plant_state_text(state));
  });
}

}  // namespace zeb
