// Material bookkeeping: a Contents maps material name ("Aggregate", "Cement", "Water",
// "Admixture", "Concrete") to an amount, in insertion order. An absent material counts 0 and
// entries that reach 0 are kept, so an emptied node still shows what it held.
// The functions here never change their arguments; each returns a new map.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zeblib/value/value.h"

namespace zeb {

class Contents {
 public:
  using Item = std::pair<std::string, double>;

  Contents() = default;
  Contents(std::initializer_list<Item> items);

  // The amount of `material`, 0 when absent.
  double get(std::string_view material) const;
  bool contains(std::string_view material) const;
  // Stores `amount` under `material`: in place when present, else appended.
  void set(std::string_view material, double amount);
  // Sum of all amounts.
  double total() const;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // The map form kept in node state and shown by the monitor.
  Value to_value() const;
  // `slot = to_value()`, with the amounts written in place when `slot` already holds a map of
  // these materials in this order (as a node's state does pass after pass): nothing is built.
  void store_in(Value& slot) const;
  // Reads {"Cement": 30, ...}; ValueError naming the material when an amount is not a number.
  static Contents from_value(const Value& v);
  // from_value(v).total() without building the Contents.
  static double total_of(const Value& v);

  // Equal when both hold the same materials with equal amounts, whatever the order.
  friend bool operator==(const Contents& a, const Contents& b);

 private:
  std::vector<Item> items_;
};

// Every material of either map, amount = a's + b's.
Contents dict_add_dict(const Contents& a, const Contents& b);
// Every material of either map, amount = a's - b's (0 and negative results are kept).
Contents dict_sub_dict(const Contents& a, const Contents& b);
// The same materials, each amount multiplied by x.
Contents dict_mult(const Contents& c, double x);
// The share of each material to move this cycle when `speed` is the amount to move: the mix
// leaves in the proportions held, and no material moves more than is held.
Contents contents_to_go(const Contents& c, double speed);
// A copy of `c` in which `material` holds its old amount (or 0) + v.
Contents add_(const Contents& c, std::string_view material, double v);
// The same for a state map: `key` holds its old value (or 0) + v.
Map add_(const Map& m, std::string_view key, const Value& v);

// v clamped to the bounds; a null bound is no bound. The lower bound is tested first and a
// bound is returned as given (limit(1.7, 0, 1) is the integer 1).
Value limit(const Value& v, const Value& lower, const Value& upper);
double limit(double v, double lower, double upper);

// The non-list elements of a nested list, depth first; text and maps are elements.
List flatten(const List& l);

}  // namespace zeb
