#include "zeblib/config/hjson.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "zeblib/value/text.h"

namespace zeb {
namespace {

using Json = nlohmann::ordered_json;

// Every byte up to the space counts as whitespace, control characters included.
bool is_white(char c) { return static_cast<unsigned char>(c) <= ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_punctuator(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
}
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Objects with more members than this get a key index, so that building a large object
// does not cost a linear search per member.
constexpr size_t kIndexedObjectSize = 32;

// One pass over one document. Positions are byte offsets into text_; line and column are
// worked out only when an error is raised.
class Reader {
 public:
  Reader(std::string_view text, const std::string& source, HjsonLines* lines = nullptr,
         std::vector<std::string>* repeated = nullptr)
      : text_(text), source_(source), lines_(lines), repeated_(lines ? repeated : nullptr) {}

  Json parse_document();

 private:
  enum class Context { kRoot, kMember, kElement };

  [[noreturn]] void fail(size_t at, const std::string& what) const;
  std::string where(size_t at) const;  // "line:column"
  std::string describe(size_t at) const;
  std::string greedy_hint(size_t open) const;
  size_t column_of(size_t at);  // characters between the start of the line and `at`

  bool is(size_t at, char c) const { return at < text_.size() && text_[at] == c; }
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_white();
  void expect_end();
  Json parse_value(int depth, Context context, const std::string* key);
  // `owner` is the key whose value the object is, read at `owner_at` (null for the root or a
  // list element): named when the object's '}' is missing.
  Json parse_object(int depth, bool braceless, const std::string* owner = nullptr,
                    size_t owner_at = std::string_view::npos);
  // The indentation of the line holding `at` when `at` is its first character, else npos.
  size_t leading_indent(size_t at) const;
  Json parse_array(int depth);
  std::string parse_key(bool braceless);
  std::string parse_quoted();
  uint32_t parse_hex4(size_t escape_at);
  std::string parse_multiline();
  Json parse_quoteless(Context context, const std::string* key);
  bool parse_literal(Json* out);
  bool parse_number(size_t* end, Json* out) const;

  // Records the line of the value starting at pos_ under the current path.
  void note_line();

  std::string_view text_;
  const std::string& source_;
  size_t pos_ = 0;
  // Where values start, by JSON pointer; null when the caller does not ask. path_ is the
  // pointer of the value being read; line_pos_/line_ the last position counted and its line.
  HjsonLines* lines_ = nullptr;
  std::vector<std::string>* repeated_ = nullptr;  // pointers of keys given twice; needs lines_
  std::string path_;
  size_t line_pos_ = 0;
  int line_ = 1;
  // Last column worked out for a multiline string, so that many of them on one long line
  // do not rescan it from the start each time.
  size_t column_pos_ = std::string_view::npos;
  size_t column_value_ = 0;
  // Start of the key being read in the innermost object (the owner of an object value).
  size_t key_at_ = std::string_view::npos;
  // Start of the last quoteless string that took a closing bracket into its text: the usual
  // cause of a missing '}' or ']' further down, named in that error.
  size_t greedy_string_ = std::string_view::npos;
};

void Reader::fail(size_t at, const std::string& what) const {
  throw HjsonError(source_ + ":" + where(at) + ": " + what);
}

std::string Reader::where(size_t at) const {
  at = std::min(at, text_.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else if (!is_continuation_byte(text_[i])) {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

std::string Reader::describe(size_t at) const {
  if (at >= text_.size()) return "end of input";
  const char c = text_[at];
  if (c == '\n' || c == '\r') return "end of line";
  if (c == '\t') return "a tab";
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("control character U+00") + kHex[u >> 4] + kHex[u & 0xF];
  }
  size_t len = 1;
  while (at + len < text_.size() && is_continuation_byte(text_[at + len])) ++len;
  std::string quoted(1, '\'');
  quoted.append(text_.substr(at, len));
  quoted.push_back('\'');
  return quoted;
}

std::string Reader::greedy_hint(size_t open) const {
  if (greedy_string_ == std::string_view::npos || greedy_string_ < open) return "";
  return "; the quoteless string at " + where(greedy_string_) +
         " runs to the end of its line, closing brackets included (quote it)";
}

size_t Reader::column_of(size_t at) {
  size_t from = 0, column = 0;
  if (column_pos_ != std::string_view::npos && column_pos_ <= at) {
    from = column_pos_;
    column = column_value_;
  }
  for (size_t i = from; i < at; ++i) {
    if (text_[i] == '\n') {
      column = 0;
    } else if (!is_continuation_byte(text_[i])) {
      ++column;
    }
  }
  column_pos_ = at;
  column_value_ = column;
  return column;
}

void Reader::skip_white() {
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    if (is_white(c)) {
      ++pos_;
    } else if (c == '#' || (c == '/' && is(pos_ + 1, '/'))) {
      const size_t eol = text_.find('\n', pos_);
      pos_ = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/' && is(pos_ + 1, '*')) {
      const size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) fail(pos_, "unterminated comment (missing '*/')");
      pos_ = close + 2;
    } else {
      return;
    }
  }
}

void Reader::expect_end() {
  skip_white();
  if (!at_end()) fail(pos_, "expected end of input, found " + describe(pos_));
}

Json Reader::parse_document() {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  if (const size_t bad = find_invalid_utf8(text_); bad != std::string_view::npos) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(text_[bad]);
    fail(bad, std::string("invalid UTF-8 (byte 0x") + kHex[u >> 4] + kHex[u & 0xF] + ")");
  }
  skip_white();
  if (is(pos_, '{') || is(pos_, '[')) {
    Json value = parse_value(0, Context::kRoot, nullptr);
    expect_end();
    return value;
  }
  // Without a bracket the root is an object without braces, or else a single value. When it
  // is neither, the object's error is the one that explains the usual mistake.
  const size_t start = pos_;
  std::optional<HjsonError> object_error;
  try {
    return parse_object(0, /*braceless=*/true);
  } catch (const HjsonError& e) {
    object_error = e;
  }
  pos_ = start;
  try {
    Json value = parse_value(0, Context::kRoot, nullptr);
    expect_end();
    return value;
  } catch (const HjsonError&) {
    throw *object_error;
  }
}

void Reader::note_line() {
  if (pos_ < line_pos_) line_pos_ = 0, line_ = 1;  // the root was read again from its start
  for (; line_pos_ < pos_ && line_pos_ < text_.size(); ++line_pos_)
    if (text_[line_pos_] == '\n') ++line_;
  (*lines_)[path_] = line_;
}

// Appends one reference token to a JSON pointer ("~" and "/" escaped).
void hjson_push_pointer_token(std::string& path, std::string_view token) {
  path += '/';
  for (char c : token) {
    if (c == '~')
      path += "~0";
    else if (c == '/')
      path += "~1";
    else
      path += c;
  }
}

Json Reader::parse_value(int depth, Context context, const std::string* key) {
  skip_white();
  if (lines_) note_line();
  if (!at_end()) {
    switch (text_[pos_]) {
      case '{':
        return parse_object(depth, /*braceless=*/false,
                            context == Context::kMember ? key : nullptr, key_at_);
      case '[':
        return parse_array(depth);
      case '"':
        return parse_quoted();
      case '\'':
        if (is(pos_ + 1, '\'') && is(pos_ + 2, '\'')) return parse_multiline();
        return parse_quoted();
      default:
        break;
    }
  }
  return parse_quoteless(context, key);
}

size_t Reader::leading_indent(size_t at) const {
  size_t start = at;
  while (start > 0 && text_[start - 1] != '\n') --start;
  for (size_t i = start; i < at; ++i)
    if (text_[i] != ' ' && text_[i] != '\t') return std::string_view::npos;
  return at - start;
}

Json Reader::parse_object(int depth, bool braceless, const std::string* owner, size_t owner_at) {
  const size_t open = pos_;
  // The first member that stands as far left as the owner's key: where a '}' was left out.
  const size_t owner_indent = owner ? leading_indent(owner_at) : std::string_view::npos;
  size_t stray = std::string_view::npos;
  std::string stray_key;
  if (depth >= kHjsonMaxDepth) {
    fail(open, "nesting deeper than " + std::to_string(kHjsonMaxDepth) + " levels");
  }
  if (!braceless) ++pos_;
  Json result = Json::object();
  auto& members = result.get_ref<Json::object_t&>();
  std::unordered_map<std::string, size_t> index;  // filled once the object grows large
  skip_white();
  while (true) {
    if (at_end()) {
      if (braceless) return result;
      if (stray != std::string_view::npos) {
        fail(stray, "the object of '" + *owner + "' opened at " + where(open) +
                        " is not closed (missing '}'): '" + stray_key +
                        "' stands as far left as '" + *owner + "', a '}' belongs before it" +
                        greedy_hint(open));
      }
      fail(pos_, "end of input inside the " +
                     (owner ? "object of '" + *owner + "'" : std::string("object")) +
                     " opened at " + where(open) + " (missing '}')" + greedy_hint(open));
    }
    if (!braceless && text_[pos_] == '}') {
      ++pos_;
      return result;
    }
    const size_t key_at = pos_;
    std::string key = parse_key(braceless);
    if (owner_indent != std::string_view::npos && stray == std::string_view::npos) {
      const size_t indent = leading_indent(key_at);
      if (indent != std::string_view::npos && indent <= owner_indent) {
        stray = key_at;
        stray_key = key;
      }
    }
    skip_white();
    if (!is(pos_, ':')) fail(pos_, "expected ':' after key '" + key + "'");
    ++pos_;
    key_at_ = key_at;
    const size_t path_size = path_.size();
    if (lines_) hjson_push_pointer_token(path_, key);
    Json value = parse_value(depth + 1, Context::kMember, &key);
    if (repeated_ && (index.empty() ? result.contains(key) : index.contains(key)))
      repeated_->push_back(path_);
    path_.resize(path_size);
    // A repeated key keeps its first position and takes the last value.
    if (members.size() < kIndexedObjectSize) {
      members[std::move(key)] = std::move(value);
    } else {
      if (index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members.begin()[i].first, i);
      }
      const auto [it, added] = index.emplace(key, members.size());
      if (added) {
        members.emplace_back(std::move(key), std::move(value));
      } else {
        members.begin()[it->second].second = std::move(value);
      }
    }
    skip_white();
    if (is(pos_, ',')) {
      ++pos_;
      skip_white();
    }
  }
}

Json Reader::parse_array(int depth) {
  const size_t open = pos_;
  if (depth >= kHjsonMaxDepth) {
    fail(open, "nesting deeper than " + std::to_string(kHjsonMaxDepth) + " levels");
  }
  ++pos_;
  Json result = Json::array();
  skip_white();
  while (true) {
    if (at_end()) {
      fail(pos_, "end of input inside the array opened at " + where(open) + " (missing ']')" +
                     greedy_hint(open));
    }
    if (text_[pos_] == ']') {
      ++pos_;
      return result;
    }
    const size_t path_size = path_.size();
    if (lines_) hjson_push_pointer_token(path_, std::to_string(result.size()));
    result.push_back(parse_value(depth + 1, Context::kElement, nullptr));
    path_.resize(path_size);
    skip_white();
    if (is(pos_, ',')) {
      ++pos_;
      skip_white();
    }
  }
}

std::string Reader::parse_key(bool braceless) {
  if (is(pos_, '"') || is(pos_, '\'')) return parse_quoted();
  // A quoteless key runs up to whitespace, a punctuator or the colon.
  const size_t start = pos_;
  while (!at_end() && !is_white(text_[pos_]) && !is_punctuator(text_[pos_])) ++pos_;
  if (pos_ == start) {
    fail(pos_, std::string(braceless ? "expected a key" : "expected a key or '}'") + ", found " +
                   describe(pos_));
  }
  return std::string(text_.substr(start, pos_ - start));
}

std::string Reader::parse_quoted() {
  const size_t open = pos_;
  const char quote = text_[pos_++];
  const size_t n = text_.size();
  std::string out;
  while (true) {
    size_t run = pos_;
    while (run < n && text_[run] != quote && text_[run] != '\\' && text_[run] != '\n' &&
           text_[run] != '\r') {
      ++run;
    }
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) fail(open, "unterminated string (missing closing quote)");
    const char c = text_[pos_];
    if (c == quote) {
      ++pos_;
      return out;
    }
    if (c != '\\') fail(pos_, "line break inside a quoted string (use ''' for multiline text)");
    const size_t escape_at = pos_++;
    if (at_end()) fail(open, "unterminated string (missing closing quote)");
    switch (text_[pos_]) {
      case '"':
      case '\'':
      case '\\':
      case '/':
        out += text_[pos_];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = parse_hex4(escape_at);
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail(escape_at, "unpaired surrogate in \\u escape (low half without a high half)");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!is(pos_ + 1, '\\') || !is(pos_ + 2, 'u')) {
            fail(escape_at, "unpaired surrogate in \\u escape (high half without a low half)");
          }
          pos_ += 2;
          const uint32_t low = parse_hex4(pos_ - 1);
          if (low < 0xDC00 || low > 0xDFFF) {
            fail(escape_at, "unpaired surrogate in \\u escape (high half without a low half)");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail(escape_at, "invalid escape in string: '\\' followed by " + describe(pos_));
    }
    ++pos_;
  }
}

// pos_ is on the 'u' of "\u"; leaves it on the last hex digit.
uint32_t Reader::parse_hex4(size_t escape_at) {
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    ++pos_;
    const char c = at_end() ? '\0' : text_[pos_];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      fail(escape_at, "invalid \\u escape (expected 4 hex digits)");
    }
    cp = cp * 16 + digit;
  }
  return cp;
}

// '''text''': the lines after the opening quotes lose as much leading whitespace as the
// opening quotes are indented; carriage returns are dropped, escapes are not interpreted,
// and a line break right before the closing quotes is not part of the text.
std::string Reader::parse_multiline() {
  const size_t open = pos_;
  const size_t indent = column_of(pos_);
  const size_t n = text_.size();
  auto skip_indent = [&] {
    for (size_t skip = indent; skip > 0 && pos_ < n && is_white(text_[pos_]) && text_[pos_] != '\n';
         --skip) {
      ++pos_;
    }
  };
  pos_ += 3;
  while (pos_ < n && is_white(text_[pos_]) && text_[pos_] != '\n') ++pos_;
  if (is(pos_, '\n')) {
    ++pos_;
    skip_indent();
  }
  std::string out;
  while (true) {
    size_t run = pos_;
    while (run < n && text_[run] != '\'' && text_[run] != '\n' && text_[run] != '\r') ++run;
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (at_end()) fail(open, "unterminated multiline string (missing closing ''')");
    const char c = text_[pos_];
    if (c == '\'') {
      if (is(pos_ + 1, '\'') && is(pos_ + 2, '\'')) {
        pos_ += 3;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
      }
      out += c;
      ++pos_;
    } else if (c == '\n') {
      out += c;
      ++pos_;
      skip_indent();
    } else {
      ++pos_;  // '\r'
    }
  }
}

// A value without quotes or brackets: true, false, null or a number when one of those is all
// there is before the end of the line, a comma, a closing bracket or a comment; otherwise a
// string running to the end of the line, trailing whitespace removed.
Json Reader::parse_quoteless(Context context, const std::string* key) {
  if (at_end() || is_punctuator(text_[pos_])) {
    std::string expected = "expected a value";
    if (context == Context::kMember) expected += " for key '" + *key + "'";
    if (context == Context::kElement) expected += " or ']'";
    fail(pos_, expected + ", found " + describe(pos_));
  }
  Json literal;
  if (parse_literal(&literal)) return literal;
  const size_t start = pos_;
  const size_t eol = std::min(text_.find_first_of("\r\n", pos_), text_.size());
  size_t end = eol;
  while (end > start && is_white(text_[end - 1])) --end;
  pos_ = eol;
  const std::string_view text = text_.substr(start, end - start);
  if (text.find_first_of("}]") != std::string_view::npos) greedy_string_ = start;
  return Json(std::string(text));
}

bool Reader::parse_literal(Json* out) {
  size_t end = pos_;
  Json value;
  if (text_.substr(pos_, 4) == "true") {
    value = true;
    end += 4;
  } else if (text_.substr(pos_, 5) == "false") {
    value = false;
    end += 5;
  } else if (text_.substr(pos_, 4) == "null") {
    end += 4;
  } else if (!parse_number(&end, &value)) {
    return false;
  }
  size_t next = end;
  while (next < text_.size() && is_white(text_[next]) && text_[next] != '\n' &&
         text_[next] != '\r') {
    ++next;
  }
  if (next < text_.size()) {
    const char c = text_[next];
    const bool ends = c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']' || c == '#' ||
                      (c == '/' && (is(next + 1, '/') || is(next + 1, '*')));
    if (!ends) return false;
  }
  pos_ = end;
  *out = std::move(value);
  return true;
}

// A number as JSON writes it, except that "1." (no fraction digits) is accepted. Integers
// stay integers while they fit int64 or uint64. A real too large for a double is not a number
// (the caller reads it as text); one too small becomes zero.
bool Reader::parse_number(size_t* end, Json* out) const {
  const size_t start = pos_;
  size_t i = pos_;
  const bool negative = is(i, '-');
  if (negative) ++i;
  const size_t int_start = i;
  while (i < text_.size() && is_digit(text_[i])) ++i;
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || (int_digits > 1 && text_[int_start] == '0')) return false;
  bool real = false;
  size_t fraction_zeros = 0;  // zeros right after the point, before any other digit
  if (is(i, '.')) {
    real = true;
    ++i;
    bool leading = true;
    while (i < text_.size() && is_digit(text_[i])) {
      leading = leading && text_[i] == '0';
      if (leading) ++fraction_zeros;
      ++i;
    }
  }
  long exponent = 0;
  if (is(i, 'e') || is(i, 'E')) {
    real = true;
    ++i;
    const bool exponent_negative = is(i, '-');
    if (is(i, '-') || is(i, '+')) ++i;
    const size_t exponent_start = i;
    while (i < text_.size() && is_digit(text_[i])) {
      exponent = std::min(exponent * 10 + (text_[i] - '0'), 1'000'000L);
      ++i;
    }
    if (i == exponent_start) return false;
    if (exponent_negative) exponent = -exponent;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + i;
  if (!real) {
    int64_t as_int = 0;
    if (std::from_chars(first, last, as_int).ec == std::errc()) {
      *out = as_int;
      *end = i;
      return true;
    }
    uint64_t as_unsigned = 0;
    if (!negative && std::from_chars(first, last, as_unsigned).ec == std::errc()) {
      *out = as_unsigned;
      *end = i;
      return true;
    }
  }
  double as_double = 0;
  const auto [ptr, ec] = std::from_chars(first, last, as_double);
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude: the value lies below 10^magnitude and at or above 10^(magnitude-1).
    const bool int_is_zero = text_[int_start] == '0';
    const long magnitude = int_is_zero ? exponent - static_cast<long>(fraction_zeros)
                                       : static_cast<long>(int_digits) + exponent;
    if (magnitude > 0) return false;
    as_double = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return false;
  }
  *out = as_double;
  *end = i;
  return true;
}

}  // namespace

nlohmann::ordered_json parse_hjson(std::string_view text, const std::string& source_name) {
  return Reader(text, source_name).parse_document();
}

nlohmann::ordered_json parse_hjson(std::string_view text, const std::string& source_name,
                                   HjsonLines* lines, std::vector<std::string>* repeated) {
  return Reader(text, source_name, lines, repeated).parse_document();
}

nlohmann::ordered_json parse_hjson_file(const std::string& path, HjsonLines* lines,
                                        std::vector<std::string>* repeated) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) throw HjsonError(path + ": cannot open file: " + std::strerror(errno));
  std::string content;
  char buffer[64 * 1024];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, got);
  if (std::ferror(file.get()))
    throw HjsonError(path + ": cannot read file: " + std::strerror(errno));
  // Text mode: every line break, CR LF and a lone CR included, reaches the parser as LF.
  std::string text;
  text.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      text += content[i];
    } else if (i + 1 == content.size() || content[i + 1] != '\n') {
      text += '\n';
    }
  }
  return parse_hjson(text, path, lines, repeated);
}

}  // namespace zeb
