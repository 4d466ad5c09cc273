/*
 * Finds the values behind a node's keys without repeated text look-ups: a Key's id leads to a slot
 * of the node's class, the slot to a remembered position in one map, the position to the value.
 * Positions hold only under the map layout they were taken from. Signal indexes and linked nodes
 * are remembered likewise, checked against the signal's text and the registry's version. The const
 * readers fill these caches without a lock, so calls on one node must not overlap; only the
 * class-wide slots are guarded by mutexes and atomics.
 */
#include "zebsimulator/core/node.h"

#include <atomic>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "zeblib/value/errors.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

namespace {
std::atomic<uint32_t> g_key_count{0};
}  // namespace

// Keeps a view, not a copy: the text must outlive the Key, as the template argument behind a _key
// literal does.
Key::Key(std::string_view name) : name_(name), id_(g_key_count.fetch_add(1)) {}

struct KeySlots::Rest {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> slots;  // ids past the chunks
};

KeySlots::KeySlots() : rest_(std::make_unique<Rest>()) {
  for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
}

KeySlots::~KeySlots() {
  for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

// Gives the next free slot, looking again under the lock because another thread may have given it
// since given() failed. Id 600 lies in chunk 2, entry 88; with five slots given so far, the entry
// becomes 6 and slot 5 is returned.
uint32_t KeySlots::assign(uint32_t id) {
  std::lock_guard lock(rest_->mutex);
  if (id >= kChunks * kChunk) {
    // Ids from 16384 on end here at every call, since given() refuses them; the table then answers
    // with the slot already given.
    auto [it, added] = rest_->slots.try_emplace(id, count_.load(std::memory_order_relaxed));
    if (added) count_.fetch_add(1, std::memory_order_release);
    return it->second;
  }
  std::atomic<uint32_t>* c = chunks_[id / kChunk].load(std::memory_order_relaxed);
  if (!c) {
    // The entries start at 0, meaning no slot yet. The release store pairs with the acquire load
    // in given(), so a reader that sees the chunk also sees its zeros.
    c = new std::atomic<uint32_t>[kChunk]();
    chunks_[id / kChunk].store(c, std::memory_order_release);
  }
  std::atomic<uint32_t>& entry = c[id % kChunk];
  if (const uint32_t s = entry.load(std::memory_order_relaxed)) return s - 1;  // given meanwhile
  const uint32_t s = count_.load(std::memory_order_relaxed);
  // The count first, so that a node that reads the slot finds room for it in size().
  count_.store(s + 1, std::memory_order_release);
  entry.store(s + 1, std::memory_order_release);
  return s;
}

KeySlots& KeySlots::of(const std::type_info& type) {
  static std::mutex mutex;
  static std::unordered_map<std::type_index, std::unique_ptr<KeySlots>> by_class;
  std::lock_guard lock(mutex);
  // The map holds pointers, so a KeySlots stays at its address when the table grows and nodes can
  // keep it in slots_.
  std::unique_ptr<KeySlots>& slots = by_class[std::type_index(type)];
  if (!slots) slots = std::make_unique<KeySlots>();
  return *slots;
}

// A null override counts as none, but a null in the state is returned as it is: the fallback
// serves only a key that is absent.
Value Node::pick(const Value* override_value, const Value* state_value, const Value& fallback) {
  if (override_value && !override_value->is_null()) return *override_value;
  return state_value ? *state_value : fallback;
}

const std::string& Node::signal_in(const Value* v, std::string_view key) const {
  if (!v || v->is_null())
    throw StructureError(name + ": key '" + std::string(key) + "' is missing");
  if (!v->is_str())
    throw StructureError(name + ": key '" + std::string(key) + "' must name a signal, got " +
                         v->repr());
  return v->as_str();
}

double Node::number_in(const Value& v, std::string_view key) const {
  if (!v.is_number())
    throw ValueError(name + ": key '" + std::string(key) + "' must be a number, got " +
                     (v.is_null() ? std::string("nothing") : v.repr()));
  return v.as_real();
}

const Value& Node::state_at(const Key& key) const {
  if (const Value* v = state(key)) return *v;
  throw ValueError("key '" + std::string(key.name()) + "' is missing");
}

Value& Node::state_at(const Key& key) {
  if (Value* v = state(key)) return *v;
  throw ValueError("key '" + std::string(key.name()) + "' is missing");
}

void Node::set_state(const Key& key, Value value) {
  if (Value* v = state(key)) {
    *v = std::move(value);
    return;
  }
  d.set(key.name(), std::move(value));
}

// Looks a key up by name once per layout. The whole list is dropped on a new layout, because
// adding or removing one key can shift the positions of others.
ptrdiff_t Node::find_route(const Map& m, Routes& routes, const Key& key) const {
  const uint32_t s = slots().slot(key);
  if (routes.layout != m.layout()) {
    std::fill(routes.pos.begin(), routes.pos.end(), kUnknown);
    routes.layout = m.layout();
  }
  // The s + 1 makes room for this slot whatever count is read; size() saves growing again for
  // slots the class has already given.
  if (s >= routes.pos.size()) routes.pos.resize(std::max(s + 1, slots_->size()), kUnknown);
  int32_t& p = routes.pos[s];
  // An absent key is remembered too, as -1, so asking for it again costs no look-up until the
  // layout changes.
  if (p == kUnknown) p = static_cast<int32_t>(m.position(key.name()));
  return p;
}

void Node::set_contents(const Key& key, const Contents& c) {
  if (Value* v = state(key)) {
    c.store_in(*v);
    return;
  }
  d.set(key.name(), c.to_value());
}

Value Node::_get(const Key& key, const Value& fallback) const {
  return pick(override_of(key), state(key), fallback);
}

const std::string& Node::signal_name(const Key& key) const {
  return signal_in(state(key), key.name());
}

int Node::fixed_signal(const Key& key, const std::string& signal) const {
  SignalRoute* r = nullptr;
  for (SignalRoute& e : s_routes_)
    if (e.key == key.id()) {
      r = &e;
      break;
    }
  if (!r) {
    r = &s_routes_.emplace_back();  // no name yet, not fixed: "" needs no parse either
    r->key = key.id();
  }
  // The text is compared at each call, so a d that now names another signal gets a new index. An
  // index of -1 is kept as well and sends the callers to the look-up by name.
  if (!same_text(r->signal, signal)) {
    r->signal = signal;
    r->index = SignalMemory::fixed_index(signal);
  }
  return r->index;
}

Value Node::read(const SignalMemory& io, const Key& key) const {
  const std::string& signal = signal_name(key);
  const int index = fixed_signal(key, signal);
  return index >= 0 ? io.get_fixed(index) : io.get(signal);
}

bool Node::read_bool(const SignalMemory& io, const Key& key) const {
  const std::string& signal = signal_name(key);
  const int index = fixed_signal(key, signal);
  return index >= 0 ? io.get_bool_fixed(index) : io.get_bool(signal);
}

// An override that is set but not a number raises an error; it does not fall back to the state. An
// absent key goes on as null, which the error reports as "nothing".
double Node::number(const Key& key) const {
  const Value* o = override_of(key);
  if (o && !o->is_null()) return number_in(*o, key.name());
  const Value* v = state(key);
  if (v && v->is_number()) return v->as_real();  // the usual case, without a copy
  return number_in(v ? *v : Value(), key.name());
}

// Remembers a failed search too: nullptr is returned until the registry's version changes. An
// entry with an old version is refreshed in place, so a target is listed once.
Node* Node::linked(const NodeMap& objs, const std::string& target) const {
  Link* link = nullptr;
  for (Link& l : links_) {
    if (!same_text(l.target, target)) continue;
    if (l.version == objs.version()) return l.node;
    link = &l;
    break;
  }
  if (!link) {
    // A node whose link names ever other nodes (through overrides) keeps a short list.
    if (links_.size() >= kMaxLinks) links_.clear();
    link = &links_.emplace_back();
    link->target = target;
  }
  link->version = objs.version();
  link->node = objs.find(target);
  return link->node;
}

Node::Node(std::string name_) : name(std::move(name_)) {}

Node::~Node() = default;

Value Node::_get(std::string_view key, const Value& fallback) const {
  return pick(_overrides.find(key), d.find(key), fallback);
}

Map Node::get_info() const { return {}; }

bool Node::info_value(std::string_view, Value&) const { return false; }

// Decides the shape once and keeps it. {"d": d, "x": 3} can be read in place if info_value()
// answers "x"; one unanswered key, or "d" not standing first, leaves kBuilt, which is set
// beforehand for these early returns.
Node::InfoShape Node::info_shape() const {
  if (info_shape_ != InfoShape::kUnknown) return info_shape_;
  const Map info = get_info();
  // An info map that equals d is not taken for d itself: a class that shows some keys of d
  // (a horn's "_on") would equal it while d holds no more than those.
  info_shape_ = InfoShape::kBuilt;
  if (!info.empty() && info.begin()->first == "d" && info.begin()->second.is_map() &&
      info.begin()->second.as_map() == d) {
    std::vector<std::string> keys;
    Value v;
    for (auto it = ++info.begin(); it != info.end(); ++it) {
      if (!info_value(it->first, v)) return info_shape_;
      keys.push_back(it->first);
    }
    info_keys_ = std::move(keys);
    info_shape_ = InfoShape::kStateAndAnswers;
  }
  return info_shape_;
}

bool Node::info_in_place(std::string_view key, Value& out) const {
  switch (info_shape()) {
    case InfoShape::kState: {
      const Value* v = d.find(key);
      out = v ? *v : Value();
      return true;
    }
    case InfoShape::kStateAndAnswers:
      if (key == "d") return false;
      for (const std::string& k : info_keys_)
        if (k == key) return info_value(key, out);
      out = Value();
      return true;
    default:
      return false;
  }
}

// The count is frozen at the first call, so it has to happen before a key from outside enters the
// map, or that key would count as declared.
size_t Node::declared_count() const {
  if (declared_ == kNotCounted) declared_ = _overrides.size();
  return declared_;
}

bool Node::declares_override(std::string_view key) const {
  size_t n = declared_count();
  for (const auto& [k, v] : _overrides) {
    // Declared keys are the first n entries. With two declared and one added later, n is 0 at the
    // third entry and the search stops there.
    if (n-- == 0) break;
    if (k == key) return true;
  }
  return false;
}

size_t Node::undeclared_override_count() const { return _overrides.size() - declared_count(); }

void Node::set_override(std::string_view key, Value value) {
  // A declared key keeps its entry with a null value, so it stays in the map and the count of
  // first entries stays right.
  if (value.is_null() && !declares_override(key)) {
    _overrides.erase(key);
    return;
  }
  // Needed for a non-null value, where the test above stops before declares_override() and nothing
  // has been counted yet.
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

Value Node::held_state() const { return Value(); }

void Node::restore_held_state(const Value& held) {
  if (!held.is_null())
    throw ValueError(name + ": a " + std::string(type_name()) +
                     " holds nothing outside its keys, got " + held.repr());
}

bool Node::configured(std::string_view key) const {
  const Value* v = d.find(key);
  return v && v->truthy();
}

const std::string& Node::signal_name(std::string_view key) const {
  return signal_in(d.find(key), key);
}

Value Node::read(const SignalMemory& io, std::string_view key) const {
  return io.get(signal_name(key));
}

double Node::number(std::string_view key) const { return number_in(_get(key), key); }

}  // namespace zeb
