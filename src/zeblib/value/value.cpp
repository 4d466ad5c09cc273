/*
 * Finds map entries by hash, writes values as text, and compares and calculates with values of
 * mixed kinds. Map look-ups hash the key and go through position(), which scans keys_ in a short
 * map and probes index_ in a longer one; append() and erase() keep the three arrays in step and
 * raise layout_. Value holds text, lists and maps behind a pointer that release() gives up. The
 * operators sort a pair by kind: two integral values stay in int64, other numbers go through
 * double, and a pair that arithmetic or ordering cannot take ends in a ValueError showing both
 * values.
 */
#include "zeblib/value/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>

#include "zeblib/value/errors.h"

namespace zeb {

// ---------------------------------------------------------------------------------------------
// Map

namespace {

// memcpy reads the word from an address of any alignment. The bytes come in the machine's own
// order, so hashes can differ between machines and must not be stored or sent.
uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

uint32_t load4(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// Multiply, xor, rotate by 31 and multiply again: the rotation brings high bits down, and because
// h feeds the next step, the order of the words matters.
uint64_t mix(uint64_t h, uint64_t x) {
  h ^= x * 0x87c37b91114253d5ULL;
  return ((h << 31) | (h >> 33)) * 0x4cf5ad432745937fULL;
}

// Eight bytes at a time: node maps are read by key many times a pass, and a byte-at-a-time
// hash of the key was a large part of a look-up.
uint32_t key_hash(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  // The length goes into the seed, so keys whose loaded words agree but whose lengths differ still
  // start apart.
  uint64_t h = 0xcbf29ce484222325ULL ^ n;
  if (n >= 8) {
    // The bound is strict because the last eight bytes are read separately below. With n = 20 the
    // loop reads from 0 and 8 and the tail from 12, overlapping instead of reading past the end;
    // with n = 8 only the tail is read.
    for (size_t i = 0; i + 8 < n; i += 8) h = mix(h, load8(p + i));
    h = mix(h, load8(p + n - 8));
  } else if (n >= 4) {
    // Two four-byte reads cover 4 to 7 bytes, overlapping in the middle: for n = 5 they are bytes
    // 0-3 and 1-4.
    h = mix(h, (uint64_t{load4(p)} << 32) | load4(p + n - 4));
  } else if (n > 0) {
    const auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    // First, middle and last byte cover lengths 1 to 3: for n = 2 these are bytes 0, 1 and 1, for
    // n = 3 bytes 0, 1 and 2.
    h = mix(h, byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
  }
  // Folds the high bits into the low ones, since only the low 32 are returned and the index picks
  // its slot from the lowest of those.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<uint32_t>(h);
}

// Equality of two keys of the same size, by words for the short keys of node maps.
bool same_key(const char* a, const char* b, size_t n) {
  // Two overlapping words cover the whole length: for n = 11 they are bytes 0-7 and 3-10. Lengths
  // under 4 or over 16 fall through to memcmp.
  if (n >= 8 && n <= 16) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4 && n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

bool same_text(std::string_view a, std::string_view b) {
  // The sizes must be compared first, as same_key() reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && same_key(a.data(), b.data(), a.size());
}

// Goes through set(), so a key listed twice keeps its first place and takes the later value.
Map::Map(std::initializer_list<Item> items) {
  reserve(items.size());
  for (const auto& item : items) set(item.first, item.second);
}

// The caller passes the hash so that an insert after a failed look-up need not compute it again. h
// must be key_hash(key), or a present key is missed.
ptrdiff_t Map::position(std::string_view key, uint32_t h) const {
  const auto is_key = [&](size_t i) {
    const std::string& k = keys_[i].second;
    return k.size() == key.size() && same_key(k.data(), key.data(), key.size());
  };
  if (index_.empty()) {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i].first == h && is_key(i)) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  const size_t mask = index_.size() - 1;
  // Linear probing from the hash's slot, wrapping round by the mask. It ends because the table is
  // at least twice the number of items, so a free slot is met sooner or later.
  for (size_t s = h & mask;; s = (s + 1) & mask) {
    const int32_t i = index_[s];
    if (i < 0) return -1;
    // Different keys can share a slot or even a hash, so the stored hash is compared first and the
    // text only when it matches.
    if (keys_[static_cast<size_t>(i)].first == h && is_key(static_cast<size_t>(i))) return i;
  }
}

// Needs only the hashes stored in keys_, not the texts. 12 keys give 32 slots; 17 keys need at
// least 34 and so get 64.
void Map::rebuild_index() {
  index_.clear();
  if (keys_.size() < kIndexFrom) return;
  size_t size = 32;
  while (size < 2 * keys_.size()) size *= 2;
  index_.assign(size, -1);
  const size_t mask = size - 1;
  for (size_t i = 0; i < keys_.size(); ++i) {
    size_t s = keys_[i].first & mask;
    while (index_[s] >= 0) s = (s + 1) & mask;
    index_[s] = static_cast<int32_t>(i);
  }
}

ptrdiff_t Map::position(std::string_view key) const { return position(key, key_hash(key)); }

// The key must be absent: no check is made here, and a duplicate would stay hidden behind the
// first entry. Growing the arrays can move them, so pointers and references to values obtained
// earlier no longer hold.
void Map::append(std::string_view key, uint32_t h, Value value) {
  keys_.emplace_back(h, std::string(key));
  values_.push_back(std::move(value));
  ++layout_;
  if (keys_.size() < kIndexFrom) return;
  // True at the 12th key, when there is no table yet, and again whenever it would be more than
  // half full, as at the 17th key with 32 slots. The rebuild already enters the new key, hence the
  // return.
  if (2 * keys_.size() > index_.size()) {
    rebuild_index();
    return;
  }
  const size_t mask = index_.size() - 1;
  size_t s = h & mask;
  while (index_[s] >= 0) s = (s + 1) & mask;
  index_[s] = static_cast<int32_t>(keys_.size() - 1);
}

Value* Map::find(std::string_view key) {
  // The cast only takes off the const added on this line; the map itself is not const here.
  return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}

const Value* Map::find(std::string_view key) const {
  const ptrdiff_t i = position(key, key_hash(key));
  return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
}

Value& Map::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw ValueError("key '" + std::string(key) + "' is missing");
}

const Value& Map::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw ValueError("key '" + std::string(key) + "' is missing");
}

// The reference lasts until the next insertion or removal. Reading an absent key this way adds it
// and raises layout_; find() or get() leave the map alone.
Value& Map::operator[](std::string_view key) {
  const uint32_t h = key_hash(key);
  const ptrdiff_t i = position(key, h);
  if (i >= 0) return values_[static_cast<size_t>(i)];
  append(key, h, Value());
  return values_.back();
}

void Map::set(std::string_view key, Value value) {
  const uint32_t h = key_hash(key);
  const ptrdiff_t i = position(key, h);
  if (i >= 0) {
    // Replacing a value leaves layout_ as it was, so positions remembered by callers still hold.
    values_[static_cast<size_t>(i)] = std::move(value);
    return;
  }
  append(key, h, std::move(value));
}

bool Map::erase(std::string_view key) {
  const ptrdiff_t i = position(key, key_hash(key));
  // An absent key changes nothing, so layout_ stays and remembered positions remain valid.
  if (i < 0) return false;
  keys_.erase(keys_.begin() + i);
  values_.erase(values_.begin() + i);
  ++layout_;
  // Later items moved down one place: the table is built afresh (erasing is rare).
  rebuild_index();
  return true;
}

// May return a reference to the caller's own fallback, so a temporary passed there must not be
// used after the full expression ends.
const Value& Map::get(std::string_view key, const Value& fallback) const {
  const Value* v = find(key);
  return v ? *v : fallback;
}

bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  // A map and its copy keep their keys in one order: item by item in place while they do.
  size_t pos = 0;
  // Ends at the first place where the keys differ; a differing value under the same key settles
  // the answer at once. A NaN value makes a map unequal even to its own copy, as NaN equals
  // nothing.
  for (; pos < a.keys_.size(); ++pos) {
    if (a.keys_[pos].first != b.keys_[pos].first ||
        !same_text(a.keys_[pos].second, b.keys_[pos].second))
      break;
    if (!(a.values_[pos] == b.values_[pos])) return false;
  }
  if (pos == a.keys_.size()) return true;
  // The order differs, so items are looked up by key. Checking one direction is enough: the sizes
  // are equal and keys are unique, so if b has each key of a, it has no others.
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Value: access

Value::Value(std::string s) : kind_(Kind::kStr) { u_.s = new SharedText(std::move(s)); }
Value::Value(List l) : kind_(Kind::kList) { u_.l = new List(std::move(l)); }
Value::Value(Map m) : kind_(Kind::kMap) { u_.m = new Map(std::move(m)); }

// On entry the pointer still leads to the source's box, as the copy constructor has copied the
// payload as it was. Without this step two values would delete the same box. Call it only for a
// list or map; nested lists and maps are copied in turn.
void Value::copy_box() {
  if (kind_ == Kind::kList)
    u_.l = new List(*u_.l);
  else
    u_.m = new Map(*u_.m);
}

// Leaves the pointer and kind_ as they were, so it suits only a value that is about to end.
void Value::release() noexcept {
  switch (kind_) {
    case Kind::kStr:
      // The last holder sees every other holder's use of the text before it goes.
      if (u_.s->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete u_.s;
      break;
    case Kind::kList:
      delete u_.l;
      break;
    case Kind::kMap:
      delete u_.m;
      break;
    default:
      break;
  }
}

bool Value::truthy_slow() const {
  switch (kind()) {
    case Kind::kStr:
      return !u_.s->text.empty();
    case Kind::kList:
      return !u_.l->empty();
    case Kind::kMap:
      return !u_.m->empty();
    default:
      // Not a loop: truthy() settles null, booleans and numbers itself and comes here only for
      // text, lists and maps.
      return truthy();
  }
}

std::string_view Value::kind_name() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kReal:
      return "real";
    case Kind::kStr:
      return "text";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "?";
}

namespace {

// The message holds the whole repr(), so a large list or map makes a long one.
[[noreturn]] void throw_kind(const Value& v, std::string_view wanted) {
  throw ValueError("expected " + std::string(wanted) + ", got " + std::string(v.kind_name()) +
                   " " + v.repr());
}

}  // namespace

int64_t Value::as_int() const {
  switch (kind()) {
    case Kind::kBool:
      return u_.b ? 1 : 0;
    case Kind::kInt:
      return u_.i;
    case Kind::kReal: {
      // The range test below is written negated so that NaN, which fails both comparisons, throws
      // too. Within range the fraction is dropped: 2.9 gives 2 and -2.9 gives -2.
      double x = u_.x;
      // Outside this range the truncated value has no int64 form.
      if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0))
        throw ValueError("cannot convert real " + format_real(x) + " to an integer");
      return static_cast<int64_t>(x);
    }
    default:
      throw_kind(*this, "a number");
  }
}

double Value::as_real_slow() const {
  switch (kind()) {
    case Kind::kBool:
      return u_.b ? 1.0 : 0.0;
    case Kind::kInt:
      // Integers beyond 2^53 in size may be rounded to a neighbouring double.
      return static_cast<double>(u_.i);
    case Kind::kReal:
      return u_.x;
    default:
      throw_kind(*this, "a number");
  }
}

void Value::throw_not(std::string_view wanted) const { throw_kind(*this, wanted); }

// ---------------------------------------------------------------------------------------------
// Text forms

namespace {

void append_quoted(std::string& out, const std::string& s) {
  // Single quotes unless the text holds one and no double quote, as a reader would expect.
  bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  // So it's is written in double quotes, while a text holding both kinds gets single quotes, with
  // the single quotes inside escaped.
  char q = use_double ? '"' : '\'';
  out += q;
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not look negative and fall
  // under the control character test; they are written unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
}

// Declared ahead because lists and maps call it for their items and it calls them back; the
// recursion goes as deep as the nesting.
void append_repr(std::string& out, const Value& v);

void append_list(std::string& out, const List& l) {
  out += '[';
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    append_repr(out, l[i]);
  }
  out += ']';
}

void append_map(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
    out += ": ";
    append_repr(out, value);
  }
  out += '}';
}

void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "None";
      break;
    case Value::Kind::kBool:
      out += v.truthy() ? "True" : "False";
      break;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      break;
    case Value::Kind::kReal:
      out += format_real(v.as_real());
      break;
    case Value::Kind::kStr:
      append_quoted(out, v.as_str());
      break;
    case Value::Kind::kList:
      append_list(out, v.as_list());
      break;
    case Value::Kind::kMap:
      append_map(out, v.as_map());
      break;
  }
}

}  // namespace

std::string Value::repr() const {
  std::string out;
  append_repr(out, *this);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.repr(); }

// Only the outermost text is bare; texts inside a list or map are still quoted.
std::string Value::str() const { return is_str() ? as_str() : repr(); }

std::string format_real(double x) {
  // NaN and the infinities have no exponent to split off, so they must leave before the parsing
  // below.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out as a reader expects:
  // positional between 1e-4 and 1e16, scientific with a two-digit exponent outside.
  char buf[64];
  // For 1234.5 this gives 1.2345e+03, which is split into the digits 12345 and the exponent 3. No
  // terminator is written, so the string is built from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  // Tested on the text, not as x < 0, so that negative zero keeps its sign and comes out as -0.0.
  bool neg = mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // Two digits are the minimum, not a limit: 1.5e-7 ends in e-07, 1e100 in e+100.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += ebuf;
  } else if (exp < 0) {
    out += "0.";
    // 0.00025 has digits 25 and exponent -4: three zeros after the point, then 25.
    out += std::string(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    size_t int_len = static_cast<size_t>(exp) + 1;
    // 1200.0 has digits 12 and exponent 3, so two zeros fill the four integer places. The added .0
    // keeps a whole real distinct from an integer in the text.
    if (digits.size() <= int_len) {
      out += digits;
      out += std::string(int_len - digits.size(), '0');
      out += ".0";
    } else {
      // 1234.5 has four integer places, so the digits 12345 are cut into 1234 and 5.
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

int64_t round_half_even(double x) {
  double r = std::nearbyint(x);  // the default rounding mode rounds halves to even
  // Tests the rounded value, the one that is cast. NaN passes through nearbyint unchanged and is
  // refused here.
  if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0))
    throw ValueError("cannot round " + format_real(x) + " to an integer");
  return static_cast<int64_t>(r);
}

// ---------------------------------------------------------------------------------------------
// Equality and ordering

namespace {

bool is_integral(const Value& v) { return v.is_bool() || v.is_int(); }

}  // namespace

bool Value::equal_slow(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Compared as int64, because as doubles 2^53 and 2^53 + 1 would come out equal. An integer
    // against a real does go through double.
    if (is_integral(a) && is_integral(b)) return a.as_int() == b.as_int();
    return a.as_real() == b.as_real();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kStr:
      return a.as_str() == b.as_str();
    case Value::Kind::kList:
      return a.as_list() == b.as_list();
    case Value::Kind::kMap:
      return a.as_map() == b.as_map();
    default:
      return false;
  }
}

namespace {

[[noreturn]] void throw_operands(std::string_view op, const Value& a, const Value& b) {
  throw ValueError("unsupported operand kinds for " + std::string(op) + ": " +
                   std::string(a.kind_name()) + " " + a.repr() + " and " +
                   std::string(b.kind_name()) + " " + b.repr());
}

// -1, 0 or 1 for two numbers or two texts; ValueError for other pairs.
int compare(std::string_view op, const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (is_integral(a) && is_integral(b)) {
      int64_t x = a.as_int(), y = b.as_int();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.as_real(), y = b.as_real();
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every comparison false
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_str() && b.is_str()) {
    // Ordered byte by byte, with no locale or number reading: the text 10 comes before the text 9.
    int c = a.as_str().compare(b.as_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  throw_operands(op, a, b);
}

}  // namespace

bool operator<(const Value& a, const Value& b) { return compare("<", a, b) == -1; }
bool operator<=(const Value& a, const Value& b) {
  int c = compare("<=", a, b);
  return c == -1 || c == 0;
}
bool operator>(const Value& a, const Value& b) { return compare(">", a, b) == 1; }
// Tests for 1 and 0 by value: a shorter c >= 0 would also accept the 2 that compare() returns for
// NaN.
bool operator>=(const Value& a, const Value& b) {
  int c = compare(">=", a, b);
  return c == 1 || c == 0;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

namespace {

void require_numbers(std::string_view op, const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) throw_operands(op, a, b);
}

[[noreturn]] void throw_overflow(std::string_view op) {
  throw ValueError("integer overflow in " + std::string(op));
}

double floor_mod(double x, double y) {
  // fmod takes the sign of x, so a remainder whose sign differs from y is moved by one y: -7.5 and
  // 2 give -1.5, then 0.5. A zero remainder is left alone, or exact multiples would yield y.
  double r = std::fmod(x, y);
  if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
  return r;
}

}  // namespace

Value operator+(const Value& a, const Value& b) {
  if (a.is_str() && b.is_str()) return Value(a.as_str() + b.as_str());
  if (a.is_list() && b.is_list()) {
    // Appends to a copy, so the operands stay unchanged and a list can be added to itself.
    List l = a.as_list();
    l.insert(l.end(), b.as_list().begin(), b.as_list().end());
    return Value(std::move(l));
  }
  require_numbers("+", a, b);
  if (is_integral(a) && is_integral(b)) {
    int64_t r;
    // The builtin reports overflow instead of running into undefined signed arithmetic. Two
    // booleans also come this way and give an integer: true + true is 2.
    if (__builtin_add_overflow(a.as_int(), b.as_int(), &r)) throw_overflow("+");
    return Value(r);
  }
  return Value(a.as_real() + b.as_real());
}

Value operator-(const Value& a, const Value& b) {
  require_numbers("-", a, b);
  if (is_integral(a) && is_integral(b)) {
    int64_t r;
    if (__builtin_sub_overflow(a.as_int(), b.as_int(), &r)) throw_overflow("-");
    return Value(r);
  }
  return Value(a.as_real() - b.as_real());
}

Value operator*(const Value& a, const Value& b) {
  require_numbers("*", a, b);
  if (is_integral(a) && is_integral(b)) {
    int64_t r;
    if (__builtin_mul_overflow(a.as_int(), b.as_int(), &r)) throw_overflow("*");
    return Value(r);
  }
  return Value(a.as_real() * b.as_real());
}

Value operator/(const Value& a, const Value& b) {
  require_numbers("/", a, b);
  // Both sides become double even for two integers, so 6 / 2 is 3.0 and 7 / 2 is 3.5. The zero
  // test below also catches false and -0.0.
  double y = b.as_real();
  if (y == 0.0) throw ValueError("division by zero: " + a.repr() + " / " + b.repr());
  return Value(a.as_real() / y);
}

Value operator%(const Value& a, const Value& b) {
  require_numbers("%", a, b);
  if (is_integral(a) && is_integral(b)) {
    int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) throw ValueError("modulo by zero: " + a.repr() + " % " + b.repr());
    if (y == -1) return Value(int64_t{0});  // avoids INT64_MIN % -1
    int64_t r = x % y;
    // C++ gives the remainder the sign of x: -7 % 3 starts as -1 and becomes 2, and 7 % -3 starts
    // as 1 and becomes -2.
    if (r != 0 && ((r < 0) != (y < 0))) r += y;
    return Value(r);
  }
  double y = b.as_real();
  if (y == 0.0) throw ValueError("modulo by zero: " + a.repr() + " % " + b.repr());
  return Value(floor_mod(a.as_real(), y));
}

Value floordiv(const Value& a, const Value& b) {
  require_numbers("//", a, b);
  if (is_integral(a) && is_integral(b)) {
    int64_t x = a.as_int(), y = b.as_int();
    if (y == 0) throw ValueError("division by zero: " + a.repr() + " // " + b.repr());
    // Handled apart because the lowest int64 divided by -1 has no int64 result, and the plain
    // division below would be undefined.
    if (y == -1) {
      if (x == std::numeric_limits<int64_t>::min()) throw_overflow("//");
      return Value(-x);
    }
    int64_t q = x / y;
    // C++ division cuts toward zero, so an inexact quotient of operands with different signs is
    // one too high: -7 / 2 gives -3, then -4. This fits operator%: -4 * 2 + 1 is -7.
    if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
    return Value(q);
  }
  double y = b.as_real();
  if (y == 0.0) throw ValueError("division by zero: " + a.repr() + " // " + b.repr());
  // The result stays real: 7.5 // 2 is 3.0.
  return Value(std::floor(a.as_real() / y));
}

Value operator-(const Value& a) {
  if (!a.is_number())
    throw ValueError("unsupported operand kind for unary -: " + std::string(a.kind_name()) +
                     " " + a.repr());
  if (is_integral(a)) {
    int64_t x = a.as_int();
    // The lowest int64 has no positive counterpart, so negating it would overflow.
    if (x == std::numeric_limits<int64_t>::min()) throw_overflow("unary -");
    return Value(-x);
  }
  // Unlike integer 0, real 0.0 keeps a sign when negated and is written as -0.0, though it still
  // equals 0.
  return Value(-a.as_real());
}

}  // namespace zeb
