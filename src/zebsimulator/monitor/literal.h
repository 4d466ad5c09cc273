// Reads the value part of an operator's override request. The text is taken as a literal:
// integers, reals (with a decimal point or an exponent), strings in single or double quotes
// with backslash escapes, True, False, None, lists, tuples and sets (both become lists) and
// maps, nested; a leading minus is allowed on numbers. Text that is no such literal is read as
// the body of a double-quoted string, so a bare word gives that word as text. Pure functions,
// callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zeblib/value/value.h"

namespace zeb {

// The value of `text` as a literal, or nothing when it is not one. Nesting deeper than
// kMaxLiteralDepth brackets is not read as a literal.
std::optional<Value> parse_literal(std::string_view text);

// The override value the operator meant: the literal when `text` is one, else the text as the
// body of a double-quoted string with its escapes applied; nothing when both fail (an
// unescaped double quote, a line break, a lone trailing backslash, a broken escape). When it
// fails and `reason` is given, *reason says what is wrong and where ("a line break at
// character 3").
std::optional<Value> parse_override_value(std::string_view text, std::string* reason = nullptr);

inline constexpr int kMaxLiteralDepth = 64;

}  // namespace zeb
