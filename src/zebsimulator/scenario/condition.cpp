/*
 * Turns a condition's text into a tree once, then evaluates that tree against a plant as often as
 * asked. The constructor parses by recursive descent and collects the distinct names; the tree
 * refers to a name by its index, and names_, sources_ and seen_ share that index. bind() resolves
 * each name to the place its value comes from, and has to succeed before holds() can read names.
 * holds() first copies every value into seen_, then evaluates the tree over those copies with a
 * third outcome, unknown, beside true and false. missing() and seen_values() report from the same
 * copies.
 */
#include "zebsimulator/scenario/condition.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zeblib/link/signal_memory.h"
#include "zebsimulator/core/node.h"
#include "zebsimulator/core/node_map.h"

namespace zeb {

// One node of the tree. Leaves use number, text or name according to op; kNeg and kNot have only
// a, and the other operators have both a and b.
struct Condition::Expr {
  enum class Op {
    kNumber,
    kText,
    kName,
    kNeg,
    kNot,
    kAnd,
    kOr,
    kAdd,
    kSub,
    kMul,
    kDiv,
    kEq,
    kNe,
    kLt,
    kLe,
    kGt,
    kGe,
  };
  Op op = Op::kNumber;
  size_t pos = 0;  // where it starts in the user's text, from 1
  double number = 0;
  std::string text;
  // An index stays valid because names_ only grows while the text is being read.
  size_t name = 0;  // index into names_
  int depth = 1;    // the longest way down to a value, this one counted
  std::unique_ptr<Expr> a, b;
};

namespace {

using Expr = Condition::Expr;
using Op = Expr::Op;

// The cast matters: a plain char may be negative for bytes above 127, and the cctype functions are
// undefined for such values.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_condition_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "A.b.c" gives {"A", "b", "c"}, and a name without a dot gives itself as the single part. At the
// last part dot is npos, so the length passed to substr is larger than what remains and is cut at
// the end of the string.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// The value under `path` below `map`, null when a key is missing or a step is not a map.
Value descend(const Map& map, const std::vector<std::string>& path, size_t from) {
  const Map* at = &map;
  for (size_t i = from; i < path.size(); ++i) {
    const Value* v = at->find(path[i]);
    if (!v) return Value();
    // The last key returns whatever it holds, a map or a null included; only the steps before it
    // have to be maps.
    if (i + 1 == path.size()) return *v;
    if (!v->is_map()) return Value();
    at = &v->as_map();
  }
  // Reached when no keys are left to follow, as for "Node.d" read with from = 2: the value is then
  // the whole map.
  return Value(*at);
}

bool is_material_name(std::string_view key) {
  for (std::string_view m : {"Aggregate", "Admixture", "Cement", "Water", "Concrete"})
    if (key == m) return true;
  return false;
}

// A map of materials (a node's contents): any material may appear in it later.
bool holds_materials(const std::string& key, const Map& map) {
  if (key == "contents") return true;
  // An empty map would pass the loop below without a single key tested and so count as a map of
  // materials.
  if (map.empty()) return false;
  for (const auto& [k, v] : map)
    if (!is_material_name(k)) return false;
  return true;
}

// "" when `path` (from `from`) can name a value below `value` (shown as `where`, last key
// `key`) as far as the plant shows it now; else what is wrong.
std::string check_below(const Value& value, const std::string& where, const std::string& key,
                        const std::vector<std::string>& path, size_t from) {
  // A null tells nothing about the keys it may have later, so the rest of the path is accepted.
  if (from >= path.size() || value.is_null()) return "";
  if (!value.is_map())
    return where + " is a " + std::string(value.kind_name()) + ", it has no keys";
  const Map& map = value.as_map();
  // Goes one key down and lengthens `where` with it, so that a message names the exact place at
  // which the path stopped fitting.
  if (const Value* next = map.find(path[from]))
    return check_below(*next, where + "." + path[from], path[from], path, from + 1);
  // An empty map shows no other keys to judge this one by, so the name is accepted and stays
  // unknown in evaluation until the key appears.
  if (map.empty()) return "";
  if (holds_materials(key, map))
    return is_material_name(path[from]) ? ""
                                        : where + " has no material '" + path[from] +
                                              "' (Aggregate, Admixture, Cement, Water, Concrete)";
  return where + " has no key '" + path[from] + "'";
}

// Six significant digits keep messages short: 80.1234567 becomes "80.1235".
std::string number_text(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", x);
  return buf;
}

// Reads the user's text into a tree, by the binding order the header gives. Errors quote the
// text and the position where reading stopped.
// How deep a condition may nest: parentheses in parentheses, and operators over operators (a
// chain of 300 'or' is 300 deep). Evaluating and freeing a condition goes down this far.
constexpr int kMaxConditionDepth = 256;

// Recursive descent with one method per binding level, loosest first: each reads its operands with
// the next tighter method and joins them. In `a or b and c`, read_or takes `a`, then read_and
// takes `b and c` whole, so the `or` ends up on top. All methods share the cursor i_, which counts
// from 0, while Expr::pos counts from 1.
class ConditionReader {
 public:
  ConditionReader(const std::string& text, std::vector<std::string>& names)
      : s_(text), names_(names) {}

  std::unique_ptr<Expr> read() {
    auto e = read_or();
    skip_space();
    // read_or stops at the first thing it cannot use, so anything left over is an error: `A B`
    // fails at B.
    if (i_ < s_.size()) fail_here("unexpected '" + std::string(1, s_[i_]) + "'");
    return e;
  }

 private:
  [[noreturn]] void fail_at(size_t at, const std::string& what) const {
    // A very long condition is quoted by its start.
    const std::string quoted = s_.size() > 120 ? s_.substr(0, 100) + "..." : s_;
    throw ConditionError(what + " at position " + std::to_string(at + 1) + " in \"" + quoted +
                         "\"");
  }
  [[noreturn]] void fail_here(const std::string& what) const { fail_at(i_, what); }

  void skip_space() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // True (and moves past it) when the text goes on with the symbol `op`.
  bool symbol(std::string_view op) {
    skip_space();
    // Matches a prefix only, so "<" also matches the start of "<=". Callers therefore have to try
    // the longer symbol first.
    if (s_.compare(i_, op.size(), op) != 0) return false;
    i_ += op.size();
    return true;
  }
  // True (and moves past it) when the text goes on with the word `w` as a whole word.
  bool word(std::string_view w) {
    skip_space();
    if (s_.compare(i_, w.size(), w) != 0) return false;
    // Keeps names that merely begin with a keyword whole: "order" and "or.x" do not count as the
    // word "or".
    if (i_ + w.size() < s_.size() && (is_name_char(s_[i_ + w.size()]) || s_[i_ + w.size()] == '.'))
      return false;
    i_ += w.size();
    return true;
  }
  [[noreturn]] void fail_too_deep(size_t at) const {
    fail_at(at, "the condition nests deeper than " + std::to_string(kMaxConditionDepth) +
                    " levels (split it into simpler conditions)");
  }
  // The tree leans left, so each operator in a chain adds a level: 256 values joined by 255 `or`
  // are 256 deep and pass, one more is refused. The limit is tested before the node is made, which
  // bounds the recursion in evaluating and in freeing the tree.
  std::unique_ptr<Expr> join(Op op, size_t pos, std::unique_ptr<Expr> a,
                             std::unique_ptr<Expr> b) const {
    const int depth = 1 + std::max(a ? a->depth : 0, b ? b->depth : 0);
    if (depth > kMaxConditionDepth) fail_too_deep(pos - 1);
    auto e = std::make_unique<Expr>();
    e->depth = depth;
    e->op = op;
    e->pos = pos;
    e->a = std::move(a);
    e->b = std::move(b);
    return e;
  }
  static bool is_text(const Expr& e) { return e.op == Op::kText; }
  // Catches quoted text while reading. A name that turns out to hold text is known only in
  // evaluation, where ConditionEvaluation::number() refuses it.
  void no_text(const Expr& e, const char* use) const {
    if (is_text(e)) fail_at(e.pos - 1, std::string("text ") + use);
  }

  std::unique_ptr<Expr> read_or() {
    auto e = read_and();
    while (true) {
      // Blanks are skipped before the position is taken, so that it points at the operator itself
      // and not at the space before it.
      const size_t at = (skip_space(), i_);
      if (!symbol("||") && !word("or")) return e;
      auto rhs = read_and();
      e = join(Op::kOr, at + 1, std::move(e), std::move(rhs));
    }
  }
  std::unique_ptr<Expr> read_and() {
    auto e = read_not();
    while (true) {
      const size_t at = (skip_space(), i_);
      if (!symbol("&&") && !word("and")) return e;
      auto rhs = read_not();
      e = join(Op::kAnd, at + 1, std::move(e), std::move(rhs));
    }
  }
  // Calls itself for its operand, so `not not A` reads, and otherwise falls through to a whole
  // comparison, which is why `not A == 1` negates the comparison and not A.
  std::unique_ptr<Expr> read_not() {
    const size_t at = (skip_space(), i_);
    // "!=" has to be ruled out first, as symbol("!") would match its first character.
    if ((s_.compare(i_, 1, "!") == 0 && s_.compare(i_, 2, "!=") != 0 && symbol("!")) ||
        word("not")) {
      Nesting nested(*this, at);
      auto e = read_not();
      no_text(*e, "is not true or false");
      return join(Op::kNot, at + 1, std::move(e), nullptr);
    }
    return read_comparison();
  }
  // Takes at most one comparison operator. The two-character symbols are tried first; otherwise
  // "<=" would be read as "<" followed by a stray "=".
  std::unique_ptr<Expr> read_comparison() {
    auto e = read_sum();
    const size_t at = (skip_space(), i_);
    Op op;
    if (symbol("=="))
      op = Op::kEq;
    else if (symbol("!="))
      op = Op::kNe;
    else if (symbol("<="))
      op = Op::kLe;
    else if (symbol(">="))
      op = Op::kGe;
    else if (symbol("<"))
      op = Op::kLt;
    else if (symbol(">"))
      op = Op::kGt;
    else if (symbol("="))
      fail_at(at, "'=' (compare with ==)");
    else
      return e;
    const std::string op_text = s_.substr(at, i_ - at);
    auto rhs = read_sum();
    // Refused at reading only when one side is quoted text, as in `A < 'x'`; for names, compare()
    // makes the same test with their values.
    if (op != Op::kEq && op != Op::kNe && (is_text(*e) || is_text(*rhs)))
      fail_at(at, "text compares with == and != only, not " + op_text);
    skip_space();
    // Catches `1 < A < 5` here, where the message can explain it; read() would only report an
    // unexpected '<'. The entries "<" and ">" cover "<=" and ">=" too.
    for (std::string_view c : {"==", "!=", "<", ">"})
      if (s_.compare(i_, c.size(), c) == 0)
        fail_here("comparisons do not chain (join them with and)");
    return join(op, at + 1, std::move(e), std::move(rhs));
  }
  // Joins from the left, so `8 - 3 - 2` is (8 - 3) - 2 = 3. read_product does the same for `8 / 4
  // * 2`, which gives 4.
  std::unique_ptr<Expr> read_sum() {
    auto e = read_product();
    while (true) {
      const size_t at = (skip_space(), i_);
      Op op;
      if (symbol("+"))
        op = Op::kAdd;
      else if (symbol("-"))
        op = Op::kSub;
      else
        return e;
      auto rhs = read_product();
      no_text(*e, "cannot be added or subtracted");
      no_text(*rhs, "cannot be added or subtracted");
      e = join(op, at + 1, std::move(e), std::move(rhs));
    }
  }
  std::unique_ptr<Expr> read_product() {
    auto e = read_sign();
    while (true) {
      const size_t at = (skip_space(), i_);
      Op op;
      if (symbol("*"))
        op = Op::kMul;
      else if (symbol("/"))
        op = Op::kDiv;
      else
        return e;
      // The right side may carry its own sign, which makes `A * -2` valid without parentheses.
      auto rhs = read_sign();
      no_text(*e, "cannot be multiplied or divided");
      no_text(*rhs, "cannot be multiplied or divided");
      e = join(op, at + 1, std::move(e), std::move(rhs));
    }
  }
  std::unique_ptr<Expr> read_sign() {
    const size_t at = (skip_space(), i_);
    if (symbol("-")) {
      Nesting nested(*this, at);
      auto e = read_sign();
      no_text(*e, "has no sign");
      return join(Op::kNeg, at + 1, std::move(e), nullptr);
    }
    // A plus leaves no node in the tree, so the depth kept by join() never counts it; a long run
    // of pluses is stopped by Nesting alone.
    if (symbol("+")) {
      Nesting nested(*this, at);
      return read_sign();
    }
    return read_value();
  }
  std::unique_ptr<Expr> read_value() {
    skip_space();
    auto e = std::make_unique<Expr>();
    e->pos = i_ + 1;
    if (i_ >= s_.size()) fail_here("a value is missing");
    const char c = s_[i_];
    if (c == '(') {
      // Parentheses leave no node either: the inner tree is returned as it is, and only Nesting
      // counts them.
      Nesting nested(*this, i_);
      ++i_;
      e = read_or();
      if (!symbol(")")) fail_here("')' is missing");
      return e;
    }
    if (c == '"' || c == '\'') {
      // There are no escapes: text runs to the next quote of the same kind, so a single quote may
      // stand inside double quotes.
      const size_t end = s_.find(c, i_ + 1);
      if (end == std::string::npos) fail_here("unterminated string");
      e->op = Op::kText;
      e->text = s_.substr(i_ + 1, end - i_ - 1);
      i_ = end + 1;
      return e;
    }
    if (is_condition_digit(c) ||
        (c == '.' && i_ + 1 < s_.size() && is_condition_digit(s_[i_ + 1]))) {
      size_t end = i_;
      while (end < s_.size() && (is_condition_digit(s_[end]) || s_[end] == '.')) ++end;
      // The exponent is taken only when a digit follows it. `1e3` is read whole, while `1e` ends
      // after the 1 and the test below then refuses the 'e'.
      if (end < s_.size() && (s_[end] == 'e' || s_[end] == 'E')) {
        size_t exp = end + 1;
        if (exp < s_.size() && (s_[exp] == '+' || s_[exp] == '-')) ++exp;
        if (exp < s_.size() && is_condition_digit(s_[exp])) {
          end = exp;
          while (end < s_.size() && is_condition_digit(s_[end])) ++end;
        }
      }
      const std::string digits = s_.substr(i_, end - i_);
      char* stop = nullptr;
      e->number = std::strtod(digits.c_str(), &stop);
      // The scan above lets several dots through; strtod stops early on `1.2.3`, so stop falls
      // short of the end and the text is refused. `1e999` overflows to infinity and is refused as
      // well.
      if (stop != digits.c_str() + digits.size() || !std::isfinite(e->number))
        fail_here("'" + digits + "' is not a number");
      if (end < s_.size() && (is_name_char(s_[end]) || s_[end] == '.'))
        fail_at(end, "unexpected '" + std::string(1, s_[end]) + "' after a number");
      e->op = Op::kNumber;
      i_ = end;
      return e;
    }
    if (is_name_start(c)) {
      size_t end = i_;
      // A dot belongs to the name only when a name character follows it. No part of a dotted name
      // is therefore empty and a dotted name has at least two parts, which bind() relies on when
      // it uses path[1].
      while (end < s_.size() && (is_name_char(s_[end]) || (s_[end] == '.' && end + 1 < s_.size() &&
                                                           is_name_char(s_[end + 1]))))
        ++end;
      const std::string w = s_.substr(i_, end - i_);
      // A keyword where a value should stand means that an operand was left out, as in `A and or
      // B`.
      if (w == "and" || w == "or" || w == "not") fail_here("a value is missing before '" + w + "'");
      i_ = end;
      if (w == "true" || w == "false") {
        e->op = Op::kNumber;
        e->number = w == "true" ? 1 : 0;
        return e;
      }
      // A name used twice keeps its first index, so it is looked up once per evaluation and both
      // uses see the same value.
      size_t index = 0;
      while (index < names_.size() && names_[index] != w) ++index;
      if (index == names_.size()) names_.push_back(w);
      e->op = Op::kName;
      e->name = index;
      return e;
    }
    fail_here(i_ < s_.size() ? "unexpected '" + std::string(1, c) + "'" : "a value is missing");
  }

  // One level of reading in reading (a parenthesis, a 'not', a sign), refused beyond the limit
  // before the reading itself runs out of stack.
  struct Nesting {
    Nesting(ConditionReader& r, size_t at) : reader(r) {
      // The count is raised for as long as the nested read is on the stack, and the destructor
      // lowers it again, so nestings that stand side by side do not add up.
      if (++reader.nesting_ > kMaxConditionDepth) reader.fail_too_deep(at);
    }
    ~Nesting() { --reader.nesting_; }
    ConditionReader& reader;
  };

  const std::string& s_;
  std::vector<std::string>& names_;
  size_t i_ = 0;
  int nesting_ = 0;
};

// What a piece of a condition comes to: unknown, a number (booleans are 0 and 1) or text.
struct CondValue {
  enum class Kind { kUnknown, kNumber, kText } kind = Kind::kUnknown;
  double number = 0;
  // Borrowed, not owned: it points into the tree or into the values being evaluated, and both have
  // to outlive this result.
  const std::string* text = nullptr;

  // Turns NaN and infinity into unknown, so an overflow such as `1e308 * 10` cannot decide a
  // comparison.
  static CondValue of(double x) {
    if (!std::isfinite(x)) return {};
    return {Kind::kNumber, x, nullptr};
  }
  static CondValue truth(bool b) { return {Kind::kNumber, b ? 1.0 : 0.0, nullptr}; }
  bool unknown() const { return kind == Kind::kUnknown; }
  bool is_text() const { return kind == Kind::kText; }
};

// Walks the tree bottom up over values already read, so it never touches the plant. Unknown
// travels up through the results; misuse of a type, such as text in a sum, is thrown as
// ConditionError.
class ConditionEvaluation {
 public:
  ConditionEvaluation(const std::string& text, const std::vector<std::string>& names,
                      const std::vector<Value>& values)
      : text_(text), names_(names), values_(values) {}

  CondValue eval(const Expr& e) const {
    switch (e.op) {
      case Op::kNumber:
        return CondValue::of(e.number);
      case Op::kText:
        return {CondValue::Kind::kText, 0, &e.text};
      case Op::kName:
        return value_of(e.name);
      case Op::kNeg: {
        const CondValue a = number(e.a.get(), e, "has no sign");
        return a.unknown() ? a : CondValue::of(-a.number);
      }
      case Op::kNot: {
        const CondValue a = number(e.a.get(), e, "is not true or false");
        return a.unknown() ? a : CondValue::truth(a.number == 0);
      }
      case Op::kAnd:
      case Op::kOr: {
        // Both sides are evaluated even when the first decides, so text or a list on the right is
        // reported whatever the left gives.
        const CondValue a = number(e.a.get(), e, "is not true or false");
        const CondValue b = number(e.b.get(), e, "is not true or false");
        // True decides an `or`, false an `and`. With A unknown and B = 0, `A and B` is false,
        // while `A or B` is unknown. When both sides are known and neither decides, the result is
        // the opposite of the deciding value.
        const bool decisive = e.op == Op::kOr;  // the value that decides alone
        if ((!a.unknown() && (a.number != 0) == decisive) ||
            (!b.unknown() && (b.number != 0) == decisive))
          return CondValue::truth(decisive);
        if (a.unknown() || b.unknown()) return {};
        return CondValue::truth(!decisive);
      }
      case Op::kAdd:
      case Op::kSub:
      case Op::kMul:
      case Op::kDiv: {
        const CondValue a = number(e.a.get(), e, "cannot be used in a sum");
        const CondValue b = number(e.b.get(), e, "cannot be used in a sum");
        if (a.unknown() || b.unknown()) return {};
        if (e.op == Op::kAdd) return CondValue::of(a.number + b.number);
        if (e.op == Op::kSub) return CondValue::of(a.number - b.number);
        if (e.op == Op::kMul) return CondValue::of(a.number * b.number);
        return b.number == 0 ? CondValue{} : CondValue::of(a.number / b.number);
      }
      case Op::kEq:
      case Op::kNe:
      case Op::kLt:
      case Op::kLe:
      case Op::kGt:
      case Op::kGe:
        return compare(e);
    }
    return {};
  }

 private:
  CondValue value_of(size_t k) const {
    const Value& v = values_[k];
    switch (v.kind()) {
      case Value::Kind::kNull:
        return {};
      case Value::Kind::kStr:
        return {CondValue::Kind::kText, 0, &v.as_str()};
      case Value::Kind::kList:
      case Value::Kind::kMap:
        throw ConditionError(names_[k] + " is a " + std::string(v.kind_name()) +
                             ", not a number, in \"" + text_ + "\"");
      default:
        return CondValue::of(v.as_real());
    }
  }
  // Evaluates an operand that must not be text. The position in the message is that of the
  // operator `at`, and an unknown passes through for the caller to handle.
  CondValue number(const Expr* e, const Expr& at, const char* use) const {
    const CondValue o = eval(*e);
    if (o.is_text())
      throw ConditionError("text '" + *o.text + "' " + use + " (position " +
                           std::to_string(at.pos) + " in \"" + text_ + "\")");
    return o;
  }
  CondValue compare(const Expr& e) const {
    const CondValue a = eval(*e.a);
    const CondValue b = eval(*e.b);
    // Tested before the types, so comparing a missing name with text is unknown and not an error.
    if (a.unknown() || b.unknown()) return {};
    const bool equality = e.op == Op::kEq || e.op == Op::kNe;
    if (a.is_text() || b.is_text()) {
      if (!equality)
        throw ConditionError("text compares with == and != only (position " +
                             std::to_string(e.pos) + " in \"" + text_ + "\")");
      // Text never equals a number: with A = 1, `A == 'on'` is false and `A != 'on'` is true.
      const bool same = a.is_text() && b.is_text() && *a.text == *b.text;
      return CondValue::truth(e.op == Op::kEq ? same : !same);
    }
    switch (e.op) {
      case Op::kEq:
        return CondValue::truth(a.number == b.number);
      case Op::kNe:
        return CondValue::truth(a.number != b.number);
      case Op::kLt:
        return CondValue::truth(a.number < b.number);
      case Op::kLe:
        return CondValue::truth(a.number <= b.number);
      case Op::kGt:
        return CondValue::truth(a.number > b.number);
      default:
        return CondValue::truth(a.number >= b.number);
    }
  }

  const std::string& text_;
  const std::vector<std::string>& names_;
  const std::vector<Value>& values_;
};

bool value_is_missing(const Value& v) {
  return v.is_null() || (v.is_real() && std::isnan(v.as_real()));
}

}  // namespace

Condition::Condition(std::string text) : text_(std::move(text)) {
  // The reader keeps references to the members text_ and names_, so text_ has to be filled before
  // it runs. It appends to names_ while it builds the tree.
  root_ = ConditionReader(text_, names_).read();
  // Nulls give missing() and seen_values() an entry for every name even before the first holds().
  seen_.assign(names_.size(), Value());
}

// Defined here because deleting root_ needs the complete Expr, which the header only declares.
Condition::~Condition() = default;

const Map& InfoCache::info(const Node& node) {
  // A node seen for the first time gets an entry with pass 0. As pass_ starts at 1, that entry
  // counts as out of date and is filled below.
  auto& [pass, map] = maps_[&node];
  if (pass != pass_) {
    map = node.get_info();
    // Marked only after the map has been taken: should get_info() throw, the next call tries
    // again.
    pass = pass_;
  }
  return map;
}

void Condition::bind(NodeMap& objs, const SignalMemory& mem, InfoCache* cache) {
  mem_ = &mem;
  cache_ = cache;
  // Entries are added one by one, so a bind() that throws leaves sources_ shorter than names_;
  // another bind() has to succeed before holds() is called.
  sources_.clear();
  for (const std::string& name : names_) {
    Source source;
    // `t` is tested first, so a signal with that name cannot be reached from a condition.
    if (name == "t") {
      source.kind = Source::Kind::kTime;
    } else if (name.find('.') == std::string::npos) {
      if (!mem.contains(name))
        throw ConditionError("unknown signal '" + name + "' in \"" + text_ + "\"");
      source.kind = Source::Kind::kSignal;
      source.path = {name};
    } else {
      source.path = split_dots(name);
      Node* node = objs.find(source.path[0]);
      if (!node) throw ConditionError("unknown node '" + source.path[0] + "' in \"" + text_ + "\"");
      source.node = node;
      // A key of the monitor's info map wins; else one of the state map shown inside it.
      const Map info = node->get_info();
      // `shown` points into the local `info`, which has to stay alive until the checks below are
      // done.
      const Value* shown = info.find(source.path[1]);
      const std::string head = source.path[0] + "." + source.path[1];
      std::string why;
      // Only a "d" equal to the node's state is redirected to it. An info map may show something
      // else under that key, and it is then read like any other info key.
      if (shown && source.path[1] == "d" && shown->is_map() && shown->as_map() == node->d) {
        source.kind = Source::Kind::kState;  // the info map's "d" is the state: read it there
        // For "Node.d.x" the path is {"Node", "d", "x"}, and the keys within the state start at
        // index 2. For "Node.x" found in the state, the default of 1 applies.
        source.state_from = 2;
        why = check_below(*shown, head, "d", source.path, 2);
      } else if (shown) {
        source.kind = Source::Kind::kInfo;
        why = check_below(*shown, head, source.path[1], source.path, 2);
      } else if (const Value* state = node->d.find(source.path[1])) {
        source.kind = Source::Kind::kState;
        why = check_below(*state, head, source.path[1], source.path, 2);
      } else {
        throw ConditionError("unknown key '" + head + "' in \"" + text_ + "\"");
      }
      if (!why.empty())
        throw ConditionError("unknown key '" + name + "' (" + why + ") in \"" + text_ + "\"");
    }
    sources_.push_back(std::move(source));
  }
}

// A key that was there at bind() may be gone by now; descend() then gives null, which evaluation
// takes as unknown.
Value Condition::read(const Source& source, double t) const {
  switch (source.kind) {
    case Source::Kind::kTime:
      return Value(t);
    case Source::Kind::kSignal:
      return mem_->get(source.path[0]);
    case Source::Kind::kInfo: {
      Value shown;  // read in place where the class's info map allows, without copying d
      // `shown` already stands for path[1], so the remaining keys start at index 2. The fallback
      // starts from the whole info map and therefore at index 1.
      if (source.node->info_in_place(source.path[1], shown))
        return source.path.size() == 2 ? shown
               : shown.is_map()        ? descend(shown.as_map(), source.path, 2)
                                       : Value();
      // Without a cache the info map is asked for again for each name, even when several names
      // belong to one node.
      return cache_ ? descend(cache_->info(*source.node), source.path, 1)
                    : descend(source.node->get_info(), source.path, 1);
    }
    case Source::Kind::kState:
      return descend(source.node->d, source.path, source.state_from);
  }
  return Value();
}

bool Condition::holds(double t) {
  // Every name is read before anything is evaluated, including those that turn out not to matter,
  // so the reports afterwards show exactly the values this result was based on.
  for (size_t k = 0; k < names_.size(); ++k) seen_[k] = read(sources_[k], t);
  const CondValue o = ConditionEvaluation(text_, names_, seen_).eval(*root_);
  if (o.is_text())
    throw ConditionError("text '" + *o.text + "' is not true or false, in \"" + text_ + "\"");
  // Unknown counts as not holding, and any number other than 0 counts as true.
  return !o.unknown() && o.number != 0;
}

// Before the first bind() sources_ is empty and the result is too; `t` is skipped, as it always
// has a value.
std::vector<std::string> Condition::missing() const {
  std::vector<std::string> out;
  for (size_t k = 0; k < names_.size(); ++k)
    if (k < sources_.size() && sources_[k].kind != Source::Kind::kTime &&
        value_is_missing(seen_[k]))
      out.push_back(names_[k]);
  return out;
}

// Leaves out `t`. Reals are shortened by number_text, other values appear as repr() writes them,
// and null or NaN reads "missing", for example "A.weight = 80.5, B.level = missing".
std::string Condition::seen_values() const {
  std::string out;
  for (size_t k = 0; k < names_.size(); ++k) {
    if (names_[k] == "t") continue;
    if (!out.empty()) out += ", ";
    std::string v = value_is_missing(seen_[k]) ? "missing" : seen_[k].repr();
    if (seen_[k].is_real() && !std::isnan(seen_[k].as_real())) v = number_text(seen_[k].as_real());
    out += names_[k] + " = " + v;
  }
  return out;
}

}  // namespace zeb
