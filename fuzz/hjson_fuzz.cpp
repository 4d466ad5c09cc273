// libFuzzer target for the Hjson reader. Any input either parses or raises HjsonError; a
// parsed value must be valid UTF-8 when written as JSON, and reading that JSON back as Hjson
// must give the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zeblib/config/hjson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json value;
  try {
    value = zeb::parse_hjson(text, "fuzz.hjson");
  } catch (const zeb::HjsonError&) {
    return 0;
  }
  const std::string json = value.dump();  // throws, and so fails, on invalid UTF-8
  if (zeb::parse_hjson(json, "fuzz.json") != value) std::abort();
  return 0;
}
