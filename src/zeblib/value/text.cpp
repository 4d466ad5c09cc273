/*
 * Converts and checks text byte by byte, without depending on the locale for numbers. Both number
 * parsers trim blanks, take the sign off themselves and check the digits before calling
 * std::from_chars, whose own grammar is different. Failures in the text come back as nullopt or an
 * offset, while an unknown encoding name throws. The UTF-8, escaping and edit-distance functions
 * stand alone and work on bytes, not characters.
 */
#include "zeblib/value/text.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "zeblib/value/errors.h"

namespace zeb {

// The result is a view into the caller's text and must not outlive it. CR and LF are not in the
// blank set, so they stay.
std::string_view trim_blanks(std::string_view s) {
  const size_t first = s.find_first_not_of(kIniBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kIniBlanks);
  return s.substr(first, last - first + 1);
}

namespace {

bool all_digits(std::string_view s) {
  // Rejecting empty text here is what makes a lone sign, or an exponent without digits, fail in
  // the parsers below.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> convert_encoding(std::string_view in, const std::string& from,
                                            const std::string& to, size_t* bad_offset) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw ValueError("unknown text encoding '" + from + "' or '" + to + "'");
  }
  std::string out;
  // The size is a first guess; the loop doubles it whenever iconv reports a full buffer.
  out.resize(in.size() * 2 + 16);
  // iconv takes a non-const pointer but does not modify the input bytes.
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t done = 0;
  std::optional<std::string> result;
  for (;;) {
    // Recomputed on each pass because resize() may move the buffer. `done` keeps the output
    // already written, and iconv has advanced src, so conversion resumes where it stopped.
    char* dst = out.data() + done;
    size_t dst_left = out.size() - done;
    const size_t rc = iconv(cd, src_left ? &src : nullptr, &src_left, &dst, &dst_left);
    done = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1) && src_left == 0) {
      out.resize(done);
      result = std::move(out);
      break;
    }
    if (rc == static_cast<size_t>(-1) && errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (undefined byte or unrepresentable character) or EINVAL (truncated sequence).
    *bad_offset = in.size() - src_left;
    // iconv leaves src at the start of the sequence it could not convert, so the bytes consumed
    // give the offset. The result stays nullopt, and the descriptor is still closed below.
    break;
  }
  iconv_close(cd);
  return result;
}

std::optional<int64_t> parse_int(std::string_view text) {
  std::string_view s = trim_blanks(text);
  bool negative = false;
  // One sign is accepted, directly before the digits: "+-5" and "- 5" both fail the digit check.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Accumulate as unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // Digits beyond 64 unsigned bits are caught here; the signed limits are tested next.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive. -9223372036854775808 has a
    // magnitude of kMax + 1, which cannot be cast to int64_t and negated, so the minimum is
    // returned directly.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view s = trim_blanks(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Check the whole grammar first: digits [. digits] | . digits, then [e [sign] digits].
  size_t i = 0;
  const size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t mantissa_digits = i - int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t frac_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    mantissa_digits += i - frac_start;
  }
  // Digits on either side of the point will do, so "2." and ".5" pass while "." and an empty text
  // fail. This also stops "inf" and "nan", which std::from_chars would accept.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return std::nullopt;
    i = s.size();
  }
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest is infinity or zero. Which one follows
    // from the decimal exponent of the first significant digit.
    const size_t e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    // Without a point, find() gives npos and the minimum places the point after the last digit.
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // For "1e400" this gives 1, and adding 400 makes 401, so infinity. For "0.001e-400" it gives
    // -3, then -403, so zero.
    long exponent =
        first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point);
    if (e != std::string_view::npos) {
      std::string_view ex = s.substr(e + 1);
      const bool ex_negative = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
      // Exponents beyond this cannot be balanced by any realistic number of digits.
      long ex_value = ex.size() > 9 ? 1000000000L : std::stol(std::string(ex));
      exponent += ex_negative ? -ex_value : ex_value;
    }
    value = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // Applying the sign last also covers the out-of-range results: "-1e400" gives minus infinity and
  // "-0" gives negative zero.
  return negative ? -value : value;
}

// The first byte marks the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates and values above the limit are not checked, so the caller must exclude them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string escape_control(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a signed char, bytes from 0x80 up would be negative and count as control characters.
    // Unsigned, they pass through, which keeps UTF-8 text intact.
    auto c = static_cast<unsigned char>(ch);
    // Escaping the backslash keeps the output unambiguous: a real line feed and a typed backslash
    // followed by n come out differently.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

size_t edit_distance(std::string_view a, std::string_view b, bool ignore_case) {
  auto same = [ignore_case](char x, char y) {
    if (!ignore_case) return x == y;
    // The casts are required because std::tolower is undefined for negative values other than EOF.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  // One row of the distance table is enough. Before pass i, row[j] is the distance from the first
  // i - 1 bytes of a to the first j bytes of b; at the start that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value is saved before being overwritten, since the next column needs it as its
      // diagonal. For "ab" to "b" the last cell goes 1, 1, 1: one deletion.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or npos.
size_t find_invalid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    // Narrowing the second byte excludes bad code points without decoding them. After E0 or F0 a
    // lower byte would be an overlong form, after ED a higher one a surrogate (ED A0 80 is
    // U+D800), and after F4 a higher one exceeds U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
      // and by F5 and above.
      return i;
    }
    // The length test comes first so that no read passes the end. A truncated or broken sequence
    // is reported at its lead byte, not at the byte that failed.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace zeb
