#include "zebsimulator/scenario/condition.h"

#include <muParser.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "zeblib/signal_memory.h"
#include "zebsimulator/node.h"
#include "zebsimulator/node_map.h"

namespace zeb {

namespace {

// Strings take part as numbers no plant value comes near: -(2^52 + k) for the k-th distinct
// text, so equal texts are equal numbers and different texts differ.
double text_code(const std::string& text) {
  static std::mutex mutex;
  static std::unordered_map<std::string, double> codes;
  std::lock_guard lock(mutex);
  auto [it, added] = codes.emplace(text, 0.0);
  if (added) it->second = -(4503599627370496.0 + static_cast<double>(codes.size()));
  return it->second;
}

double condition_not(double v) { return v == 0 ? 1 : 0; }

bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string number_text(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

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
    if (i + 1 == path.size()) return *v;
    if (!v->is_map()) return Value();
    at = &v->as_map();
  }
  return Value(*at);
}

// What muParser reads for a value; ConditionError for lists and maps.
double number_of(const Value& v, const std::string& name) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::numeric_limits<double>::quiet_NaN();
    case Value::Kind::kStr:
      return text_code(v.as_str());
    case Value::Kind::kList:
    case Value::Kind::kMap:
      throw ConditionError(name + " is a " + std::string(v.kind_name()) + ", not a number");
    default:
      return v.as_real();
  }
}

}  // namespace

Condition::Condition(std::string text) : text_(std::move(text)) {
  // Rewrite the text into muParser's grammar: names become variables _v0.., strings and
  // true/false numbers, and/or/not the operators.
  std::string expr;
  const std::string& s = text_;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      size_t end = s.find(c, i + 1);
      if (end == std::string::npos)
        throw ConditionError("unterminated string in \"" + text_ + "\"");
      expr += number_text(text_code(s.substr(i + 1, end - i - 1)));
      i = end + 1;
    } else if (is_name_start(c)) {
      size_t end = i;
      while (end < s.size() && (is_name_char(s[end]) ||
                                (s[end] == '.' && end + 1 < s.size() && is_name_char(s[end + 1]))))
        ++end;
      const std::string word = s.substr(i, end - i);
      i = end;
      if (word == "and") {
        expr += "&&";
      } else if (word == "or") {
        expr += "||";
      } else if (word == "not") {
        expr += "!";
      } else if (word == "true") {
        expr += "1";
      } else if (word == "false") {
        expr += "0";
      } else {
        size_t index = 0;
        while (index < names_.size() && names_[index] != word) ++index;
        if (index == names_.size()) names_.push_back(word);
        expr += "_v" + std::to_string(index);
      }
    } else if (c == '=' && (i + 1 >= s.size() || s[i + 1] != '=') &&
               (i == 0 ||
                (s[i - 1] != '=' && s[i - 1] != '!' && s[i - 1] != '<' && s[i - 1] != '>'))) {
      throw ConditionError("'=' in \"" + text_ + "\" (compare with ==)");
    } else if (std::string_view("^?:,$#%~").find(c) != std::string_view::npos) {
      throw ConditionError(std::string("unexpected '") + c + "' in \"" + text_ + "\"");
    } else {
      expr += c;
      ++i;
    }
  }
  vars_.assign(names_.size(), 0.0);
  seen_.assign(names_.size(), Value());
  parser_ = std::make_unique<mu::Parser>();
  try {
    parser_->DefineInfixOprt("!", condition_not, mu::prINFIX);
    for (size_t k = 0; k < names_.size(); ++k)
      parser_->DefineVar("_v" + std::to_string(k), &vars_[k]);
    parser_->SetExpr(expr);
    parser_->Eval();  // reads the expression now, so a broken one fails at load time
  } catch (const mu::Parser::exception_type& e) {
    throw ConditionError("cannot read \"" + text_ + "\": " + e.GetMsg());
  }
}

Condition::~Condition() = default;

const Map& InfoCache::info(const Node& node) {
  auto& [pass, map] = maps_[&node];
  if (pass != pass_) {
    map = node.get_info();
    pass = pass_;
  }
  return map;
}

void Condition::bind(NodeMap& objs, const SignalMemory& mem, InfoCache* cache) {
  mem_ = &mem;
  cache_ = cache;
  sources_.clear();
  for (const std::string& name : names_) {
    Source source;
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
      const Value* shown = info.find(source.path[1]);
      if (shown && source.path[1] == "d" && shown->is_map() && shown->as_map() == node->d) {
        source.kind = Source::Kind::kState;  // the info map's "d" is the state: read it there
        source.state_from = 2;
      } else if (shown) {
        source.kind = Source::Kind::kInfo;
      } else if (node->d.contains(source.path[1])) {
        source.kind = Source::Kind::kState;
      } else {
        throw ConditionError("unknown key '" + source.path[0] + "." + source.path[1] + "' in \"" +
                             text_ + "\"");
      }
    }
    sources_.push_back(std::move(source));
  }
}

Value Condition::read(const Source& source, double t) const {
  switch (source.kind) {
    case Source::Kind::kTime:
      return Value(t);
    case Source::Kind::kSignal:
      return mem_->get(source.path[0]);
    case Source::Kind::kInfo: {
      Value shown;  // the class works its info keys out without copying its state
      if (source.node->info_value(source.path[1], shown))
        return source.path.size() == 2 ? shown
               : shown.is_map()        ? descend(shown.as_map(), source.path, 2)
                                       : Value();
      return cache_ ? descend(cache_->info(*source.node), source.path, 1)
                    : descend(source.node->get_info(), source.path, 1);
    }
    case Source::Kind::kState:
      return descend(source.node->d, source.path, source.state_from);
  }
  return Value();
}

bool Condition::holds(double t) {
  for (size_t k = 0; k < names_.size(); ++k) {
    seen_[k] = read(sources_[k], t);
    vars_[k] = number_of(seen_[k], names_[k]);
  }
  try {
    return parser_->Eval() != 0;
  } catch (const mu::Parser::exception_type& e) {
    throw ConditionError("cannot evaluate \"" + text_ + "\": " + e.GetMsg());
  }
}

std::string Condition::seen_values() const {
  std::string out;
  for (size_t k = 0; k < names_.size(); ++k) {
    if (names_[k] == "t") continue;
    if (!out.empty()) out += ", ";
    std::string v = seen_[k].repr();
    if (seen_[k].is_real()) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.6g", seen_[k].as_real());
      v = buf;
    }
    out += names_[k] + " = " + v;
  }
  return out;
}

}  // namespace zeb
