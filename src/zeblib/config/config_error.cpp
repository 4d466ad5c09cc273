/*
 * Builds the configuration errors by moving the message and the place of the failure into the
 * exception, which owns its copies and so stays readable after the code that threw it has unwound.
 */
#include "zeblib/config/config_error.h"

#include <utility>

namespace zeb {

ConfigError::ConfigError(std::string message, std::string file, std::string section,
                         std::string key)
    : Error(std::move(message)),
      file_(std::move(file)),
      section_(std::move(section)),
      key_(std::move(key)) {}

// Only the line numbers are kept here; ConfigError stores the rest.
MalformedFileError::MalformedFileError(std::string message, std::string file,
                                       std::vector<int> lines, std::string section, std::string key)
    : ConfigError(std::move(message), std::move(file), std::move(section), std::move(key)),
      lines_(std::move(lines)) {}

// ---------------------------------------------------------------------------------------------
// Reading

}  // namespace zeb
