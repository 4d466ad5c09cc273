// Recordings as MessagePack streams: consecutive MessagePack objects with nothing between
// them, optionally xz-compressed. Objects become Values: nil null, booleans, integers (an
// unsigned integer beyond 64-bit signed range a real), floats reals, str text (must be
// UTF-8), bin text holding the bytes, arrays lists, maps maps with text keys. A map key that is
// not text, an extension type, bytes that do not decode and a stream that ends inside an object
// are DecodeError naming the source. Objects are produced lazily; nothing logs.
#pragma once

#include <istream>
#include <string>

#include "zeblib/record/record_stream.h"

namespace zeb {

// The objects of a byte stream the caller keeps open while the records are read.
RecordStream read_msgpacks_raw(std::istream& in, std::string name = "<stream>");
// The same from a file; FileError when it cannot be opened.
RecordStream read_msgpacks(const std::string& fn);
// The same from an xz-compressed file.
RecordStream read_msgpacks_xz(const std::string& fn);

}  // namespace zeb
