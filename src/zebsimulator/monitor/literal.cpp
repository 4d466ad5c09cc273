/*
 * Turns an operator's text into a Value by recursive descent. LiteralParser::value() looks at the
 * next character and hands over to the reader for brackets, strings, numbers or words, and the
 * bracket readers call value() again for their items. They share one cursor, pos_, and one nesting
 * count, depth_; an empty optional from one of them is passed up and ends the parse.
 * parse_override_value() tries this first and otherwise reads the text as the body of a string,
 * using the same read_escape() as quoted strings do.
 */
#include "zebsimulator/monitor/literal.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zeblib/value/text.h"

namespace zeb {
namespace {

// The cast matters: isalnum() is undefined for negative values, which bytes above 127 have where
// char is signed.
bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `n` hex digits at `pos`.
bool read_hex(std::string_view s, size_t& pos, int n, uint32_t& cp) {
  // `pos` moves only on success; on failure `cp` may hold part of the number.
  if (pos + n > s.size()) return false;
  cp = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    int v = is_digit(c)              ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) return false;
    // Eight digits, the most asked for, just fill the 32 bits. "41" gives 4 * 16 + 1 = 65, the
    // letter A.
    cp = cp * 16 + v;
  }
  pos += n;
  return true;
}

// Applies the escape whose backslash is at `pos`; leaves `pos` after it. False for an escape
// that cannot be read (truncated hex, a code point outside Unicode or a surrogate, a named
// character). An unknown escape keeps its backslash.
bool read_escape(std::string_view s, size_t& pos, std::string& out) {
  ++pos;  // the backslash
  if (pos >= s.size()) return false;
  char c = s[pos++];
  switch (c) {
    case '\n':  // line continuation
      return true;
    case '\r':
      // A carriage return and line feed count as one line break, so both are dropped.
      if (pos < s.size() && s[pos] == '\n') ++pos;
      return true;
    case '\\':
      out += '\\';
      return true;
    case '\'':
      out += '\'';
      return true;
    case '"':
      out += '"';
      return true;
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      uint32_t cp;
      if (!read_hex(s, pos, c == 'x' ? 2 : c == 'u' ? 4 : 8, cp)) return false;
      // This check comes before the append, so `out` receives only code points that UTF-8 can
      // encode.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      append_utf8(out, cp);
      return true;
    }
    case 'N':
      return false;
    default:
      // One to three octal digits: "\101" goes 1, 8, 65 and gives A. The largest, "\777", is code
      // point 511, so the surrogate and range checks above are not needed here.
      if (c >= '0' && c <= '7') {
        uint32_t cp = c - '0';
        for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
          cp = cp * 8 + (s[pos++] - '0');
        append_utf8(out, cp);
        return true;
      }
      out += '\\';
      out += c;
      return true;
  }
}

// Good for one parse, since the cursor is never reset. It keeps a view, so the text must outlive
// it.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  std::optional<Value> parse() {
    std::optional<Value> v = value();
    skip_space();
    // The whole text has to be used up: "1 2" reads a 1 and is then refused for what follows.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') {
        pos_ += 2;  // line continuation
      } else {
        break;
      }
    }
  }
  // Skips white space even when `c` is not there, so a failed try may still move the cursor up to
  // the next token.
  bool eat(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Returns NUL at the end of the text, a character that starts no value, so value() fails there
  // without a check of its own.
  char peek() {
    skip_space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  std::optional<Value> value() {
    char c = peek();
    if (c == '[' || c == '(' || c == '{') {
      // Bounds the recursion, and with it the stack a request can use: 64 nested brackets are
      // read, the 65th is refused. depth_ is not restored here because the failure ends the whole
      // parse.
      if (++depth_ > kMaxLiteralDepth) return std::nullopt;
      std::optional<Value> v = c == '[' ? list(']') : c == '(' ? tuple() : braces();
      --depth_;
      return v;
    }
    if (c == '\'' || c == '"') return strings();
    // Spaces may follow the minus, so "- 5" is -5. A second minus is refused, as number() finds no
    // digit there.
    if (c == '-') {
      ++pos_;
      skip_space();
      return number(true);
    }
    if (is_digit(c) || c == '.') return number(false);
    // The word is taken whole before it is compared, so "Trueish" is not read as True. Any other
    // character gives an empty word and fails.
    size_t start = pos_;
    while (pos_ < s_.size() && is_ident(s_[pos_])) ++pos_;
    std::string_view word = s_.substr(start, pos_ - start);
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    return std::nullopt;
  }

  // Items up to `close`, a trailing comma allowed.
  std::optional<List> items(char close) {
    List out;
    // Testing for `close` before each item is what allows "[]" and "[1,]"; "[,]" fails because
    // value() finds nothing at the comma.
    while (!eat(close)) {
      std::optional<Value> v = value();
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      if (!eat(',')) {
        if (!eat(close)) return std::nullopt;
        break;
      }
    }
    return out;
  }

  std::optional<Value> list(char close) {
    ++pos_;
    std::optional<List> l = items(close);
    if (!l) return std::nullopt;
    return Value(std::move(*l));
  }

  // "(x)" is x itself; "()", "(x,)" and "(x, y)" are tuples, read as lists.
  std::optional<Value> tuple() {
    ++pos_;
    if (eat(')')) return Value(List{});
    std::optional<Value> first = value();
    if (!first) return std::nullopt;
    // No comma came before the bracket, so the parentheses only group, and the value is returned
    // unwrapped.
    if (eat(')')) return first;
    if (!eat(',')) return std::nullopt;
    // items() accepts the bracket at once, so "(x,)" becomes a list of one.
    std::optional<List> rest = items(')');
    if (!rest) return std::nullopt;
    List out{std::move(*first)};
    for (auto& v : *rest) out.push_back(std::move(v));
    return Value(std::move(out));
  }

  // Decides what may be a map key or a set element. Tuples have already become lists by now, so
  // they are refused along with them.
  static bool hashable(const Value& v) {
    if (v.is_map()) return false;
    if (v.is_list()) return false;
    return true;
  }

  // "{}" is an empty map; "{k: v, ...}" a map; "{a, b}" a set, read as a list of the distinct
  // elements in first-seen order.
  std::optional<Value> braces() {
    ++pos_;
    if (eat('}')) return Value(Map{});
    // The first element is read before it is known whether this is a map or a set; a colon after
    // it decides.
    std::optional<Value> first = value();
    if (!first || !hashable(*first)) return std::nullopt;
    if (eat(':')) {
      Map m;
      std::optional<Value> key = std::move(first);
      for (;;) {
        std::optional<Value> v = value();
        if (!v) return std::nullopt;
        // Map keys are text, so a key of another kind goes in as its str() form.
        m.set(key->is_str() ? key->as_str() : key->str(), std::move(*v));
        if (!eat(',')) return eat('}') ? std::optional<Value>(Value(std::move(m))) : std::nullopt;
        if (eat('}')) return Value(std::move(m));
        key = value();
        if (!key || !hashable(*key) || !eat(':')) return std::nullopt;
      }
    }
    List set{std::move(*first)};
    if (!eat('}')) {
      if (!eat(',')) return std::nullopt;
      std::optional<List> rest = items('}');
      if (!rest) return std::nullopt;
      for (auto& v : *rest) {
        if (!hashable(v)) return std::nullopt;
        bool seen = false;
        // Compares with each element kept so far: "{1, 2, 1}" gives the list 1, 2.
        for (const auto& e : set) seen = seen || e == v;
        if (!seen) set.push_back(std::move(v));
      }
    }
    return Value(std::move(set));
  }

  // One or more adjacent quoted strings, joined.
  std::optional<Value> strings() {
    std::string out;
    // peek() skips the space between pieces, so 'ab' "cd" gives abcd. The pieces may use different
    // quotes.
    while (peek() == '\'' || peek() == '"') {
      char quote = s_[pos_++];
      for (;;) {
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == quote) {
          ++pos_;
          break;
        }
        // A raw line break or NUL ends the literal as unreadable; written as an escape, it is
        // accepted.
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        if (c == '\\') {
          if (!read_escape(s_, pos_, out)) return std::nullopt;
        } else {
          out += c;
          ++pos_;
        }
      }
    }
    return Value(std::move(out));
  }

  // The caller has already passed the minus, so the digits start at the cursor and `negative`
  // carries the sign.
  std::optional<Value> number(bool negative) {
    size_t start = pos_;
    size_t int_digits = 0, frac_digits = 0;
    bool real = false;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++int_digits;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++frac_digits;
    }
    // One side of the point may be empty, as in "5." or ".5", but not both.
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      real = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t exp_digits = 0;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    // Refuses a number that runs on, such as "12ab", "1_000" or "1.2.3", instead of taking the
    // part before it.
    if (pos_ < s_.size() && (is_ident(s_[pos_]) || s_[pos_] == '.')) return std::nullopt;
    // The sign is put back before the conversion because the lowest 64-bit integer,
    // -9223372036854775808, has no positive counterpart that fits.
    std::string text = (negative ? "-" : "") + std::string(s_.substr(start, pos_ - start));
    if (!real) {
      // "0", "00" are zero; other integers have no leading zero.
      std::string_view digits = s_.substr(start, pos_ - start);
      // So "00" passes as zero while "007" is refused here; parse_override_value() then takes it
      // as text.
      if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != digits.npos)
        return std::nullopt;
      int64_t i;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && end == text.data() + text.size()) return Value(i);
      // Integers beyond 64 bits are kept as the nearest real.
    }
    // A real too large for a double, such as 1e999, comes out infinite and is still returned;
    // override_refusal() and force_refusal() turn it down later.
    return Value(std::strtod(text.c_str(), nullptr));
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Value> parse_literal(std::string_view text) { return LiteralParser(text).parse(); }

std::optional<Value> parse_override_value(std::string_view text, std::string* reason) {
  // The literal wins: True gives a boolean and 12 a number, while 'True' in quotes gives text. A
  // bare word such as open fails here and is read as text below.
  if (std::optional<Value> v = parse_literal(text)) return v;
  auto fail = [reason](std::string why, size_t pos) -> std::optional<Value> {
    // Positions are byte offsets counted from 1: an offset of 2 is reported as character 3.
    if (reason) *reason = std::move(why) + " at character " + std::to_string(pos + 1);
    return std::nullopt;
  };
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '"')
      return fail("a double quote outside quotes (escape it as \\\" or quote the text)", pos);
    if (c == '\n' || c == '\r') return fail("a line break", pos);
    if (c == '\0') return fail("a NUL character", pos);
    if (c == '\\') {
      // read_escape() moves `pos` even when it fails, so the place of the backslash is kept for
      // the message.
      size_t at = pos;
      if (!read_escape(text, pos, out)) {
        return fail(at + 1 == text.size() ? "a lone backslash at the end of the text"
                                          : "a backslash escape that cannot be read",
                    at);
      }
    } else {
      out += c;
      ++pos;
    }
  }
  // Empty text ends up here too and gives an empty string. Spaces around a bare word are kept, as
  // nothing on this path trims them.
  return Value(std::move(out));
}

}  // namespace zeb
