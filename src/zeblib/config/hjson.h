// Hjson reader: turns a structure document (or any Hjson text) into an ordered JSON value.
// Accepts the human-friendly JSON superset: comments (#, //, /* */), quoteless keys and
// strings, '''multiline''' strings, optional and trailing commas, a root object without braces.
// Object members keep the order of the text. Pure functions, safe to call from any thread.
#ifndef ZEB_ZEBLIB_HJSON_H_
#define ZEB_ZEBLIB_HJSON_H_

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zeblib/value/errors.h"

namespace zeb {

// A document that cannot be read or is not valid Hjson. The message names the source, the
// line and column (both from 1, columns in characters) and what was expected there:
// "structure.hjson:12:5: expected ':' after key 'sink'".
class HjsonError : public Error {
 public:
  using Error::Error;
};

// Deepest nesting of objects and arrays accepted; deeper input is rejected with an error
// rather than exhausting the stack.
inline constexpr int kHjsonMaxDepth = 512;

// Parses `text` (UTF-8; a leading byte-order mark is skipped). `source_name` only labels
// error messages. Integers that fit stay int64 (then uint64, then double); reals are double.
// A repeated key keeps its first position and takes the last value. Throws HjsonError.
nlohmann::ordered_json parse_hjson(std::string_view text, const std::string& source_name);

// Line (from 1) where each value starts, keyed by its JSON pointer ("" for the root,
// "/steps/0" for the first element of the root's "steps").
using HjsonLines = std::map<std::string, int>;

// The same, also filling `lines` (when not null) with where every value starts, and
// `repeated` (when not null, and `lines` is given) with the pointer of every key given again
// in the same object (its line in `lines` is that of the repeat).
nlohmann::ordered_json parse_hjson(std::string_view text, const std::string& source_name,
                                   HjsonLines* lines, std::vector<std::string>* repeated = nullptr);

// Reads the file at `path` and parses it, naming `path` in every error. Throws HjsonError,
// also when the file cannot be opened or read.
nlohmann::ordered_json parse_hjson_file(const std::string& path, HjsonLines* lines = nullptr,
                                        std::vector<std::string>* repeated = nullptr);

}  // namespace zeb

#endif  // ZEB_ZEBLIB_HJSON_H_
