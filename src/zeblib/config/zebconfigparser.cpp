/*
 * Holds INI text as sections of key and value strings and converts a value to a number only when
 * one is asked for. Input runs from file bytes through decoding and parsing into store, and write
 * goes the other way. Lookups without a fallback go through value_or_throw, those with one through
 * find_value. Each section keeps an ordered list of pairs plus an index of positions in it, and
 * store is where the two change together. source_ and source_missing_ serve the error messages.
 */
#include "zeblib/config/zebconfigparser.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "zeblib/config/ini_format.h"
#include "zeblib/value/text.h"

namespace zeb {

namespace {

// 1-based number of the line that holds byte `offset` (LF, CR LF and CR end a line).
int line_of_offset(std::string_view bytes, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line;
    } else if (bytes[i] == '\r' && !(i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
      ++line;
    }
  }
  return line;
}

}  // namespace

ZebConfigParser::ZebConfigParser(const std::string& fn, const std::string& encoding) {
  if (!fn.empty()) read(fn, encoding);
}

void ZebConfigParser::read(const std::string& fn, const std::string& encoding) {
  std::ifstream in(fn, std::ios::binary);
  if (!in.is_open()) {
    // Sections from earlier reads stay, but messages now name this file, and a missing section is
    // explained by the failed open.
    source_ = fn;
    source_missing_ = true;
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw MalformedFileError(fn + ": cannot be read", fn, {});
  }
  read_string(bytes, fn, encoding);
}

void ZebConfigParser::read_string(std::string_view bytes, const std::string& source,
                                  const std::string& encoding) {
  size_t bad_offset = 0;
  const std::optional<std::string> text = convert_encoding(bytes, encoding, "UTF-8", &bad_offset);
  if (!text) {
    const int line = line_of_offset(bytes, bad_offset);
    char byte[8];
    // Without the cast, a byte such as 0x81 would be negative where char is signed and would print
    // as 0xFFFFFF81, cut to fit the buffer.
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(bytes[bad_offset]));
    throw MalformedFileError(source + ": line " + std::to_string(line) + ": byte " + byte +
                                 " is not a character of encoding " + encoding,
                             source, {line});
  }
  // Parsed completely before anything is stored, so a failed read changes nothing. A section
  // that an earlier file had already is continued; its keys take the newer values.
  for (IniSection& parsed : parse_ini_text(*text, source)) {
    // Creating the section first means the store call below cannot throw for a missing section
    // halfway through the merge.
    if (find_section(parsed.name) == nullptr) sections_.push_back(Section{parsed.name, {}, {}});
    for (auto& [key, value] : parsed.items) store(parsed.name, key, std::move(value));
  }
  // Set last, so after a failed read messages still name the previous source.
  source_ = source;
  source_missing_ = false;
}

// ---------------------------------------------------------------------------------------------
// Look-ups

const ZebConfigParser::Section* ZebConfigParser::find_section(std::string_view section) const {
  // Finds the first match, so names must be unique; read_string and add_section ensure that by
  // looking before they append. The returned pointer is good only until a section is appended,
  // which can move the vector's elements.
  for (const Section& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

ZebConfigParser::Section* ZebConfigParser::find_section(std::string_view section) {
  for (Section& s : sections_) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

const std::string* ZebConfigParser::find_value(std::string_view section,
                                               std::string_view key) const {
  const Section* s = find_section(section);
  if (s == nullptr) return nullptr;
  const auto it = s->index.find(key);
  // The index holds positions, not pointers, so it stays right when items grows and moves its
  // strings. The returned pointer has no such protection: adding a key to the section can leave it
  // dangling.
  return it == s->index.end() ? nullptr : &s->items[it->second].second;
}

const std::string& ZebConfigParser::value_or_throw(std::string_view section,
                                                   std::string_view key) const {
  const Section* s = find_section(section);
  if (s == nullptr) {
    throw MissingSectionError(source_ + ": no section [" + std::string(section) +
                                  "] (looking up key '" + std::string(key) + "')" +
                                  (source_missing_ ? "; the file could not be opened" : ""),
                              source_, std::string(section), std::string(key));
  }
  const auto it = s->index.find(key);
  if (it == s->index.end()) {
    throw MissingKeyError(
        source_ + ": section [" + std::string(section) + "] has no key '" + std::string(key) + "'",
        source_, std::string(section), std::string(key));
  }
  return s->items[it->second].second;
}

// Does not return, which is what lets getint and getfloat dereference their optional straight
// after the check.
void ZebConfigParser::throw_bad_value(std::string_view section, std::string_view key,
                                      const std::string& value, const char* wanted) const {
  // "1,5" is the one slip a user of a decimal comma makes: say so rather than only refuse it.
  std::string hint;
  if (std::string point = value; value.find(',') != std::string::npos) {
    std::replace(point.begin(), point.end(), ',', '.');
    // The hint appears only when the text with every comma replaced parses as a real: "1,5"
    // suggests 1.5, while "a,b" gets the plain message.
    if (parse_real(point)) hint = " (write a decimal point, not a comma: " + point + ")";
  }
  throw BadValueError(source_ + ": [" + std::string(section) + "] " + std::string(key) + " = " +
                          in_quotes(value) + " is not " + wanted + hint,
                      source_, std::string(section), std::string(key));
}

const std::string& ZebConfigParser::get(std::string_view section, std::string_view key) const {
  return value_or_throw(section, key);
}

// Returns a copy because the fallback may be a temporary. An empty stored value counts as present
// and is returned as "", not as the fallback.
std::string ZebConfigParser::get(std::string_view section, std::string_view key,
                                 const std::string& fallback) const {
  const std::string* v = find_value(section, key);
  return v ? *v : fallback;
}

std::string ZebConfigParser::get(std::string_view section, std::string_view key,
                                 const char* fallback) const {
  return get(section, key, std::string(fallback));
}

std::optional<std::string> ZebConfigParser::get(std::string_view section, std::string_view key,
                                                std::nullopt_t) const {
  const std::string* v = find_value(section, key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

int64_t ZebConfigParser::getint(std::string_view section, std::string_view key) const {
  const std::string& v = value_or_throw(section, key);
  const std::optional<int64_t> n = parse_int(v);
  if (!n) throw_bad_value(section, key, v, "a whole number");
  return *n;
}

int64_t ZebConfigParser::getint(std::string_view section, std::string_view key,
                                int64_t fallback) const {
  // The nullopt form folds a missing section, a missing key and unconvertible text into one empty
  // result, so a value of "abc" with fallback 5 gives 5 without an error.
  return getint(section, key, std::nullopt).value_or(fallback);
}

std::optional<int64_t> ZebConfigParser::getint(std::string_view section, std::string_view key,
                                               std::nullopt_t) const {
  const std::string* v = find_value(section, key);
  return v ? parse_int(*v) : std::nullopt;
}

double ZebConfigParser::getfloat(std::string_view section, std::string_view key) const {
  const std::string& v = value_or_throw(section, key);
  const std::optional<double> x = parse_real(v);
  if (!x) throw_bad_value(section, key, v, "a number");
  return *x;
}

double ZebConfigParser::getfloat(std::string_view section, std::string_view key,
                                 double fallback) const {
  // A stored 0 is a value, not an absence, so value_or returns 0.0 and not the fallback.
  return getfloat(section, key, std::nullopt).value_or(fallback);
}

std::optional<double> ZebConfigParser::getfloat(std::string_view section, std::string_view key,
                                                std::nullopt_t) const {
  const std::string* v = find_value(section, key);
  return v ? parse_real(*v) : std::nullopt;
}

std::vector<std::string> ZebConfigParser::sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

bool ZebConfigParser::has_section(std::string_view section) const {
  return find_section(section) != nullptr;
}

bool ZebConfigParser::has_option(std::string_view section, std::string_view key) const {
  return find_value(section, key) != nullptr;
}

ZebConfigParser::SectionView ZebConfigParser::operator[](std::string_view section) const {
  if (!has_section(section)) {
    throw MissingSectionError(source_ + ": no section [" + std::string(section) + "]" +
                                  (source_missing_ ? "; the file could not be opened" : ""),
                              source_, std::string(section));
  }
  return SectionView(*this, std::string(section));
}

const ZebConfigParser::Items& ZebConfigParser::SectionView::items() const {
  // Looked up anew on each call, so the view survives growth of sections_. For a view from
  // operator[] the pointer is not null, because the name was checked there and no method removes a
  // section.
  return parser_->find_section(name_)->items;
}

// ---------------------------------------------------------------------------------------------
// Changing and writing

void ZebConfigParser::store(std::string_view section, std::string_view key, std::string value) {
  Section* s = find_section(section);
  if (s == nullptr) {
    throw MissingSectionError(source_ + ": no section [" + std::string(section) + "] to set key '" +
                                  std::string(key) + "' in",
                              source_, std::string(section), std::string(key));
  }
  const auto it = s->index.find(key);
  if (it != s->index.end()) {
    // An existing key keeps its place, so write puts it out in its old position with the new
    // value.
    s->items[it->second].second = std::move(value);
    return;
  }
  // Must come before the append: with two items stored, size() is 2, the position the new pair is
  // about to take. Afterwards it would be 3 and point past it.
  s->index.emplace(std::string(key), s->items.size());
  s->items.emplace_back(std::string(key), std::move(value));
}

void ZebConfigParser::set(std::string_view section, std::string_view key, std::string_view value) {
  store(section, key, std::string(value));
}

// Needed for string literals: without this overload a pointer would convert to bool in preference
// to string_view, and "abc" would be stored as "1". The pointer must not be null.
void ZebConfigParser::set(std::string_view section, std::string_view key, const char* value) {
  store(section, key, std::string(value));
}

void ZebConfigParser::set(std::string_view section, std::string_view key, bool value) {
  store(section, key, value ? "1" : "0");
}

// Without an int overload a plain 5 would be ambiguous between bool, int64_t and double.
void ZebConfigParser::set(std::string_view section, std::string_view key, int value) {
  store(section, key, std::to_string(value));
}

void ZebConfigParser::set(std::string_view section, std::string_view key, int64_t value) {
  store(section, key, std::to_string(value));
}

void ZebConfigParser::set(std::string_view section, std::string_view key, double value) {
  store(section, key, format_real(value));
}

void ZebConfigParser::set(std::string_view section, std::string_view key, std::nullopt_t) {
  store(section, key, "");
}

void ZebConfigParser::set(std::string_view section, std::string_view key, std::nullptr_t) {
  store(section, key, "");
}

void ZebConfigParser::set(std::string_view section, std::string_view key,
                          const std::string& value) {
  store(section, key, value);
}

void ZebConfigParser::set(std::string_view section, std::string_view key, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return store(section, key, "");
    case Value::Kind::kBool:
      return set(section, key, value.truthy());
    case Value::Kind::kInt:
      return set(section, key, value.as_int());
    case Value::Kind::kReal:
      return set(section, key, value.as_real());
    case Value::Kind::kStr:
      return store(section, key, value.as_str());
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return store(section, key, value.repr());
  }
}

void ZebConfigParser::add_section(std::string_view section) {
  // A second section of the same name could not be reached, because find_section stops at the
  // first.
  if (has_section(section)) {
    throw ConfigError(source_ + ": section [" + std::string(section) + "] already exists", source_,
                      std::string(section));
  }
  sections_.push_back(Section{std::string(section), {}, {}});
}

void ZebConfigParser::write(std::ostream& out, const std::string& encoding) const {
  // The whole text is built and encoded before out is touched, so a character that cannot be
  // encoded leaves the stream unwritten.
  std::string text;
  for (const Section& s : sections_) {
    text += "[" + s.name + "]\n";
    for (const auto& [key, value] : s.items) {
      text += key;
      text += '=';
      for (char c : value) {
        text += c;
        if (c == '\n') text += '\t';
      }
      text += '\n';
    }
    text += '\n';
  }
  size_t bad_offset = 0;
  const std::optional<std::string> bytes = convert_encoding(text, "UTF-8", encoding, &bad_offset);
  if (!bytes) {
    // bad_offset indexes the UTF-8 text, so the line around it can be cut out. In "[A]\nk=x\n"
    // with offset 6, the LF before it is at 3 and the next at 7, giving "k=x". On the first line
    // no LF precedes it and the cut starts at 0.
    const size_t line_start = text.rfind('\n', bad_offset);
    const size_t from = line_start == std::string::npos ? 0 : line_start + 1;
    throw ConfigError(source_ + ": cannot write line " +
                          in_quotes(text.substr(from, text.find('\n', from) - from)) +
                          " in encoding " + encoding,
                      source_);
  }
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace zeb
