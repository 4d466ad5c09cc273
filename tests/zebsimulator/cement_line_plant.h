// A cement line for the scenario tests: the silo pours into a bin weighed on a scale; the bin
// empties into the final sink. No controller: tests open the silo by forcing its output.
#pragma once

namespace zeb {

inline constexpr const char* kCementLinePlant = R"({
  CementSilo1: {_type: "Silo", sig_open: "IORSH_DO_004", sig_is_open: "IORSH_DI_020",
                sig_is_closed: "IORSH_DI_021", sink: "CementBin1", speed: 30, open_speed: 2,
                close_speed: 4}
  CementBin1: {_type: "Bin", sig_open: "IORSH_DO_005", sig_is_closed: "IORSH_DI_022",
               sink: "Final", scale: "CementScale1", open_speed: 2, pouring_speed: 150}
  CementScale1: {_type: "Scale", sig: "IORSH_AI_01", range: 500}
  Final: {_type: "Final"}
})";

}  // namespace zeb
