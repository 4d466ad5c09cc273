// The one reader and writer of the control system's INI files (base.ini, parameters.ini,
// settings.ini and the batch exchange files). Files are Windows-1250 text; keys and sections are
// case-sensitive and values are kept literally as text until a typed lookup converts them.
// Typed lookups fall back to the caller's default for a missing section, a missing key and a
// value that does not convert. Used by one thread at a time; no locking, no logging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeblib/config/config_error.h"
#include "zeblib/value/value.h"

namespace zeb {

class ZebConfigParser {
 public:
  class SectionView;
  using Items = std::vector<std::pair<std::string, std::string>>;

  // An empty configuration; when `fn` is not empty, that file is read with `encoding`.
  // A file that cannot be opened is skipped silently (the configuration stays empty).
  // Throws MalformedFileError when the file breaks the format.
  explicit ZebConfigParser(const std::string& fn = {}, const std::string& encoding = "cp1250");

  // Reads one more file into the configuration (same rules as the constructor). Either the
  // whole file is taken or, on an error, the configuration is left as it was.
  void read(const std::string& fn, const std::string& encoding = "cp1250");
  // Reads text already in memory; `source` names it in error messages.
  void read_string(std::string_view bytes, const std::string& source = "<string>",
                   const std::string& encoding = "cp1250");

  // The string value. Missing section or key: MissingSectionError / MissingKeyError, or the
  // fallback when one is given (std::nullopt counts as a fallback: the result is then nullopt,
  // never an error).
  const std::string& get(std::string_view section, std::string_view key) const;
  std::string get(std::string_view section, std::string_view key,
                  const std::string& fallback) const;
  std::string get(std::string_view section, std::string_view key, const char* fallback) const;
  std::optional<std::string> get(std::string_view section, std::string_view key,
                                 std::nullopt_t) const;

  // The value as a whole number; a value that does not convert is a BadValueError, or gives the
  // fallback when one is given (as do a missing section and a missing key).
  int64_t getint(std::string_view section, std::string_view key) const;
  int64_t getint(std::string_view section, std::string_view key, int64_t fallback) const;
  std::optional<int64_t> getint(std::string_view section, std::string_view key,
                                std::nullopt_t) const;

  // The value as a real; same rules as getint. A whole number converts too.
  double getfloat(std::string_view section, std::string_view key) const;
  double getfloat(std::string_view section, std::string_view key, double fallback) const;
  std::optional<double> getfloat(std::string_view section, std::string_view key,
                                 std::nullopt_t) const;

  // Stores the text form of a value under the key of an existing section (MissingSectionError
  // otherwise): true "1", false "0", null "", whole numbers in decimal, reals in the shortest
  // form that reads back exactly and always with a '.' or an exponent (2.0, 2.25, 1e-05).
  void set(std::string_view section, std::string_view key, std::string_view value);
  void set(std::string_view section, std::string_view key, const char* value);
  void set(std::string_view section, std::string_view key, bool value);
  void set(std::string_view section, std::string_view key, int value);
  void set(std::string_view section, std::string_view key, int64_t value);
  void set(std::string_view section, std::string_view key, double value);
  void set(std::string_view section, std::string_view key, std::nullopt_t);
  void set(std::string_view section, std::string_view key, std::nullptr_t);
  void set(std::string_view section, std::string_view key, const std::string& value);
  // A dynamic value by the same rules; text is stored as it is, lists and maps as their repr().
  void set(std::string_view section, std::string_view key, const Value& value);

  // Adds an empty section at the end; a ConfigError when it exists already.
  void add_section(std::string_view section);

  // Writes every section in order: "[name]", one "key=value" line per key (a line break inside
  // a value becomes a line break and a tab), then an empty line; encoded with `encoding`.
  // Throws ConfigError when a character has no form in that encoding.
  void write(std::ostream& out, const std::string& encoding = "cp1250") const;

  // Section names in the order their headers first appeared.
  std::vector<std::string> sections() const;
  bool has_section(std::string_view section) const;
  bool has_option(std::string_view section, std::string_view key) const;
  // A view of one section; MissingSectionError when it is absent. The view borrows this
  // configuration, which must outlive it.
  SectionView operator[](std::string_view section) const;

  // The file (or source) the configuration was last read from, for messages.
  const std::string& source() const { return source_; }
  // Names the file a configuration built in memory is going to be written to, for messages.
  void set_source(std::string name) { source_ = std::move(name); }

 private:
  struct Section {
    std::string name;
    Items items;
    std::map<std::string, size_t, std::less<>> index;  // key -> position in items
  };

  const Section* find_section(std::string_view section) const;
  Section* find_section(std::string_view section);
  // nullptr when the section or the key is missing.
  const std::string* find_value(std::string_view section, std::string_view key) const;
  // The value, or the missing-section / missing-key error.
  const std::string& value_or_throw(std::string_view section, std::string_view key) const;
  [[noreturn]] void throw_bad_value(std::string_view section, std::string_view key,
                                    const std::string& value, const char* wanted) const;
  void store(std::string_view section, std::string_view key, std::string value);

  std::vector<Section> sections_;
  std::string source_ = "<no file>";
  // Set when the last file named could not be opened, so that a missing section can say why.
  bool source_missing_ = false;
};

// One section of a configuration with its own lookups; the fallback is the second argument.
class ZebConfigParser::SectionView {
 public:
  SectionView(const ZebConfigParser& parser, std::string name)
      : parser_(&parser), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  bool contains(std::string_view key) const { return parser_->has_option(name_, key); }
  // The (key, value) pairs in the order of the file.
  const Items& items() const;
  // MissingKeyError when absent.
  const std::string& operator[](std::string_view key) const { return parser_->get(name_, key); }

  template <typename... Fallback>
  auto get(std::string_view key, Fallback&&... fallback) const {
    return parser_->get(name_, key, std::forward<Fallback>(fallback)...);
  }
  template <typename... Fallback>
  auto getint(std::string_view key, Fallback&&... fallback) const {
    return parser_->getint(name_, key, std::forward<Fallback>(fallback)...);
  }
  template <typename... Fallback>
  auto getfloat(std::string_view key, Fallback&&... fallback) const {
    return parser_->getfloat(name_, key, std::forward<Fallback>(fallback)...);
  }

 private:
  const ZebConfigParser* parser_;
  std::string name_;
};

}  // namespace zeb
