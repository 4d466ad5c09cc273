/*
 * Turns a stream of consecutive MessagePack objects into Values, one for each pull. The entry
 * points at the end wrap a caller's stream, a file or an xz-compressed file as a ByteSource and
 * hand it to the same decoder. That decoder feeds blocks of bytes to a msgpack unpacker until an
 * object is complete, then converts the object tree recursively. Bytes left over from one pull
 * stay in the unpacker for the next, and whatever goes wrong in decoding or converting is reported
 * with the number of the object.
 */
#include "zeblib/record/msgpacks.h"

#include <msgpack.hpp>  // header-only: MSGPACK_NO_BOOST comes from the build

#include "zeblib/record/byte_source.h"

namespace zeb {
namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Length 0 marks bytes that cannot start a character: continuation bytes, and C0 and C1, which
    // could only begin overlong forms.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length test must come before the loop below, which reads up to s[i + len - 1].
    if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
    uint32_t cp = len == 4 ? c & 0x07u : len == 3 ? c & 0x0Fu : c & 0x1Fu;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Smallest code point for each length, which rejects overlong forms: E0 80 80 has length 3 but
    // gives 0, below 0x800. ED A0 80 gives 0xD800, a surrogate, and fails too.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

class MsgpackSource final : public RecordSource {
 public:
  explicit MsgpackSource(std::unique_ptr<ByteSource> bytes) : bytes_(std::move(bytes)) {}

  std::optional<Value> next() override {
    msgpack::object_handle oh;
    for (;;) {
      // The unpacker is asked before more is read, since one block may hold many objects. The
      // handlers run from special to general: the size errors derive from size_overflow, and that
      // from unpack_error.
      try {
        if (unpacker_.next(oh)) {
          Value v = to_value(oh.get());
          ++count_;
          return v;
        }
      } catch (const msgpack::depth_size_overflow&) {
        fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
      } catch (const msgpack::str_size_overflow&) {
        fail("a text longer than " + std::to_string(kMaxText >> 20) + " MB");
      } catch (const msgpack::bin_size_overflow&) {
        fail("binary data longer than " + std::to_string(kMaxText >> 20) + " MB");
      } catch (const msgpack::size_overflow&) {
        fail("an array or map of more than " + std::to_string(kMaxElements) + " elements");
      } catch (const std::bad_alloc&) {
        fail("an object too large for memory");
      } catch (const msgpack::unpack_error& e) {
        fail(std::string("undecodable MessagePack data: ") + e.what());
      }
      if (eof_) {
        // Both sizes count, because the unpacker may already have parsed part of the object. A
        // stream ending after 92 01, an array of two with one element, leaves nothing unparsed but
        // two bytes parsed.
        if (unpacker_.parsed_size() + unpacker_.nonparsed_size() > 0) {
          fail("the stream ends inside an object");
        }
        return std::nullopt;
      }
      if (unpacker_.nonparsed_size() > kMaxRecord)
        fail("a record larger than " + std::to_string(kMaxRecord >> 20) +
             " MB, which no recording holds");
      // Reserving may move the buffer, so its address is taken only afterwards. A read may return
      // less than a block, and only the bytes received are reported as filled.
      unpacker_.reserve_buffer(kBlock);
      size_t got = bytes_->read(unpacker_.buffer(), kBlock);
      if (got == 0) eof_ = true;
      unpacker_.buffer_consumed(got);
    }
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  // A header alone may claim four billion elements: the decoder would reserve room for them
  // before a single one has arrived. Records hold a few thousand fields; anything far beyond
  // is damage. The depth bound keeps the conversion below within a small stack.
  static constexpr size_t kMaxElements = size_t{1} << 20;
  static constexpr size_t kMaxDepth = 512;
  // One record, and one text in it: a start record of a very large plant is a few MB.
  static constexpr size_t kMaxRecord = size_t{64} << 20;
  static constexpr size_t kMaxText = size_t{16} << 20;

  // count_ rises only after a successful conversion, so the object at fault is count_ + 1: after
  // three good ones the message says object 4.
  [[noreturn]] void fail(const std::string& why) const {
    throw DecodeError(bytes_->name() + ": object " + std::to_string(count_ + 1) + ": " + why,
                      bytes_->name());
  }

  Value to_value(const msgpack::object& o) const {
    switch (o.type) {
      case msgpack::type::NIL:
        return Value();
      case msgpack::type::BOOLEAN:
        return Value(o.via.boolean);
      case msgpack::type::POSITIVE_INTEGER:
        if (o.via.u64 <= static_cast<uint64_t>(INT64_MAX)) {
          return Value(static_cast<int64_t>(o.via.u64));
        }
        // 2^63 is the first integer to arrive here. A double holds it exactly, but 2^63 + 1 is
        // rounded to the same real.
        return Value(static_cast<double>(o.via.u64));
      case msgpack::type::NEGATIVE_INTEGER:
        return Value(static_cast<int64_t>(o.via.i64));
      case msgpack::type::FLOAT32:
      case msgpack::type::FLOAT64:
        // The unpacker widens 32-bit floats, so f64 is valid for both types.
        return Value(o.via.f64);
      case msgpack::type::STR: {
        std::string_view s(o.via.str.ptr, o.via.str.size);
        if (!valid_utf8(s)) fail("text that is not UTF-8");
        return Value(s);
      }
      case msgpack::type::BIN:
        // Bytes are not checked as UTF-8, so json_text may refuse such a value with ValueError.
        return Value(std::string_view(o.via.bin.ptr, o.via.bin.size));
      case msgpack::type::ARRAY: {
        List l;
        l.reserve(o.via.array.size);
        for (uint32_t i = 0; i < o.via.array.size; ++i) l.push_back(to_value(o.via.array.ptr[i]));
        return Value(std::move(l));
      }
      case msgpack::type::MAP: {
        Map m;
        m.reserve(o.via.map.size);
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
          const msgpack::object_kv& kv = o.via.map.ptr[i];
          if (kv.key.type != msgpack::type::STR) fail("a map key that is not text");
          std::string_view k(kv.key.via.str.ptr, kv.key.via.str.size);
          if (!valid_utf8(k)) fail("text that is not UTF-8");
          m.set(k, to_value(kv.val));
        }
        return Value(std::move(m));
      }
      case msgpack::type::EXT:
        break;
    }
    fail("an extension type, which records do not use");
  }

  std::unique_ptr<ByteSource> bytes_;
  // Strings and binaries refer into the unpacker's buffer, as by default.
  static bool refer(msgpack::type::object_type, std::size_t, void*) { return true; }

  // The extension limit is left at its maximum, as exceeding it would be reported as an oversized
  // array or map.
  msgpack::unpacker unpacker_{&refer, nullptr,
                              MSGPACK_UNPACKER_INIT_BUFFER_SIZE,
                              msgpack::unpack_limit(kMaxElements, kMaxElements, kMaxText,
                                                    kMaxText, 0xffffffff, kMaxDepth)};
  bool eof_ = false;
  int64_t count_ = 0;  // objects produced so far
};

}  // namespace

RecordStream read_msgpacks_raw(std::istream& in, std::string name) {
  return RecordStream(std::make_unique<MsgpackSource>(istream_source(in, std::move(name))));
}

RecordStream read_msgpacks(const std::string& fn) {
  return RecordStream(std::make_unique<MsgpackSource>(open_file_source(fn)));
}

RecordStream read_msgpacks_xz(const std::string& fn) {
  return RecordStream(std::make_unique<MsgpackSource>(xz_source(open_file_source(fn))));
}

}  // namespace zeb
