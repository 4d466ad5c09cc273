// The failures of reading, looking up or writing the control system's INI files. Each message
// names the file, the section and the key (and the lines for a malformed file) so that a user can
// fix the file; the accessors give the same to callers that want to react.
#pragma once

#include <string>
#include <vector>

#include "zeblib/value/errors.h"

namespace zeb {

// Base of every failure of reading, looking up or writing a configuration. The message names
// the file, the section and the key; the accessors give them to callers that want to react.
class ConfigError : public Error {
 public:
  ConfigError(std::string message, std::string file, std::string section = {},
              std::string key = {});
  const std::string& file() const { return file_; }
  const std::string& section() const { return section_; }
  const std::string& key() const { return key_; }

 private:
  std::string file_;
  std::string section_;
  std::string key_;
};

// A mandatory lookup named a section the configuration does not have.
class MissingSectionError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A mandatory lookup named a key its section does not have.
class MissingKeyError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A value that does not convert to the type a lookup asked for.
class BadValueError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A file that breaks the format (bad lines, duplicates, bytes its encoding leaves undefined)
// or cannot be read. `lines()` lists the 1-based numbers of the offending lines.
class MalformedFileError : public ConfigError {
 public:
  MalformedFileError(std::string message, std::string file, std::vector<int> lines,
                     std::string section = {}, std::string key = {});
  const std::vector<int>& lines() const { return lines_; }

 private:
  std::vector<int> lines_;
};

}  // namespace zeb
