// Recordings as JSON lines: one JSON object per line of UTF-8 text, optionally xz-compressed.
// Readers produce records lazily; a line with stray characters around its object produces a
// null marker before and/or after the record, so that a consumer can tell damage apart.
// Writers put ", " between items and ": " after keys and write every character outside ASCII
// as a \u escape. Errors are FileError / DecodeError naming the file (and line); nothing logs.
#pragma once

#include <istream>
#include <string>

#include "zeblib/record/record_stream.h"
#include "zeblib/value/value.h"

namespace zeb {

// The records of the JSON lines of `in`, which the caller keeps open while the stream is used.
// For each line: blanks at both ends are removed and an empty line is skipped; characters
// before the first "{" and after the last "}" are dropped, a null marker being produced for
// each end that lost characters (the front one before the record, the back one after it).
// A line that does not decode (one without any "{" among them, or nested deeper than 512
// levels) raises DecodeError naming `name` and the line, after its front marker. Line ends may be LF, CR LF or CR.
RecordStream read_jsons_raw(std::istream& in, std::string name = "<stream>");
// The same from a UTF-8 file; FileError when it cannot be opened.
RecordStream read_jsons(const std::string& fn);
// The same from an xz-compressed file; DecodeError for damaged xz data.
RecordStream read_jsons_xz(const std::string& fn);

// The JSON text of a value on one line: ", " and ": " separators, text escaped with \", \\,
// \n, \r, \t, \b, \f and \uXXXX for other control characters and everything outside ASCII
// (surrogate pairs above U+FFFF). A real that JSON cannot express (inf, -inf, nan) is written
// as null. ValueError for text that is not UTF-8 and for a value nested deeper than 512 levels.
std::string json_text(const Value& v);

// Passes the records on, writing each as one line of `fn` + "_" (an old file of that name is
// deleted first) just before handing it on; when the input ends the temporary file is flushed
// to the disk and replaces `fn`. Nothing happens before the first record is pulled. A consumer
// that stops early leaves the temporary file and the old `fn` as they are; a failed write or
// an input that fails removes the temporary file and leaves `fn` as it was.
RecordStream save_to_jsons(const std::string& fn, RecordStream records);
// Appends one record as a line to `fn` (created when missing). A failed write cuts the file
// back to its old length, and a last line left without its line break is ended first, so the
// file stays a sequence of whole lines.
void append_to_jsons(const std::string& fn, const Value& record);

}  // namespace zeb
