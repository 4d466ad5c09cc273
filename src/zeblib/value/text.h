// Text conversions shared by the readers of the control system's files: character encodings
// through the C library's iconv, and the strict number forms of INI values. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeb {

// `in` converted from encoding `from` to encoding `to` (iconv names, such as "cp1250" and
// "UTF-8"). nullopt when a byte sequence is undefined in `from` or a character has no form in
// `to`; `bad_offset` then receives the offset of the offending input byte. ValueError when an
// encoding is unknown.
std::optional<std::string> convert_encoding(std::string_view in, const std::string& from,
                                            const std::string& to, size_t* bad_offset);

// The blanks trimmed around INI keys, values and lines, and around the numbers below.
inline constexpr std::string_view kIniBlanks = " \t\v\f";
std::string_view trim_blanks(std::string_view s);

// A whole number: optional sign and decimal digits, blanks around allowed; nullopt for anything
// else (an empty text, "2.0", "x", "12 ; remark") and for values beyond 64 bits.
std::optional<int64_t> parse_int(std::string_view text);

// A real in decimal notation with optional fraction and exponent ("2", "2.", ".5", "1e-3"),
// blanks around allowed; nullopt for anything else ("inf", "2,5"). Magnitudes beyond a double
// give infinity or zero.
std::optional<double> parse_real(std::string_view text);

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF included), or npos when all of it does.
size_t find_invalid_utf8(std::string_view s);

// Appends code point `cp` (at most 0x10FFFF) to `out` in UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// `text` safe to put in a log line: CR, LF, tab and every other control character (and DEL)
// become "\r", "\n", "\t" or "\xNN", and a backslash becomes "\\", so text from outside
// can neither end a line nor forge one.
std::string escape_control(std::string_view text);

// Edits (insertions, deletions, substitutions of one byte) that turn `a` into `b`; with
// `ignore_case` ASCII letters match their other case. Names the closest key or signal to a
// misspelt one.
size_t edit_distance(std::string_view a, std::string_view b, bool ignore_case = false);

}  // namespace zeb
