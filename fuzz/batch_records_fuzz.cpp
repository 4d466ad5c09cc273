// libFuzzer target for the batch exchange files: any bytes read as an INI file and taken as
// recipe, order, batch request, evidence or interruption either give a record or a typed error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/exchange/batch_records.h"
#include "zeblib/value/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeb::ZebConfigParser ini;
  try {
    ini.read_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.ini");
  } catch (const zeb::ConfigError&) {
    return 0;
  }
  using Reader = zeb::Value (*)(const zeb::ZebConfigParser&, std::string_view);
  const Reader readers[] = {zeb::recipe_from_ini,          zeb::order_from_ini,
                            zeb::batch_request_from_ini,   zeb::batch_evidence1_from_ini,
                            zeb::batch_evidence2_from_ini, zeb::interruption_from_ini};
  const char* sections[] = {"Recipe",          "Order",           "Batch_Request",
                            "Batch_Evidence1", "Batch_Evidence2", "Interruption"};
  for (size_t i = 0; i < std::size(readers); ++i) {
    try {
      (void)readers[i](ini, sections[i]);
    } catch (const zeb::Error&) {
    }
  }
  return 0;
}
