/*
 * Holds a node's keyed values in two maps: d for description and state, _overrides for values that
 * _get prefers over d. The signal look-ups and configured read d alone, so an override cannot
 * redirect a signal, while number goes through _get and sees overrides.
 */
#include "zebsimulator/node.h"

#include "zeblib/errors.h"

namespace zeb {

Node::Node(std::string name_) : name(std::move(name_)) {}

Node::~Node() = default;

Value Node::_get(std::string_view key, const Value& fallback) const {
  const Value* o = _overrides.find(key);
  // A null override means none is set, so d decides; a null stored in d is returned as it is, not
  // replaced by the fallback.
  if (o && !o->is_null()) return *o;
  const Value* v = d.find(key);
  return v ? *v : fallback;
}

Map Node::get_info() const { return {}; }

size_t Node::declared_count() const {
  // Counted once, at the first call, so that call must come before any undeclared key is stored.
  // With 6 keys then and 7 later, one is undeclared.
  if (declared_ == kNotCounted) declared_ = _overrides.size();
  return declared_;
}

bool Node::declares_override(std::string_view key) const {
  size_t n = declared_count();
  for (const auto& [k, v] : _overrides) {
    // The first n entries are taken as the declared ones, which relies on the map iterating in
    // insertion order.
    if (n-- == 0) break;
    if (k == key) return true;
  }
  return false;
}

size_t Node::undeclared_override_count() const { return _overrides.size() - declared_count(); }

void Node::set_override(std::string_view key, Value value) {
  // Clearing an undeclared key removes its entry and lowers the undeclared count; a declared key
  // stays, holding null.
  if (value.is_null() && !declares_override(key)) {
    _overrides.erase(key);
    return;
  }
  declared_count();
  _overrides.set(key, std::move(value));
}

std::string Node::str() const { return Value(d).repr(); }

void Node::from_dict(const Map& description) {
  for (const auto& [key, value] : description) d.set(key, value);
}

Contents Node::add_contents(NodeMap&, const Contents&, double, double) {
  throw StructureError(name + " cannot receive material");
}

double Node::get_amount() { throw StructureError(name + " has no amount"); }

bool Node::configured(std::string_view key) const {
  const Value* v = d.find(key);
  return v && v->truthy();
}

const std::string& Node::signal_name(std::string_view key) const {
  const Value* v = d.find(key);
  if (!v || v->is_null())
    throw StructureError(name + ": key '" + std::string(key) + "' is missing");
  if (!v->is_str())
    throw StructureError(name + ": key '" + std::string(key) + "' must name a signal, got " +
                         v->repr());
  return v->as_str();
}

Value Node::read(const SignalMemory& io, std::string_view key) const {
  return io.get(signal_name(key));
}

double Node::number(std::string_view key) const {
  Value v = _get(key);
  if (!v.is_number())
    throw ValueError(name + ": key '" + std::string(key) + "' must be a number, got " +
                     (v.is_null() ? std::string("nothing") : v.repr()));
  return v.as_real();
}

}  // namespace zeb
