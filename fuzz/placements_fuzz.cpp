// libFuzzer target for the silo placements reader: any bytes read as an INI file give
// placements or a typed error, with and without a silo-to-bin map; what reads writes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zeblib/config/config_error.h"
#include "zeblib/config/zebconfigparser.h"
#include "zeblib/exchange/placements.h"
#include "zeblib/value/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeb::ZebConfigParser ini;
  try {
    ini.read_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.ini");
  } catch (const zeb::ConfigError&) {
    return 0;
  }
  const zeb::SiloToBin maps[] = {{}, {{{"Aggregate", 1}, 1}, {{"Cement", 2}, 3}}};
  for (const zeb::SiloToBin& silo_to_bin : maps) {
    try {
      zeb::Map placements = zeb::placements_from_ini(ini, silo_to_bin);
      zeb::ZebConfigParser out;
      zeb::placements_to_ini(placements, out, silo_to_bin);
    } catch (const zeb::Error&) {
    }
    for (const std::string& sec : ini.sections()) {
      try {
        (void)zeb::calc_legacy_section(sec, silo_to_bin);
      } catch (const zeb::Error&) {
      }
    }
  }
  return 0;
}
