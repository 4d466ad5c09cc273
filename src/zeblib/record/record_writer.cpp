#include "zeblib/record/record_writer.h"

#include <lzma.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <msgpack.hpp>  // header-only: MSGPACK_NO_BOOST comes from the build

#include "zeblib/record/jsons.h"
#include "zeblib/record/msgpacks.h"
#include "zeblib/value/errors.h"

namespace zeb {
namespace {

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Appends the MessagePack encoding of `v` to the packer's buffer.
struct StringBuffer {
  std::string* out;
  void write(const char* data, size_t n) { out->append(data, n); }
};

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

std::string record_ending_of(const std::string& fn) {
  const std::string name = ends_with(fn, ".part") ? fn.substr(0, fn.size() - 5) : fn;
  for (const char* ending : {".jsonl.xz", ".json.xz", ".msgpack.xz", ".mpk.xz", ".jsonl", ".json",
                             ".msgpack", ".mpk"})
    if (ends_with(name, ending)) return ending;
  return "";
}

RecordFormat record_format_of(const std::string& name) {
  const std::string fn = ends_with(name, ".part") ? name.substr(0, name.size() - 5) : name;
  if (ends_with(fn, ".jsonl") || ends_with(fn, ".json")) return RecordFormat::kJsonLines;
  if (ends_with(fn, ".jsonl.xz") || ends_with(fn, ".json.xz")) return RecordFormat::kJsonLinesXz;
  if (ends_with(fn, ".msgpack") || ends_with(fn, ".mpk")) return RecordFormat::kMsgpack;
  if (ends_with(fn, ".msgpack.xz") || ends_with(fn, ".mpk.xz")) return RecordFormat::kMsgpackXz;
  throw ValueError("cannot tell the format of " + name +
                   ": the name must end in .jsonl, .jsonl.xz, .msgpack or .msgpack.xz");
}

namespace {

// Says what a file holds when its bytes do not fit its name, before a decoder says it less
// plainly; nothing when the file cannot be opened (the reader reports that).
void check_contents_fit_name(const std::string& fn, RecordFormat format) {
  std::FILE* f = std::fopen(fn.c_str(), "rb");
  if (!f) return;
  unsigned char head[6] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n == 0) throw DecodeError(fn + ": an empty file", fn);
  const bool xz = n == 6 && std::memcmp(head, "\xFD" "7zXZ\0", 6) == 0;
  const bool compressed =
      format == RecordFormat::kJsonLinesXz || format == RecordFormat::kMsgpackXz;
  if (xz && !compressed)
    throw DecodeError(fn + ": holds xz-compressed data; name it with .xz at the end", fn);
  if (!xz && compressed)
    throw DecodeError(fn + ": is not xz-compressed; name it without the .xz ending", fn);
  if (format == RecordFormat::kMsgpack && (head[0] == '{' || head[0] == ' ' || head[0] == '\n'))
    throw DecodeError(fn + ": holds JSON text, not MessagePack; name it .jsonl", fn);
}

}  // namespace

RecordStream read_records(const std::string& fn) {
  check_contents_fit_name(fn, record_format_of(fn));
  switch (record_format_of(fn)) {
    case RecordFormat::kJsonLines:
      return read_jsons(fn);
    case RecordFormat::kJsonLinesXz:
      return read_jsons_xz(fn);
    case RecordFormat::kMsgpack:
      return read_msgpacks(fn);
    case RecordFormat::kMsgpackXz:
      break;
  }
  return read_msgpacks_xz(fn);
}

struct RecordWriter::Xz {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Xz() { lzma_end(&strm); }
};

RecordWriter::RecordWriter(const std::string& fn) : fn_(fn), format_(record_format_of(fn)) {
  file_ = std::fopen(fn.c_str(), "wb");
  if (!file_) throw FileError("cannot write " + fn + ": " + std::strerror(errno), fn);
  start_compression();
}

RecordWriter::RecordWriter(const std::string& fn, int fd) : fn_(fn) {
  try {
    format_ = record_format_of(fn);
  } catch (...) {
    ::close(fd);
    throw;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    throw FileError("cannot write " + fn + ": " + std::strerror(err), fn);
  }
  start_compression();
}

void RecordWriter::start_compression() {
  const std::string& fn = fn_;
  // Unbuffered: a failed write is seen at once and nothing of it waits in a buffer, so the
  // file can be cut back to its last complete part (records and xz blocks are written whole).
  std::setvbuf(file_, nullptr, _IONBF, 0);
  if (format_ == RecordFormat::kJsonLinesXz || format_ == RecordFormat::kMsgpackXz) {
    xz_ = std::make_unique<Xz>();
    // Blocks end at every flush (a few seconds of records, some 100 KB), so a small dictionary
    // loses little: the fast preset 1 (1 MiB) makes files some 4 % larger than preset 3 for
    // half the work, and the encoder clears far less memory at each block's start.
    if (lzma_easy_encoder(&xz_->strm, 1, LZMA_CHECK_CRC64) != LZMA_OK) {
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
  if (broken_) throw FileError("cannot write " + fn_ + ": an earlier write failed", fn_);
  if (std::fwrite(data, 1, n, file_) != n) {
    const int err = errno;
    broken_ = true;
    throw FileError("cannot write " + fn_ + ": " + std::strerror(err), fn_);
  }
  bytes_ += static_cast<int64_t>(n);
}

bool RecordWriter::recover() {
  if (!file_) return false;
  if (!broken_) return true;
  if (::ftruncate(::fileno(file_), static_cast<off_t>(good_)) != 0) return false;
  std::clearerr(file_);
  if (std::fseek(file_, static_cast<long>(good_), SEEK_SET) != 0) return false;
  bytes_ = good_;
  // The compressor has moved past the bytes that were lost: its stream cannot go on.
  if (xz_) return false;
  broken_ = false;
  return true;
}

void RecordWriter::xz_run(int action) {
  uint8_t out[16384];
  lzma_stream& s = xz_->strm;
  for (;;) {
    s.next_out = out;
    s.avail_out = sizeof out;
    lzma_ret ret = lzma_code(&s, static_cast<lzma_action>(action));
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
    xz_run(LZMA_FULL_FLUSH);
  }
  if (std::fflush(file_) != 0)
    throw FileError("cannot write " + fn_ + ": " + std::strerror(errno), fn_);
  good_ = bytes_;
}

void RecordWriter::close() {
  if (!file_) return;
  if (broken_) {
    // Never finish a stream after lost bytes: the file ends at its last complete part.
    recover();
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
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
  file_ = nullptr;
  if (std::fclose(f) != 0) throw FileError("cannot write " + fn_ + ": " + std::strerror(errno), fn_);
}

}  // namespace zeb
