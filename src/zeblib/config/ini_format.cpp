#include "zeblib/config/ini_format.h"

#include <map>

#include "zeblib/config/config_error.h"
#include "zeblib/value/text.h"

namespace zeb {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The reading state of one text: the sections so far, the key whose value is still open, and
// the bad lines collected for the final report.
class IniTextReader {
 public:
  explicit IniTextReader(const std::string& source) : source_(source) {}

  void line(int lineno, std::string_view line) {
    const std::string_view trimmed = trim_blanks(line);
    if (!trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';')) return;
    if (trimmed.empty()) {
      // Kept inside a value; dropped again when it turns out to trail it.
      if (open_key_) value_lines_.emplace_back();
      return;
    }
    const size_t indent = line.find_first_not_of(kIniBlanks);
    if (open_key_ && indent > indent_level_) {
      value_lines_.emplace_back(trimmed);
      return;
    }
    close_key();
    indent_level_ = indent;
    const size_t close = trimmed.rfind(']');
    if (trimmed[0] == '[' && close != std::string_view::npos && close >= 2) {
      header(lineno, std::string(trimmed.substr(1, close - 1)));
    } else {
      key_line(lineno, trimmed);
    }
  }

  std::vector<IniSection> finish() {
    close_key();
    if (!bad_lines_.empty()) {
      throw MalformedFileError(
          source_ +
              ": lines that are neither a [section] header, a key line nor a comment: " + bad_text_,
          source_, bad_lines_);
    }
    return std::move(sections_);
  }

 private:
  void header(int lineno, std::string name) {
    const auto [seen, inserted] = header_lines_.emplace(name, lineno);
    if (!inserted) {
      throw MalformedFileError(source_ + ": line " + std::to_string(lineno) + ": section [" + name +
                                   "] appears twice (first at line " +
                                   std::to_string(seen->second) + ")",
                               source_, {seen->second, lineno}, name);
    }
    sections_.push_back(IniSection{std::move(name), {}});
    key_lines_.clear();
  }

  void key_line(int lineno, std::string_view trimmed) {
    if (sections_.empty()) {
      throw MalformedFileError(source_ + ": line " + std::to_string(lineno) + ": " +
                                   in_quotes(trimmed) + " stands before the first [section] header",
                               source_, {lineno});
    }
    // The key ends at the first "=" or ":", whichever comes first.
    const size_t delimiter = trimmed.find_first_of("=:");
    const std::string_view key = delimiter == std::string_view::npos
                                     ? std::string_view{}
                                     : trim_blanks(trimmed.substr(0, delimiter));
    if (key.empty()) {
      bad_lines_.push_back(lineno);
      bad_text_ += (bad_text_.empty() ? "line " : "; line ") + std::to_string(lineno) + ": " +
                   in_quotes(trimmed) +
                   (delimiter == std::string_view::npos ? " has no '=' or ':'" : " has no key");
      return;
    }
    const std::string& section = sections_.back().name;
    const auto [seen, inserted] = key_lines_.emplace(std::string(key), lineno);
    if (!inserted) {
      throw MalformedFileError(source_ + ": line " + std::to_string(lineno) + ": key '" +
                                   std::string(key) + "' appears twice in section [" + section +
                                   "] (first at line " + std::to_string(seen->second) + ")",
                               source_, {seen->second, lineno}, section, std::string(key));
    }
    open_key_ = true;
    key_ = key;
    value_lines_.assign(1, std::string(trim_blanks(trimmed.substr(delimiter + 1))));
  }

  // Stores the open key with its value lines joined, less trailing empty lines.
  void close_key() {
    if (!open_key_) return;
    while (value_lines_.size() > 1 && value_lines_.back().empty()) value_lines_.pop_back();
    std::string value;
    for (size_t i = 0; i < value_lines_.size(); ++i) {
      if (i > 0) value += '\n';
      value += value_lines_[i];
    }
    sections_.back().items.emplace_back(std::move(key_), std::move(value));
    open_key_ = false;
  }

  const std::string& source_;
  std::vector<IniSection> sections_;
  std::map<std::string, int, std::less<>> header_lines_;  // section name -> its header line
  std::map<std::string, int, std::less<>> key_lines_;     // key of the last section -> line
  bool open_key_ = false;                 // a key line was read and its value may still continue
  std::string key_;                       // the open key
  std::vector<std::string> value_lines_;  // its value so far, one entry per line
  size_t indent_level_ = 0;               // indent of the last header or key line; deeper continues
  std::vector<int> bad_lines_;
  std::string bad_text_;
};

}  // namespace

std::vector<IniSection> parse_ini_text(std::string_view text, const std::string& source) {
  IniTextReader reader(source);
  const std::vector<std::string_view> lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) reader.line(static_cast<int>(n) + 1, lines[n]);
  return reader.finish();
}

}  // namespace zeb
