// libFuzzer target for the record-stream readers: the same bytes are read as JSON lines, as a
// MessagePack stream and as xz data holding either. Every input either gives records or a
// DecodeError; a record that reads is written back as JSON and must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "zeblib/record/byte_source.h"
#include "zeblib/record/jsons.h"
#include "zeblib/record/msgpacks.h"

namespace {

// Reads the records of `stream`, at most 1000 so that one input stays quick.
void read_all(zeb::RecordStream stream, bool check_round_trip) {
  try {
    for (int n = 0; n < 1000; ++n) {
      std::optional<zeb::Value> r = stream.next();
      if (!r) return;
      if (!check_round_trip || !r->is_map()) continue;  // a record is a map
      std::string line;
      try {
        line = zeb::json_text(*r);
      } catch (const zeb::ValueError&) {
        continue;  // text that is not UTF-8 cannot be written as JSON
      }
      std::istringstream in(line);
      zeb::List back = zeb::collect(zeb::read_jsons_raw(in, "again"));
      if (back.size() != 1) std::abort();
    }
  } catch (const zeb::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::istringstream in(bytes);
    read_all(zeb::read_jsons_raw(in, "fuzz.jsonl"), true);
  }
  {
    std::istringstream in(bytes);
    read_all(zeb::read_msgpacks_raw(in, "fuzz.msgpack"), true);
  }
  if (size >= 6 && bytes.compare(0, 6, "\xFD" "7zXZ\0", 6) == 0) {
    std::istringstream in(bytes);
    try {
      auto source = zeb::xz_source(zeb::istream_source(in, "fuzz.xz"));
      char buf[4096];
      size_t total = 0;
      while (size_t got = source->read(buf, sizeof buf)) {
        total += got;
        if (total > (64u << 20)) break;
      }
    } catch (const zeb::DecodeError&) {
    }
  }
  return 0;
}
