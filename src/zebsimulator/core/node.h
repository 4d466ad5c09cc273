// Base of every piece of simulated equipment. A node keeps its parameters and running state in
// the map `d` (what the monitor shows) and the operator's overrides in `_overrides`; `_get`
// reads an override before the state. Each pass the cycle calls `tick`, which reads control
// outputs from the signal memory, advances the equipment and returns the inputs it drives.
// Nodes belong to the simulation thread; the monitor reads and overrides them only while it
// holds the plant mutex (see app/plant_session.h), so every call here runs under that mutex.
//
// Writing a tick the fast way: name keys with the `_key` literal ("position"_key) wherever a
// helper below takes one. A node remembers where each such key sits in `d` and in
// `_overrides` and finds it there again without looking the text up, until keys are added to
// or removed from that map (an override set from the monitor, a description read, a key a
// tick adds); then the key is looked up once more. The maps stay what the monitor shows and
// overrides; only the route to a key is cached. Helpers given plain text keep working, one
// look-up per call; a class's own helpers take `const Key&` for the same reason. Commands are
// read with read_bool (the signal's place is parsed once), and the nodes material goes to are
// found through linked() (or sink_node), which remembers them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "zeblib/link/signal_memory.h"
#include "zeblib/value/contents.h"
#include "zeblib/value/value.h"

namespace zeb {

class NodeMap;

// A key of a node's maps as the code names it, with a number of its own by which each
// equipment class gives the key a slot (see KeySlots). "name"_key gives one Key per text for
// the whole program; every Key made takes a number for good, so make them that way rather than
// one per call.
class Key {
 public:
  explicit Key(std::string_view name);
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::string_view name() const { return name_; }
  uint32_t id() const { return id_; }

 private:
  std::string_view name_;
  uint32_t id_;
};

// The slots of one equipment class: the keys its nodes reach by route, numbered 0, 1, 2, ... in
// the order the class first reaches them, so that a node keeps one route per key its class
// uses (a few dozen) rather than one per key of the program. Shared by every node of the
// class, in every plant of the process: a slot once given never changes, and reading one
// takes no lock (giving a new one does).
class KeySlots {
 public:
  KeySlots();
  ~KeySlots();
  KeySlots(const KeySlots&) = delete;
  KeySlots& operator=(const KeySlots&) = delete;

  // The slot of `key` in this class.
  uint32_t slot(const Key& key) {
    uint32_t s;
    return given(key, s) ? s : assign(key.id());
  }
  // Whether `key` has its slot already, then in `s`.
  bool given(const Key& key, uint32_t& s) const {
    const uint32_t id = key.id();
    if (id >= kChunks * kChunk) return false;
    const std::atomic<uint32_t>* c = chunks_[id / kChunk].load(std::memory_order_acquire);
    if (!c) return false;
    s = c[id % kChunk].load(std::memory_order_relaxed);
    return s-- != 0;
  }
  // How many slots the class has given so far.
  uint32_t size() const { return count_.load(std::memory_order_acquire); }
  // The slots of the class whose dynamic type is `type`.
  static KeySlots& of(const std::type_info& type);

 private:
  uint32_t assign(uint32_t id);
  // Slot + 1 by key id (0: none yet), in chunks made as ids reach them; ids past the chunks
  // (a program that made thousands of Keys) go through a locked table.
  static constexpr uint32_t kChunk = 256;
  static constexpr uint32_t kChunks = 64;
  std::atomic<std::atomic<uint32_t>*> chunks_[kChunks];
  std::atomic<uint32_t> count_{0};
  struct Rest;
  std::unique_ptr<Rest> rest_;
};

namespace key_detail {
// The text of a `_key` literal, as a template argument.
template <size_t N>
struct Text {
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit on purpose
  char chars[N];
};
}  // namespace key_detail

template <key_detail::Text T>
const Key& operator""_key() {
  static const Key key(std::string_view(T.chars, sizeof(T.chars) - 1));
  return key;
}

class Node {
 public:
  explicit Node(std::string name);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The class name as the structure spells it in `_type` ("Silo", "Flowmeter", ...).
  virtual std::string_view type_name() const = 0;

  // The override under `key` when it is not null, else d's value, else `fallback`.
  Value _get(std::string_view key, const Value& fallback = Value()) const;
  // The node's snapshot for the monitor; the base gives an empty map.
  virtual Map get_info() const;
  // get_info()'s value under `key` into `out` without building the whole map (which copies
  // d); false when the class has no such shortcut for `key`. Never asked for "d".
  virtual bool info_value(std::string_view key, Value& out) const;
  // get_info() read in place, for the readers that go over it every pass or sample (the
  // scenario engine, the recorder): in the info map's order, on_state(d) for its key "d" when
  // that shows the state map, on_value(key, value) for every other key. Where the info map is
  // {"d": d} followed by keys info_value() answers, d is read where it is and the other keys
  // one at a time; other classes' maps are built by get_info(). The
  // shape is learned from the node's first get_info(), so a class's info map keeps one shape
  // (the same keys, the state shown whole or not at all).
  template <class OnState, class OnValue>
  void visit_info(OnState&& on_state, OnValue&& on_value) const;
  // get_info()'s value under `key` into `out` (null when the map lacks it), read the same way;
  // false when only building the whole map would tell (a class of its own shape, or "d").
  bool info_in_place(std::string_view key, Value& out) const;
  // Whether visit_info() reads the info map in place (false: a class whose map only get_info()
  // builds, which visit_info() then builds).
  bool info_read_in_place() const { return info_shape() != InfoShape::kBuilt; }
  // The override map itself (keys the class declared, plus any set since).
  Map& get_overrides() { return _overrides; }
  // Stores an override whether or not the class declared the key; null clears it, and
  // clearing a key the class did not declare removes it from the map.
  void set_override(std::string_view key, Value value);
  // Whether the class declared `key` as an override (set in its constructor).
  bool declares_override(std::string_view key) const;
  // How many keys the map holds that the class did not declare.
  size_t undeclared_override_count() const;
  // Text form of `d`.
  std::string str() const;
  // Copies every entry of the description over the defaults in `d`.
  virtual void from_dict(const Map& description);

  // One simulation step: read commands from `io`, advance by `dt` seconds, hand material on
  // through `objs`, and return the signals driven (later entries for one signal win).
  virtual SignalList tick(NodeMap& objs, double t, double dt, SignalMemory& io) = 0;
  // Offers material; returns what was actually taken. The base refuses with an error: a node
  // that cannot receive material must not be named as a sink.
  virtual Contents add_contents(NodeMap& objs, const Contents& offer, double t, double dt);
  // Amount held, for weighing. The base raises: such a node cannot stand on a scale.
  virtual double get_amount();
  // What the node keeps outside d and _overrides and needs to continue where it stands
  // (material riding on a belt, a cart's load), for the saved plant state; null for a node
  // that keeps nothing there (the base).
  virtual Value held_state() const;
  // Takes back what held_state() gave (null: nothing); ValueError when it does not fit. The
  // base accepts only null.
  virtual void restore_held_state(const Value& held);

  // Helpers for equipment ------------------------------------------------------------------

  // Whether `key` is in d and true by the truth test (a non-empty signal name, non-zero number).
  bool configured(std::string_view key) const;
  // The signal name d holds under `key`; StructureError naming node and key when it is
  // absent or not text.
  const std::string& signal_name(std::string_view key) const;
  // The memory's value of the signal named by d[key] (errors as signal_name and the memory's).
  Value read(const SignalMemory& io, std::string_view key) const;
  // The number `_get(key)` returns, as a real; ValueError naming node and key otherwise.
  double number(std::string_view key) const;

  // An empty list with room for as many signals as the node drove in its last pass, so that
  // a tick fills it without growing it step by step.
  SignalList signal_list() const {
    SignalList out;
    out.reserve(signals_driven_);
    return out;
  }
  // The cycle notes after each pass how many signals the node drove.
  void note_signals_driven(size_t n) { signals_driven_ = n; }

  // The same by remembered routes (see the top of this file).
  Value _get(const Key& key, const Value& fallback = Value()) const;
  bool configured(const Key& key) const;
  const std::string& signal_name(const Key& key) const;
  Value read(const SignalMemory& io, const Key& key) const;
  // The truth of that signal (the cheap read for commands); errors as read().
  bool read_bool(const SignalMemory& io, const Key& key) const;
  double number(const Key& key) const;
  // The node of `objs` named `target`, or nullptr: found by name once, then remembered while
  // the registry stays the same (nodes find their sinks every pass).
  Node* linked(const NodeMap& objs, const std::string& target) const;

  // d's value under `key`, or nullptr.
  const Value* state(const Key& key) const;
  Value* state(const Key& key);
  // d's value under `key`; ValueError "key '<key>' is missing" as d.at() when absent.
  const Value& state_at(const Key& key) const;
  Value& state_at(const Key& key);
  // Stores `value` in d under `key`, as d.set().
  void set_state(const Key& key, Value value);
  // Stores `c` in d under `key` as its map form, the amounts in place while the materials
  // stay the same (see Contents::store_in).
  void set_contents(const Key& key, const Contents& c);
  // The override under `key` (null included), or nullptr.
  const Value* override_of(const Key& key) const;
  Value* override_of(const Key& key);

  std::string name;  // the node's key in the registry
  Map d;             // parameters and state
  Map _overrides;    // operator overrides; null means not overridden

 private:
  // How get_info() is made (see visit_info), learned from its first answer (kState, the state
  // map itself, is not learned: a map that equals d may show only some of its keys).
  enum class InfoShape : uint8_t { kUnknown, kBuilt, kState, kStateAndAnswers };
  InfoShape info_shape() const;
  mutable InfoShape info_shape_ = InfoShape::kUnknown;
  mutable std::vector<std::string> info_keys_;  // kStateAndAnswers: the keys after "d"

  // How many of the first keys of _overrides the class declared; counted when the first
  // override is set from outside, before which the map holds only declared keys.
  size_t declared_count() const;
  mutable size_t declared_ = kNotCounted;
  static constexpr size_t kNotCounted = static_cast<size_t>(-1);

  // What _get, signal_name and number make of what they found under `key` (by text or route).
  static Value pick(const Value* override_value, const Value* state_value, const Value& fallback);
  const std::string& signal_in(const Value* v, std::string_view key) const;
  double number_in(const Value& v, std::string_view key) const;

  // Where the keys of the class's slots sit in one map, as of the map's layout: a position by
  // slot, kUnknown until looked up, -1 for a key the map lacks. A new layout forgets them all.
  struct Routes {
    uint64_t layout = ~uint64_t{0};
    std::vector<int32_t> pos;
  };
  static constexpr int32_t kUnknown = -2;
  // The class's slots; taken on the first route, from the type the node then has (a class
  // whose constructor already reaches keys shares its base class's slots).
  KeySlots& slots() const {
    if (!slots_) slots_ = &KeySlots::of(typeid(*this));
    return *slots_;
  }
  // The position of `key` in `m` (-1 when absent), by its route in `routes` while it holds.
  // The usual case, a route known under the map's layout, takes a few loads; the rest is
  // out of line.
  ptrdiff_t route(const Map& m, Routes& routes, const Key& key) const {
    uint32_t s;
    if (slots_ && routes.layout == m.layout() && slots_->given(key, s) && s < routes.pos.size())
      if (const int32_t p = routes.pos[s]; p != kUnknown) return p;
    return find_route(m, routes, key);
  }
  // route() when the slot, the layout or the position is new.
  ptrdiff_t find_route(const Map& m, Routes& routes, const Key& key) const;
  // The value under `key` in `m` (const or not), or nullptr, by its route.
  template <class M>
  auto* found(M& m, Routes& routes, const Key& key) const {
    const ptrdiff_t i = route(m, routes, key);
    return i < 0 ? nullptr : &m.value_at(static_cast<size_t>(i));
  }
  mutable KeySlots* slots_ = nullptr;
  mutable Routes d_routes_;
  mutable Routes o_routes_;

  // The place among the memory's fixed names of `signal`, the name d holds under `key`; -1
  // for other names. The name is parsed again only when d names another signal.
  int fixed_signal(const Key& key, const std::string& signal) const;
  struct SignalRoute {
    uint32_t key = 0;  // the key's id
    int index = -1;
    std::string signal;
  };
  // One entry per key a node reads signals through: a handful, so kept in a short list.
  mutable std::vector<SignalRoute> s_routes_;
  // The nodes this one found by name, with the registry version they were found under.
  struct Link {
    uint64_t version = 0;
    std::string target;
    Node* node = nullptr;
  };
  static constexpr size_t kMaxLinks = 16;
  mutable std::vector<Link> links_;
  size_t signals_driven_ = 0;
};

inline const Value* Node::state(const Key& key) const { return found(d, d_routes_, key); }
inline Value* Node::state(const Key& key) { return found(d, d_routes_, key); }
inline const Value* Node::override_of(const Key& key) const {
  return found(_overrides, o_routes_, key);
}
inline Value* Node::override_of(const Key& key) { return found(_overrides, o_routes_, key); }

template <class OnState, class OnValue>
void Node::visit_info(OnState&& on_state, OnValue&& on_value) const {
  switch (info_shape()) {
    case InfoShape::kState:
      for (const auto& [key, v] : d) on_value(std::string_view(key), v);
      return;
    case InfoShape::kStateAndAnswers: {
      on_state(d);
      Value v;
      for (const std::string& key : info_keys_) {
        v = Value();
        info_value(key, v);
        on_value(std::string_view(key), v);
      }
      return;
    }
    default: {
      const Map info = get_info();
      for (const auto& [key, v] : info) {
        if (key == "d" && v.is_map())
          on_state(v.as_map());
        else
          on_value(std::string_view(key), v);
      }
    }
  }
}

inline bool Node::configured(const Key& key) const {
  const Value* v = state(key);
  return v && v->truthy();
}

}  // namespace zeb
