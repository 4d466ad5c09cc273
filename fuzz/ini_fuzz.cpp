// libFuzzer target for the INI reader: any bytes either read or fail with a ConfigError, and a
// configuration that reads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "zeblib/config/zebconfigparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zeb::ZebConfigParser ini;
  try {
    ini.read_string(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.ini");
  } catch (const zeb::ConfigError&) {
    return 0;
  }
  for (const std::string& section : ini.sections()) {
    for (const auto& [key, value] : ini[section].items()) {
      (void)ini.getint(section, key, std::nullopt);
      (void)ini.getfloat(section, key, std::nullopt);
    }
  }
  std::ostringstream out;
  ini.write(out);
  zeb::ZebConfigParser again;
  again.read_string(out.str(), "written.ini");
  if (again.sections() != ini.sections()) std::abort();
  for (const std::string& section : ini.sections()) {
    if (again[section].items() != ini[section].items()) std::abort();
  }
  return 0;
}
