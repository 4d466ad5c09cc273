/*
 * Keeps material amounts as name and amount pairs in a vector, found by linear search. set()
 * overwrites a name already held, which keeps names unique, and operator== relies on that. The
 * arithmetic helpers build their result through set(), so it follows the order of the first
 * argument, with new materials at the end. to_value(), store_in() and from_value() carry amounts
 * to and from the Value form, and the closing functions work on plain values and lists.
 */
#include "zeblib/value/contents.h"

#include "zeblib/value/errors.h"

namespace zeb {

// Going through set() means a material listed twice keeps its first position and its last amount.
Contents::Contents(std::initializer_list<Item> items) {
  for (const auto& [material, amount] : items) set(material, amount);
}

double Contents::get(std::string_view material) const {
  for (const auto& [name, amount] : items_)
    if (name == material) return amount;
  return 0.0;
}

bool Contents::contains(std::string_view material) const {
  for (const auto& item : items_)
    if (item.first == material) return true;
  return false;
}

void Contents::set(std::string_view material, double amount) {
  for (auto& item : items_) {
    if (item.first == material) {
      item.second = amount;
      return;
    }
  }
  items_.emplace_back(std::string(material), amount);
}

double Contents::total() const {
  double sum = 0.0;
  for (const auto& item : items_) sum += item.second;
  return sum;
}

Value Contents::to_value() const {
  Map m;
  m.reserve(items_.size());
  for (const auto& [name, amount] : items_) m.set(name, Value(amount));
  return Value(std::move(m));
}

void Contents::store_in(Value& slot) const {
  if (slot.is_map() && slot.as_map().size() == items_.size()) {
    Map& m = slot.as_map();
    // The equal sizes tested above let `item` advance in step with the map without running past
    // the end.
    auto item = items_.begin();
    bool same = true;
    for (const auto& [name, amount] : m) {
      if (name != item->first) {
        same = false;
        break;
      }
      ++item;
    }
    // Amounts are written after all names have matched, so a mismatch never leaves the slot half
    // updated.
    if (same) {
      item = items_.begin();
      for (auto&& [name, amount] : m) amount = Value((item++)->second);
      return;
    }
  }
  slot = to_value();
}

Contents Contents::from_value(const Value& v) {
  Contents c;
  // Null reads as an empty Contents, while another value that is not a map is left to as_map().
  if (v.is_null()) return c;
  const Map& m = v.as_map();
  c.items_.reserve(m.size());
  for (const auto& [name, amount] : m) {  // a map's keys are unique: no search needed
    if (!amount.is_number())
      throw ValueError("amount of '" + name + "' is not a number: " + amount.repr());
    c.items_.emplace_back(name, amount.as_real());
  }
  return c;
}

double Contents::total_of(const Value& v) {
  if (v.is_null()) return 0;
  double sum = 0;
  for (const auto& [name, amount] : v.as_map()) {
    if (!amount.is_number())
      throw ValueError("amount of '" + name + "' is not a number: " + amount.repr());
    sum += amount.as_real();
  }
  return sum;
}

bool operator==(const Contents& a, const Contents& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes and unique names, checking a's materials against b is enough. contains() is
  // needed because get() gives 0 for an absent name: {"Water": 0} and {"Cement": 0} must differ.
  for (const auto& [name, amount] : a)
    if (!b.contains(name) || b.get(name) != amount) return false;
  return true;
}

namespace {

// Every material of a then of b, each once, combined by `op`.
template <typename Op>
Contents combine(const Contents& a, const Contents& b, Op op) {
  Contents r;
  for (const auto& [name, amount] : a) r.set(name, op(amount, b.get(name)));
  // Materials found in b alone are combined with 0 on the left, so a subtraction makes them
  // negative: {"Cement": 5} minus {"Water": 3} gives Cement 5, Water -3.
  for (const auto& [name, amount] : b)
    if (!a.contains(name)) r.set(name, op(0.0, amount));
  return r;
}

}  // namespace

Contents dict_add_dict(const Contents& a, const Contents& b) {
  return combine(a, b, [](double x, double y) { return x + y; });
}

Contents dict_sub_dict(const Contents& a, const Contents& b) {
  return combine(a, b, [](double x, double y) { return x - y; });
}

Contents dict_mult(const Contents& c, double x) {
  Contents r;
  for (const auto& [name, amount] : c) r.set(name, amount * x);
  return r;
}

Contents contents_to_go(const Contents& c, double speed) {
  double total = c.total();
  // Avoids dividing by zero; the result is then empty, not a list of zero amounts.
  if (total == 0.0) return {};
  Contents r;
  for (const auto& [name, amount] : c) {
    // Holding Aggregate 30 and Cement 10, a speed of 8 moves 6 and 2. A speed of 60 would give 45
    // and 15, which are capped at 30 and 10.
    double share = amount / total * speed;
    r.set(name, share > amount ? amount : share);
  }
  return r;
}

Contents add_(const Contents& c, std::string_view material, double v) {
  Contents r = c;
  r.set(material, c.get(material) + v);
  return r;
}

Map add_(const Map& m, std::string_view key, const Value& v) {
  Map r = m;
  // A missing key starts from the integer 0, but a key present with null is added as null.
  const Value* old = m.find(key);
  r.set(key, (old ? *old : Value(0)) + v);
  return r;
}

Value limit(const Value& v, const Value& lower, const Value& upper) {
  // The null test must come before the comparison, so that a missing bound is never ordered
  // against v.
  if (!lower.is_null() && v < lower) return lower;
  if (!upper.is_null() && v > upper) return upper;
  return v;
}

double limit(double v, double lower, double upper) {
  if (v < lower) return lower;
  if (v > upper) return upper;
  return v;
}

namespace {

void flatten_into(List& out, const List& l) {
  // An empty inner list adds nothing: [1, [2, []], 3] becomes [1, 2, 3].
  for (const auto& item : l) {
    if (item.is_list())
      flatten_into(out, item.as_list());
    else
      out.push_back(item);
  }
}

}  // namespace

List flatten(const List& l) {
  List out;
  flatten_into(out, l);
  return out;
}

}  // namespace zeb
