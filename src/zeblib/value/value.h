// The dynamic value kept in node state maps, overrides, signals and plant descriptions:
// null, boolean, integer, real, text, list, or a map with text keys in insertion order.
// Arithmetic follows the rules the equipment relies on: booleans act as 0 and 1, integer op
// integer stays integer for + - *, '/' is always real, '%' takes the sign of the divisor, and
// arithmetic or ordering that mixes null or text with a number raises ValueError.
// Plain value semantics; no internal synchronisation (guard shared values from outside): a
// copy of a text shares it, and only the count of its holders is kept atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zeb {

class Value;
using List = std::vector<Value>;

// Map from text key to Value that keeps the order in which keys were first inserted.
// Keys (each with a short hash, so that a scan compares integers, not text) sit in one array
// and values in another, so that the many reads of a pass by position touch only values; maps
// of more than a few keys (node state) also keep a table of positions by hash. A loop over
// the map sees each item as `first` (the key, never writable: the map finds values by it) and
// `second` (the value).
class Map {
 public:
  using Item = std::pair<std::string, Value>;  // as the map is written out in code
  // An item as a loop sees it, by reference into the map.
  template <class V>
  struct ItemRef {
    const std::string& first;
    V& second;
  };
  // Iterates keys and values side by side. It holds the item it shows, so that
  // `for (auto& [key, value] : map)` binds into the map; `key` is const.
  template <class V>
  class Iter {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ItemRef<V>;
    using difference_type = std::ptrdiff_t;
    using reference = ItemRef<V>&;
    using pointer = ItemRef<V>*;

    Iter() = default;
    Iter(const std::pair<uint32_t, std::string>* key, V* value) : key_(key), value_(value) {}
    Iter(const Iter& o) : key_(o.key_), value_(o.value_) {}
    Iter& operator=(const Iter& o) {
      key_ = o.key_;
      value_ = o.value_;
      item_.reset();
      return *this;
    }
    template <class W, class = std::enable_if_t<std::is_same_v<V, const W>>>
    Iter(const Iter<W>& o) : key_(o.key_), value_(o.value_) {}  // NOLINT: as iterators convert

    reference operator*() const {
      item_.emplace(ItemRef<V>{key_->second, *value_});
      return *item_;
    }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      ++key_;
      ++value_;
      item_.reset();
      return *this;
    }
    Iter operator++(int) {
      Iter old(*this);
      ++*this;
      return old;
    }
    Iter& operator--() {
      --key_;
      --value_;
      item_.reset();
      return *this;
    }
    Iter& operator+=(difference_type n) {
      key_ += n;
      value_ += n;
      item_.reset();
      return *this;
    }
    friend Iter operator+(Iter it, difference_type n) { return it += n; }
    friend Iter operator-(Iter it, difference_type n) { return it += -n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.value_ - b.value_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.value_ == b.value_; }

   private:
    template <class W>
    friend class Iter;
    const std::pair<uint32_t, std::string>* key_ = nullptr;
    V* value_ = nullptr;
    mutable std::optional<ItemRef<V>> item_;
  };
  using iterator = Iter<Value>;
  using const_iterator = Iter<const Value>;

  Map();
  Map(std::initializer_list<Item> items);
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();

  // Pointer to the value under `key`, or nullptr.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`; throws ValueError naming the key when it is absent.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  // The value under `key`, inserted as null at the end when absent.
  Value& operator[](std::string_view key);
  // Stores `value` under `key`: in place when present, else appended.
  void set(std::string_view key, Value value);
  // Removes `key`; returns whether it was there. Later keys keep their order.
  bool erase(std::string_view key);
  // The value under `key`, or `fallback` when absent.
  const Value& get(std::string_view key, const Value& fallback) const;

  // Position of `key` among the items, or -1. It holds while layout() stays the same.
  ptrdiff_t position(std::string_view key) const;
  // The value at a position that position() gave under the current layout.
  Value& value_at(size_t pos);
  const Value& value_at(size_t pos) const;
  // Grows whenever keys are added or removed or the map is replaced wholesale, never when only
  // values change; so a position found earlier holds while the layout is the one it was
  // found under (nodes remember where their keys are this way).
  uint64_t layout() const { return layout_; }

  size_t size() const;
  bool empty() const;
  void clear();
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Equal when both hold the same keys with equal values, whatever the order.
  friend bool operator==(const Map& a, const Map& b);

 private:
  // Position of `key` (whose hash is `h`), or -1.
  ptrdiff_t position(std::string_view key, uint32_t h) const;
  // Appends a new key, indexing it.
  void append(std::string_view key, uint32_t h, Value value);
  // Builds index_ afresh from the hashes in keys_ (or empties it for a short map).
  void rebuild_index();

  std::vector<std::pair<uint32_t, std::string>> keys_;  // hash and text of each key
  std::vector<Value> values_;                          // values_[i] is under keys_[i]
  // Once the map outgrows a short scan (node state maps hold 30 to 80 keys, read many times a
  // pass): an open-addressed table of positions by hash, -1 where free; its size is a power
  // of two at least twice the items. Empty for a short map. Kept by every change.
  std::vector<int32_t> index_;
  static constexpr size_t kIndexFrom = 12;  // items from which the table is kept
  uint64_t layout_ = 0;
};

// Text as a value holds it: written once, then shared by every copy of the value (a copy only
// counts one more holder), so that copying node state, signals and snapshots allocates nothing
// for text. The count is atomic: values are copied between the cycle, monitor and recorder
// threads (under the plant mutex, but a copy may outlive it on another thread).
struct SharedText {
  explicit SharedText(std::string s) : text(std::move(s)) {}
  std::atomic<uint32_t> holders{1};
  const std::string text;
};

// 16 bytes: numbers and booleans inline; text shared (above), lists and maps each behind one
// pointer of their own, copied deeply (a list or map in a value is changed in place through
// as_list() / as_map()). A pass reads values by the thousand: a small value keeps them dense.
class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kReal, kStr, kList, kMap };

  Value() noexcept { u_.i = 0; }
  Value(std::nullptr_t) noexcept { u_.i = 0; }
  Value(bool b) noexcept : kind_(Kind::kBool) {
    u_.i = 0;
    u_.b = b;
  }
  Value(int i) noexcept : kind_(Kind::kInt) { u_.i = i; }
  Value(long i) noexcept : kind_(Kind::kInt) { u_.i = i; }
  Value(long long i) noexcept : kind_(Kind::kInt) { u_.i = i; }
  Value(unsigned int i) noexcept : kind_(Kind::kInt) { u_.i = i; }
  Value(double x) noexcept : kind_(Kind::kReal) { u_.x = x; }
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(List l);
  Value(Map m);

  Value(const Value& o) : u_(o.u_), kind_(o.kind_) {
    if (kind_ == Kind::kStr)
      u_.s->holders.fetch_add(1, std::memory_order_relaxed);
    else if (kind_ > Kind::kStr)
      copy_box();
  }
  // The value moved from is left null.
  Value(Value&& o) noexcept : u_(o.u_), kind_(o.kind_) { o.kind_ = Kind::kNull; }
  Value& operator=(const Value& o) {
    if (kind_ < Kind::kStr && o.kind_ < Kind::kStr) {
      u_ = o.u_;
      kind_ = o.kind_;
    } else if (this != &o) {
      Value copy(o);
      swap(copy);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    // Through a swap, so that the old content goes after o was taken over: o may live inside it.
    Value taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::kStr) release();
  }
  void swap(Value& o) noexcept {
    std::swap(u_, o.u_);
    std::swap(kind_, o.kind_);
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_real() const { return kind() == Kind::kReal; }
  // Booleans count as numbers: they act as 0 and 1.
  bool is_number() const { return is_bool() || is_int() || is_real(); }
  bool is_str() const { return kind() == Kind::kStr; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // False for null, false, 0, 0.0, "" and an empty list or map; true otherwise.
  bool truthy() const {
    switch (kind()) {
      case Kind::kNull:
        return false;
      case Kind::kBool:
        return u_.b;
      case Kind::kInt:
        return u_.i != 0;
      case Kind::kReal:
        return u_.x != 0.0;
      default:
        return truthy_slow();
    }
  }
  // The number as an integer (booleans 0/1, reals truncated toward zero); ValueError otherwise.
  int64_t as_int() const;
  // The number as a real (booleans 0/1); ValueError otherwise.
  double as_real() const {
    if (kind_ == Kind::kReal) return u_.x;
    if (kind_ == Kind::kInt) return static_cast<double>(u_.i);
    return as_real_slow();
  }
  // The held text, list or map; ValueError naming the kind held otherwise.
  const std::string& as_str() const {
    if (kind_ != Kind::kStr) throw_not("text");
    return u_.s->text;
  }
  const List& as_list() const {
    if (kind_ != Kind::kList) throw_not("a list");
    return *u_.l;
  }
  List& as_list() {
    if (kind_ != Kind::kList) throw_not("a list");
    return *u_.l;
  }
  const Map& as_map() const {
    if (kind_ != Kind::kMap) throw_not("a map");
    return *u_.m;
  }
  Map& as_map() {
    if (kind_ != Kind::kMap) throw_not("a map");
    return *u_.m;
  }

  // Short name of the kind held ("null", "bool", "int", "real", "text", "list", "map").
  std::string_view kind_name() const;
  // The text form shown in logs and by the monitor: None, True, 3, 0.5, 'text', [..], {'k': ..}.
  std::string repr() const;
  // Like repr(), but text is written bare (for "%s" in log messages).
  std::string str() const;

 private:
  // truthy() and as_real() for the kinds their inline parts leave over.
  bool truthy_slow() const;
  double as_real_slow() const;
  // operator== for the kinds its inline part leaves over.
  static bool equal_slow(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b);
  // ValueError: `wanted` was asked for, another kind is held.
  [[noreturn]] void throw_not(std::string_view wanted) const;
  // Copy construction's part for a list or map: a box of its own.
  void copy_box();
  // Destruction's part for text, list or map.
  void release() noexcept;

  union Payload {
    bool b;
    int64_t i;
    double x;
    SharedText* s;
    List* l;
    Map* m;
  };
  Payload u_;
  Kind kind_ = Kind::kNull;
};

static_assert(sizeof(Value) == 16, "a value is 8 bytes of payload beside its kind");

// Map's container members need Value complete, so they are defined here.
inline Map::Map() = default;
inline Map::Map(const Map&) = default;
inline Map::Map(Map&& o) noexcept
    : keys_(std::move(o.keys_)),
      values_(std::move(o.values_)),
      index_(std::move(o.index_)),
      layout_(o.layout_) {
  o.clear();
}
inline Map& Map::operator=(const Map& o) {
  if (this != &o) *this = Map(o);
  return *this;
}
inline Map& Map::operator=(Map&& o) noexcept {
  if (this == &o) return *this;
  const uint64_t layout = (layout_ > o.layout_ ? layout_ : o.layout_) + 1;
  keys_ = std::move(o.keys_);
  values_ = std::move(o.values_);
  index_ = std::move(o.index_);
  layout_ = layout;
  o.clear();
  return *this;
}
inline Map::~Map() = default;
inline Value& Map::value_at(size_t pos) { return values_[pos]; }
inline const Value& Map::value_at(size_t pos) const { return values_[pos]; }
inline size_t Map::size() const { return values_.size(); }
inline bool Map::empty() const { return values_.empty(); }
inline void Map::clear() {
  index_.clear();
  keys_.clear();
  values_.clear();
  ++layout_;
}
inline void Map::reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}
inline Map::iterator Map::begin() { return {keys_.data(), values_.data()}; }
inline Map::iterator Map::end() { return {keys_.data() + keys_.size(), values_.data() + values_.size()}; }
inline Map::const_iterator Map::begin() const { return {keys_.data(), values_.data()}; }
inline Map::const_iterator Map::end() const {
  return {keys_.data() + keys_.size(), values_.data() + values_.size()};
}

// Writes repr(); test frameworks use it to show values.
std::ostream& operator<<(std::ostream& os, const Value& v);

// Equality across kinds as the equipment expects it: true == 1 == 1.0; null equals only null;
// text, lists and maps compare by content; other mixed kinds are unequal. Two integers or two
// reals, what passes and the recorder compare most, are decided here.
inline bool operator==(const Value& a, const Value& b) {
  if (a.kind_ == b.kind_) {
    if (a.kind_ == Value::Kind::kInt) return a.u_.i == b.u_.i;
    if (a.kind_ == Value::Kind::kReal) return a.u_.x == b.u_.x;
  }
  return Value::equal_slow(a, b);
}

// Whether two texts are equal: == compared a word at a time, for the short keys of node maps
// and the signal names nodes check many times a pass.
bool same_text(std::string_view a, std::string_view b);

// Arithmetic; see the rules at the top of this file. Text + text and list + list concatenate.
Value operator+(const Value& a, const Value& b);
Value operator-(const Value& a, const Value& b);
Value operator*(const Value& a, const Value& b);
Value operator/(const Value& a, const Value& b);
// Remainder with the sign of the divisor (floor modulo).
Value operator%(const Value& a, const Value& b);
Value operator-(const Value& a);
// Integer division rounding toward minus infinity; integer for integers, real otherwise.
Value floordiv(const Value& a, const Value& b);

// Ordering of numbers (and of text with text); ValueError for anything else.
bool operator<(const Value& a, const Value& b);
bool operator<=(const Value& a, const Value& b);
bool operator>(const Value& a, const Value& b);
bool operator>=(const Value& a, const Value& b);

// Rounds to the nearest integer, a half to the even neighbour (0.5 -> 0, 1.5 -> 2).
int64_t round_half_even(double x);
// Shortest text that reads back to exactly `x`, always with a '.' or an exponent ("1.0",
// "0.1", "1e-05", "1e+16", "inf", "nan").
std::string format_real(double x);

}  // namespace zeb
