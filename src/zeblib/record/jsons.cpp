/*
 * Turns lines of JSON text into Values and Values back into JSON text. On reading, a LineReader
 * over a file, a stream or xz data feeds JsonLinesSource, which cuts a line down to its outermost
 * braces and lets ValueBuilder parse what is left; null Values before or after a record mark the
 * cuts. On writing, put_json makes the text, which is appended to a file as one line or goes
 * through a saving stream that commits its file once the input ends. Both directions bound the
 * nesting by kMaxDepth.
 */
#include "zeblib/record/jsons.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zeblib/record/byte_source.h"
#include "zeblib/record/whole_file.h"

namespace zeb {
namespace {

// Records are flat maps of signals; anything nested this deep is damage, and the bound keeps
// every walk over a record (writing it, freeing it) within a small stack.
constexpr size_t kMaxDepth = 512;

// Builds a Value straight from the parser's events (no intermediate JSON document).
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value result;
  // Set by too_deep or parse_error, the callbacks that stop the parse by returning false.
  std::string error;

  bool null() override { return add(Value()); }
  bool boolean(bool b) override { return add(Value(b)); }
  bool number_integer(number_integer_t i) override { return add(Value(int64_t{i})); }
  bool number_unsigned(number_unsigned_t u) override {
    // 9223372036854775807 still fits and stays an integer; one more becomes a real, which may lose
    // low digits.
    if (u <= static_cast<uint64_t>(INT64_MAX)) return add(Value(static_cast<int64_t>(u)));
    return add(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t x, const string_t&) override { return add(Value(x)); }
  bool string(string_t& s) override { return add(Value(std::move(s))); }
  bool binary(binary_t&) override { return add(Value()); }  // JSON text has no binary
  bool start_object(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(Frame{Value(Map()), {}});
    return true;
  }
  bool key(string_t& k) override {
    // Kept in the map's own frame, so the keys of a nested object cannot overwrite it before its
    // value is complete.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (too_deep()) return false;
    stack_.push_back(Frame{Value(List()), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool too_deep() {
    // Checked before the push, so 512 nested containers pass and the 513th stops the parse.
    if (stack_.size() < kMaxDepth) return false;
    error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
    return true;
  }

  struct Frame {
    Value container;
    std::string key;  // of the next member, for a map
  };

  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().container.is_map()) {
      stack_.back().container.as_map().set(stack_.back().key, std::move(v));
    } else {
      stack_.back().container.as_list().push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The container must leave the stack before add runs, so that add finds the parent on top. For
    // {"a":[1]} the finished list goes into the map under "a"; closing the map empties the stack
    // and the map becomes result.
    Value v = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(v));
  }

  std::vector<Frame> stack_;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Produces, for each non-empty line: a front marker when characters were dropped before the
// object, the object, and a back marker when characters were dropped after it.
class JsonLinesSource final : public RecordSource {
 public:
  explicit JsonLinesSource(std::unique_ptr<ByteSource> bytes) : lines_(std::move(bytes)) {}

  // Spreads one line over up to three calls, with stage_ holding what is due next. The line
  // xx{"a":1}yy gives null, then the map, then null.
  std::optional<Value> next() override {
    switch (stage_) {
      case Stage::kRecord:
        return record();
      case Stage::kBackMarker:
        stage_ = Stage::kLine;
        return Value();
      case Stage::kLine:
        break;
    }
    while (lines_.next(line_)) {
      // Outer blanks are trimmed before the cuts are measured, so indentation or trailing spaces
      // give no marker.
      std::string_view s = line_;
      while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
      while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
      if (s.empty()) continue;
      size_t open = s.find('{');
      // A line without "{" counts as cut too: the front marker comes first, and the next call
      // raises the DecodeError for the empty text_.
      bool front_cut = open != 0;
      s = open == std::string_view::npos ? std::string_view() : s.substr(open);
      size_t close = s.rfind('}');
      back_cut_ = close == std::string_view::npos || close + 1 != s.size();
      text_ = close == std::string_view::npos ? std::string_view() : s.substr(0, close + 1);
      stage_ = Stage::kRecord;
      if (front_cut) return Value();
      return record();
    }
    return std::nullopt;
  }

 private:
  enum class Stage { kLine, kRecord, kBackMarker };

  // Decodes text_ (a view into line_) and moves on to the back marker or the next line.
  Value record() {
    // Set before parsing, so after a DecodeError the next call goes on with the following line; a
    // failed record gets no back marker.
    stage_ = Stage::kLine;
    ValueBuilder b;
    // The final true makes the parse strict: the object must use up text_, so {"a":1} {"b":2} on
    // one line is an error.
    bool ok = nlohmann::json::sax_parse(text_.begin(), text_.end(), &b,
                                        nlohmann::json::input_format_t::json, true);
    if (!ok) {
      std::string why = text_.empty() ? "no JSON object on the line" : b.error;
      throw DecodeError(lines_.name() + ":" + std::to_string(lines_.line_number()) + ": " + why,
                        lines_.name(), lines_.line_number());
    }
    if (back_cut_) stage_ = Stage::kBackMarker;
    return std::move(b.result);
  }

  LineReader lines_;
  std::string line_;
  // Has to survive from one call to the next when a front marker is returned, so line_ must not
  // change until record() has run.
  std::string_view text_;
  bool back_cut_ = false;
  Stage stage_ = Stage::kLine;
};

void put_hex4(std::string& out, unsigned u) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  // Takes four bits at a time from the top: 0xe9 gives the digits 0, 0, e, 9.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
}

// Writes a quoted string in pure ASCII: control characters, DEL and code points above it come out
// as escapes. As line breaks are escaped too, a record's text stays on one line.
void put_text(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            put_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation bytes 10xxxxxx.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    // The lead byte gives its low bits and each continuation byte six more: C3 A9 starts as 3,
    // then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    // Rejects a stray continuation byte (len 0), a lead byte above F4 and a sequence cut off by
    // the end of the string, which also keeps s[i + k] in range.
    bool ok = len != 0 && c <= 0xF4 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      throw ValueError("text is not valid UTF-8 at byte " + std::to_string(i) + ": " + s);
    }
    if (cp >= 0x10000) {
      // JSON escapes hold 16 bits, so larger code points become a surrogate pair. U+1F600 leaves
      // 0xF600: the upper ten bits, 0x3D, give d83d and the lower ten, 0x200, give de00.
      cp -= 0x10000;
      put_hex4(out, 0xD800 + (cp >> 10));
      put_hex4(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_hex4(out, cp);
    }
    i += len;
  }
  out += '"';
}

// Appends to `out` as it recurses, so a ValueError leaves partial text there that the caller must
// drop.
void put_json(std::string& out, const Value& v, size_t depth = 0) {
  if (depth > kMaxDepth) {
    throw ValueError("a value nested deeper than " + std::to_string(kMaxDepth) +
                     " levels cannot be written as JSON");
  }
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.truthy() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::kReal: {
      double x = v.as_real();
      // JSON has no infinities and no NaN: they are written as null, never as text that
      // would read back as a different kind of value.
      out += std::isfinite(x) ? format_real(x) : "null";
      return;
    }
    case Value::Kind::kStr:
      put_text(out, v.as_str());
      return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        put_json(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        put_text(out, k);
        out += ": ";
        put_json(out, e, depth + 1);
      }
      out += '}';
      return;
    }
  }
}


}  // namespace

// The stream is held by reference and must outlive the reading of the records.
RecordStream read_jsons_raw(std::istream& in, std::string name) {
  return RecordStream(std::make_unique<JsonLinesSource>(istream_source(in, std::move(name))));
}

RecordStream read_jsons(const std::string& fn) {
  // The file is opened here, so a missing one raises FileError from this call rather than at the
  // first record.
  return RecordStream(std::make_unique<JsonLinesSource>(open_file_source(fn)));
}

RecordStream read_jsons_xz(const std::string& fn) {
  return RecordStream(std::make_unique<JsonLinesSource>(xz_source(open_file_source(fn))));
}

std::string json_text(const Value& v) {
  std::string out;
  put_json(out, v);
  return out;
}

// Hands the records on while saving them. Work happens only as the consumer pulls, and the file is
// committed only when it reads on to the end of the input.
RecordStream save_to_jsons(const std::string& fn, RecordStream records) {
  struct Saver final : RecordSource {
    Saver(std::string fn, RecordStream in)
        : fn(std::move(fn)), tmp(this->fn + "_"), in(std::move(in)) {}

    std::optional<Value> next() override {
      if (!out) {
        std::error_code ec;
        // Clears a leftover of an earlier run; a temporary that does not exist sets no error.
        std::filesystem::remove(tmp, ec);
        if (ec) throw FileError("cannot delete " + tmp + ": " + ec.message(), tmp);
        out = std::make_unique<WholeFile>(fn, tmp);
      }
      // An input or a record that fails leaves no half-written file; a failed write has
      // removed it already.
      std::optional<Value> r;
      try {
        r = in.next();
        if (r) {
          line.clear();
          // The whole line is built before anything is written, so a record that cannot be
          // expressed as JSON never reaches the file in part.
          put_json(line, *r);
          line += '\n';
        }
      } catch (...) {
        out->discard();
        throw;
      }
      if (!r) {
        out->commit();
        return std::nullopt;
      }
      out->write(line);
      return r;
    }

    // Must stay declared before tmp, whose initializer reads this->fn: members are initialized in
    // the order of declaration.
    std::string fn;
    std::string tmp;
    RecordStream in;
    std::unique_ptr<WholeFile> out;
    std::string line;
  };
  return RecordStream(std::make_unique<Saver>(fn, std::move(records)));
}

void append_to_jsons(const std::string& fn, const Value& record) {
  // The text is complete before the file is touched, so a ValueError leaves the file as it was.
  append_whole_line(fn, json_text(record) + "\n");
}

}  // namespace zeb
