// libFuzzer target for the override value parser: any input, however deep or malformed, either
// gives a value or nothing without crashing, and a value can always be written as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeblib/value/value_json.h"
#include "zebsimulator/monitor/literal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<zeb::Value> v = zeb::parse_override_value(text);
  if (!v) return 0;
  (void)zeb::value_to_json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
