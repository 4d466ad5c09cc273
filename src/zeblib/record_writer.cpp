/*
 * Encodes records one at a time and appends them to a file, and picks the matching reader for a
 * file name. A record goes from write() into buf_, then through put(), which hands it to raw()
 * directly or by way of xz_run() when xz_ is set. The name's ending, settled at construction,
 * decides both the encoding and the compression. flush() and close() drive the same compressor
 * with other actions, and once close() has cleared file_, write() throws while flush() and close()
 * return quietly.
 */
#include "zeblib/record_writer.h"

#include <lzma.h>

#include <cerrno>
#include <cstring>
#include <msgpack.hpp>  // header-only: MSGPACK_NO_BOOST comes from the build

#include "zeblib/errors.h"
#include "zeblib/jsons.h"
#include "zeblib/msgpacks.h"

namespace zeb {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Appends the MessagePack encoding of `v` to the packer's buffer.
struct StringBuffer {
  std::string* out;
  void write(const char* data, size_t n) { out->append(data, n); }
};

// Recurses through lists and maps, writing the element count before the elements. Both `pk` and
// `sb` must lead to the same string: the packer keeps no bytes back, so direct writes to `sb` land
// in order.
void pack_value(msgpack::packer<StringBuffer>& pk, StringBuffer& sb, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      pk.pack_nil();
      break;
    case Value::Kind::kBool:
      v.truthy() ? pk.pack_true() : pk.pack_false();
      break;
    case Value::Kind::kInt:
      pk.pack_int64(v.as_int());
      break;
    case Value::Kind::kReal: {
      // Always a float 64, so that a whole-valued real reads back as a real.
      const double x = v.as_real();
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      char buf[9];
      // 0xcb is MessagePack's float 64 tag, and the eight bytes follow with the highest first. For
      // 1.0 the bits are 0x3ff0000000000000, so the shifts by 56 and 48 give 3f and f0, and the
      // other six bytes are 00.
      buf[0] = static_cast<char>(0xcb);
      for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
      sb.write(buf, sizeof buf);
      break;
    }
    case Value::Kind::kStr:
      pk.pack_str(static_cast<uint32_t>(v.as_str().size()));
      pk.pack_str_body(v.as_str().data(), static_cast<uint32_t>(v.as_str().size()));
      break;
    case Value::Kind::kList:
      pk.pack_array(static_cast<uint32_t>(v.as_list().size()));
      for (const Value& item : v.as_list()) pack_value(pk, sb, item);
      break;
    case Value::Kind::kMap:
      pk.pack_map(static_cast<uint32_t>(v.as_map().size()));
      for (const auto& [key, item] : v.as_map()) {
        pk.pack_str(static_cast<uint32_t>(key.size()));
        pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        pack_value(pk, sb, item);
      }
      break;
  }
}

}  // namespace

RecordFormat record_format_of(const std::string& fn) {
  // Only the very end of the name counts, so "run.jsonl.xz" fails this test and is matched by the
  // next one. The comparison is case-sensitive.
  if (ends_with(fn, ".jsonl") || ends_with(fn, ".json")) return RecordFormat::kJsonLines;
  if (ends_with(fn, ".jsonl.xz") || ends_with(fn, ".json.xz")) return RecordFormat::kJsonLinesXz;
  if (ends_with(fn, ".msgpack") || ends_with(fn, ".mpk")) return RecordFormat::kMsgpack;
  if (ends_with(fn, ".msgpack.xz") || ends_with(fn, ".mpk.xz")) return RecordFormat::kMsgpackXz;
  throw ValueError("cannot tell the format of " + fn +
                   ": the name must end in .jsonl, .jsonl.xz, .msgpack or .msgpack.xz");
}

RecordStream read_records(const std::string& fn) {
  switch (record_format_of(fn)) {
    case RecordFormat::kJsonLines:
      return read_jsons(fn);
    case RecordFormat::kJsonLinesXz:
      return read_jsons_xz(fn);
    case RecordFormat::kMsgpack:
      return read_msgpacks(fn);
    // Leaves the switch for the return below it, which gives the function a return on every path
    // without a default case.
    case RecordFormat::kMsgpackXz:
      break;
  }
  return read_msgpacks_xz(fn);
}

// Owns the encoder's memory. LZMA_STREAM_INIT makes lzma_end() valid even if the encoder never
// started.
struct RecordWriter::Xz {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Xz() { lzma_end(&strm); }
};

// The format is worked out before the body opens the file, so a name with an unknown ending throws
// without creating or truncating anything.
RecordWriter::RecordWriter(const std::string& fn) : fn_(fn), format_(record_format_of(fn)) {
  file_ = std::fopen(fn.c_str(), "wb");
  if (!file_) throw FileError("cannot write " + fn + ": " + std::strerror(errno), fn);
  if (format_ == RecordFormat::kJsonLinesXz || format_ == RecordFormat::kMsgpackXz) {
    xz_ = std::make_unique<Xz>();
    // Blocks end at every flush, so a small dictionary loses nothing and keeps memory low.
    if (lzma_easy_encoder(&xz_->strm, 3, LZMA_CHECK_CRC64) != LZMA_OK) {
      // The destructor does not run when a constructor throws, so the file has to be closed here;
      // xz_ frees itself as a member.
      std::fclose(file_);
      file_ = nullptr;
      throw FileError("cannot start xz compression for " + fn, fn);
    }
  }
}

RecordWriter::~RecordWriter() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor cannot report; callers that care call close() themselves.
  }
}

void RecordWriter::raw(const void* data, size_t n) {
  if (n == 0) return;
  if (std::fwrite(data, 1, n, file_) != n)
    throw FileError("cannot write " + fn_ + ": " + std::strerror(errno), fn_);
  // Counts what stdio has accepted, which may still sit in its buffer until flush() or close().
  bytes_ += static_cast<int64_t>(n);
}

// Runs the compressor over the input set in strm, passing output on in pieces of up to 16 KiB.
// LZMA_RUN is done when the input is used up, though the compressor may still hold data back; a
// flush or finish goes on until LZMA_STREAM_END.
void RecordWriter::xz_run(int action) {
  uint8_t out[16384];
  lzma_stream& s = xz_->strm;
  for (;;) {
    s.next_out = out;
    s.avail_out = sizeof out;
    lzma_ret ret = lzma_code(&s, static_cast<lzma_action>(action));
    // Written before `ret` is examined, because the call that reports the end can also deliver the
    // last bytes.
    raw(out, sizeof out - s.avail_out);
    if (ret == LZMA_STREAM_END) return;
    if (ret != LZMA_OK) throw FileError("xz compression failed for " + fn_, fn_);
    if (action == LZMA_RUN && s.avail_in == 0) return;
  }
}

void RecordWriter::put(const char* data, size_t n) {
  if (!xz_) return raw(data, n);
  xz_->strm.next_in = reinterpret_cast<const uint8_t*>(data);
  xz_->strm.avail_in = n;
  xz_run(LZMA_RUN);
}

void RecordWriter::write(const Value& record) {
  if (!file_) throw FileError("cannot write " + fn_ + ": already closed", fn_);
  // The packer appends to buf_, so the previous record must be gone first.
  buf_.clear();
  if (format_ == RecordFormat::kJsonLines || format_ == RecordFormat::kJsonLinesXz) {
    buf_ = json_text(record);
    buf_ += '\n';
  } else {
    StringBuffer sb{&buf_};
    msgpack::packer<StringBuffer> pk(sb);
    pack_value(pk, sb, record);
  }
  put(buf_.data(), buf_.size());
}

void RecordWriter::flush() {
  if (!file_) return;
  if (xz_) {
    xz_->strm.next_in = nullptr;
    xz_->strm.avail_in = 0;
    // Ends the current xz block and has to come before fflush(), so that the block's last bytes
    // are in the stdio buffer when that is emptied.
    xz_run(LZMA_FULL_FLUSH);
  }
  if (std::fflush(file_) != 0)
    throw FileError("cannot write " + fn_ + ": " + std::strerror(errno), fn_);
}

void RecordWriter::close() {
  if (!file_) return;
  std::FILE* f = file_;
  try {
    if (xz_) {
      xz_->strm.next_in = nullptr;
      xz_->strm.avail_in = 0;
      xz_run(LZMA_FINISH);
    }
  } catch (...) {
    file_ = nullptr;
    std::fclose(f);
    throw;
  }
  // Cleared before fclose(), which releases the stream even when it fails; a later close() or the
  // destructor then does nothing. Its result matters because buffered bytes may only be written
  // here.
  file_ = nullptr;
  if (std::fclose(f) != 0) throw FileError("cannot write " + fn_ + ": " + std::strerror(errno), fn_);
}

}  // namespace zeb
