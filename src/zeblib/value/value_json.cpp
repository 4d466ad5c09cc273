/*
 * Converts between JSON trees and Value, and writes a Value straight out as JSON text. Reading
 * walks the tree recursively and carries the nesting depth along; writing recurses the same way,
 * either into a new tree or onto the end of a string the caller owns. The two writers have to
 * agree kind by kind, since the text must match a dump of the tree. No state is kept between
 * calls.
 */
#include "zeblib/value/value_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <limits>

namespace zeb {

namespace {

Value value_from_json_at(const nlohmann::ordered_json& j, size_t depth) {
  using T = nlohmann::ordered_json::value_t;
  // Scalars are not refused for their depth: with the limit at 512, the 512th nested list may
  // still hold numbers, which arrive here with depth 513, while a list or map at 513 throws.
  if (depth > kMaxValueDepth && (j.is_array() || j.is_object())) {
    throw ValueError("a value nested deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<int64_t>());
    // The library's parser stores a non-negative integer as unsigned, so an ordinary 5 comes
    // through here and must still end as an integer. 9223372036854775807 is the largest that does;
    // 9223372036854775808 becomes a real.
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case T::number_float:
      return Value(j.get<double>());
    case T::string:
      return Value(j.get<std::string>());
    case T::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(value_from_json_at(e, depth + 1));
      return Value(std::move(l));
    }
    case T::object: {
      Map m;
      m.reserve(j.size());
      for (const auto& [k, e] : j.items()) m.set(k, value_from_json_at(e, depth + 1));
      return Value(std::move(m));
    }
    // A binary node has no counterpart among the cases above, so it leaves the switch and becomes
    // null.
    case T::binary:
      break;
  }
  return Value();
}

}  // namespace

// The outermost value counts as level 1.
Value value_from_json(const nlohmann::ordered_json& j) { return value_from_json_at(j, 1); }

nlohmann::ordered_json value_to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kBool:
      return v.truthy();
    case Value::Kind::kInt:
      return v.as_int();
    case Value::Kind::kReal: {
      double x = v.as_real();
      if (!std::isfinite(x)) return nullptr;
      return x;
    }
    case Value::Kind::kStr:
      return v.as_str();
    case Value::Kind::kList: {
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.as_list()) a.push_back(value_to_json(e));
      return a;
    }
    case Value::Kind::kMap: {
      auto o = nlohmann::ordered_json::object();
      // Indexing an ordered_json object appends a key it does not hold yet, which keeps the map's
      // order.
      for (const auto& [k, e] : v.as_map()) o[k] = value_to_json(e);
      return o;
    }
  }
  return nullptr;
}

namespace {

using Json = nlohmann::ordered_json;

// Plain text needs no escape and no UTF-8 check: printable ASCII without quote or backslash.
bool plain_text(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

// Appends `before`, then `s` as a JSON string, then `after` (each '\0' for nothing): a map's
// separator, key and colon go in with one growth of `out`, as a snapshot writes thousands.
void append_string(std::string& out, std::string_view s, char before = '\0', char after = '\0') {
  if (plain_text(s)) {
    const size_t at = out.size();
    // Two quotes, plus one byte for each separator given, as the comparisons add 0 or 1: the key
    // ab between a comma and a colon takes 2 + 2 + 1 + 1 = 6 bytes.
    out.resize(at + s.size() + 2 + (before != '\0') + (after != '\0'));
    // Taken only after the resize, which may move the buffer; for the same reason `s` must not
    // view into `out`.
    char* p = out.data() + at;
    if (before != '\0') *p++ = before;
    *p++ = '"';
    std::memcpy(p, s.data(), s.size());
    p += s.size();
    *p++ = '"';
    if (after != '\0') *p = after;
    return;
  }
  if (before != '\0') out += before;
  // Escapes and the replacement of bytes that are not UTF-8 as the library writes them.
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (after != '\0') out += after;
}

}  // namespace

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.append("null", 4);
      return;
    case Value::Kind::kBool:
      if (v.truthy())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case Value::Kind::kInt: {
      // The digits std::to_string gives, without a string of their own.
      std::array<char, 24> digits{};
      // The longest int64, -9223372036854775808, has 20 characters, so 24 are enough.
      const auto res = std::to_chars(digits.data(), digits.data() + digits.size(), v.as_int());
      out.append(digits.data(), static_cast<size_t>(res.ptr - digits.data()));
      return;
    }
    case Value::Kind::kReal: {
      const double x = v.as_real();
      // The library's to_chars below accepts finite values only, so this test has to come first.
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      // The library's shortest round-trip form, as its serializer writes a double.
      std::array<char, 64> buffer{};
      char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), x);
      out.append(buffer.data(), static_cast<size_t>(end - buffer.data()));
      return;
    }
    case Value::Kind::kStr:
      append_string(out, v.as_str());
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap:
      append_json(out, v.as_map());
      return;
  }
}

void append_json(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, e] : m) {
    // The comma goes in with the key that follows it, so an empty map gives {} and the last member
    // leaves no trailing comma.
    append_string(out, k, first ? '\0' : ',', ':');
    first = false;
    append_json(out, e);
  }
  out += '}';
}

}  // namespace zeb
