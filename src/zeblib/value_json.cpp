/*
 * Maps JSON trees to Value and back, and also writes a Value directly as JSON text. Each direction
 * is a switch on the kind of the node that calls itself for the members of lists and maps. The
 * text writer appends to one string passed down through the recursion, and its two overloads call
 * each other for nested maps. Its output has to stay in step with the tree writer's choices, such
 * as null for a real that is not finite.
 */
#include "zeblib/value_json.h"

#include <array>
#include <cmath>
#include <string>
#include <limits>

namespace zeb {

Value value_from_json(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded:
      return Value();
    case T::boolean:
      return Value(j.get<bool>());
    case T::number_integer:
      return Value(j.get<int64_t>());
    case T::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Compared as unsigned, before any cast to signed: 18446744073709551615 goes on to become a
      // real, where a plain cast would make it -1.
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
      for (const auto& e : j) l.push_back(value_from_json(e));
      // Moved, so that a large nested list is handed over without copying its elements.
      return Value(std::move(l));
    }
    case T::object: {
      Map m;
      m.reserve(j.size());
      for (const auto& [k, e] : j.items()) m.set(k, value_from_json(e));
      return Value(std::move(m));
    }
    case T::binary:
      break;
  }
  return Value();
}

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
      // Started as an explicit array, so that an empty list gives [] and not the null of a
      // default-constructed tree; the map case does the same for {}.
      auto a = nlohmann::ordered_json::array();
      for (const auto& e : v.as_list()) a.push_back(value_to_json(e));
      return a;
    }
    case Value::Kind::kMap: {
      auto o = nlohmann::ordered_json::object();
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

// Writes only the quoted string; separators are left to the caller. The quick path copies the
// bytes as they are, and an empty string takes it too, giving just the two quotes. Anything else
// goes through a temporary JSON string, whose dump brings its own quotes.
void append_string(std::string& out, std::string_view s) {
  if (plain_text(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and the replacement of bytes that are not UTF-8 as the library writes them.
  out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.truthy() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::kReal: {
      const double x = v.as_real();
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      // The library's shortest round-trip form, as its serializer writes a double.
      std::array<char, 64> buffer{};
      // The text is not null-terminated, so its length comes from the returned end pointer. A
      // whole real keeps its fraction, 2.0 being written as 2.0, and so reads back as a real.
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
        // Cleared before the recursive call; each nested list has a flag of its own.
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
    if (!first) out += ',';
    first = false;
    // Keys take the same path as string values, so a quote inside a key is escaped as well.
    append_string(out, k);
    out += ':';
    append_json(out, e);
  }
  out += '}';
}

}  // namespace zeb
