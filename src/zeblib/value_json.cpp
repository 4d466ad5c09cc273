#include "zeblib/value_json.h"

#include <cmath>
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
      if (!std::isfinite(x)) return v.repr();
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
      for (const auto& [k, e] : v.as_map()) o[k] = value_to_json(e);
      return o;
    }
  }
  return nullptr;
}

}  // namespace zeb
