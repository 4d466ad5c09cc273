#include "zeblib/record/byte_source.h"

#include <lzma.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zeblib/record/record_stream.h"

namespace zeb {
namespace {

constexpr size_t kBlock = 64 * 1024;
// Compressed bytes given to the decoder at a time: what a damaged block can take with it.
constexpr size_t kStep = 4 * 1024;
// A recording's xz data decodes with a few MB (the writer's dictionary is 4 MB); data that
// asks for far more is not a recording.
constexpr uint64_t kXzMemoryLimit = uint64_t{256} << 20;

class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::string fn) : fn_(std::move(fn)) {
    f_ = std::fopen(fn_.c_str(), "rb");
    if (!f_) throw FileError("cannot open " + fn_ + ": " + std::strerror(errno), fn_);
  }
  ~FileSource() override { std::fclose(f_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t read(char* buf, size_t n) override {
    size_t got = std::fread(buf, 1, n, f_);
    if (got == 0 && std::ferror(f_)) {
      throw FileError("cannot read " + fn_ + ": " + std::strerror(errno), fn_);
    }
    return got;
  }
  const std::string& name() const override { return fn_; }

 private:
  std::string fn_;
  std::FILE* f_;
};

class IstreamSource final : public ByteSource {
 public:
  IstreamSource(std::istream& in, std::string name) : in_(in), name_(std::move(name)) {}
  size_t read(char* buf, size_t n) override {
    if (in_.eof()) return 0;
    in_.read(buf, static_cast<std::streamsize>(n));
    if (in_.bad()) throw FileError("cannot read " + name_, name_);
    return static_cast<size_t>(in_.gcount());
  }
  const std::string& name() const override { return name_; }

 private:
  std::istream& in_;
  std::string name_;
};

class XzSource final : public ByteSource {
 public:
  explicit XzSource(std::unique_ptr<ByteSource> in) : in_(std::move(in)), inbuf_(kBlock) {
    lzma_ret ret = lzma_stream_decoder(&strm_, kXzMemoryLimit, LZMA_CONCATENATED);
    if (ret != LZMA_OK) throw FileError("cannot start xz decoding of " + name(), name());
  }
  ~XzSource() override { lzma_end(&strm_); }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  size_t read(char* buf, size_t n) override {
    if (!error_.empty()) throw DecodeError(error_, name());
    if (ended_) return 0;
    strm_.next_out = reinterpret_cast<uint8_t*>(buf);
    strm_.avail_out = n;
    // Small steps, so that the bytes decoded just before damage are handed out first.
    while (strm_.avail_out == n) {
      if (strm_.avail_in == 0 && !in_eof_) {
        size_t got = in_->read(inbuf_.data(), kStep);
        if (got == 0) in_eof_ = true;
        compressed_ += got;
        strm_.next_in = reinterpret_cast<const uint8_t*>(inbuf_.data());
        strm_.avail_in = got;
      }
      lzma_ret ret = lzma_code(&strm_, in_eof_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret != LZMA_OK) {
        error_ = name() + ": " + (compressed_ == 0 ? std::string("an empty file") : describe(ret));
        // What was decoded before the damage is handed out; the error comes with the next read.
        if (strm_.avail_out != n) break;
        throw DecodeError(error_, name());
      }
    }
    return n - strm_.avail_out;
  }
  const std::string& name() const override { return in_->name(); }

 private:
  static std::string describe(lzma_ret ret) {
    switch (ret) {
      case LZMA_FORMAT_ERROR:
        return "not xz data";
      case LZMA_DATA_ERROR:
        return "damaged xz data";
      case LZMA_BUF_ERROR:
        return "xz data cut short";
      case LZMA_MEM_ERROR:
        return "out of memory while decompressing xz data";
      case LZMA_MEMLIMIT_ERROR:
        return "xz data that needs more than " + std::to_string(kXzMemoryLimit >> 20) +
               " MB of memory to decompress (not a recording's)";
      case LZMA_OPTIONS_ERROR:
        return "unsupported xz options";
      default:
        return "xz decoding failed (code " + std::to_string(static_cast<int>(ret)) + ")";
    }
  }

  std::unique_ptr<ByteSource> in_;
  std::vector<char> inbuf_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool in_eof_ = false;
  bool ended_ = false;
  uint64_t compressed_ = 0;  // bytes read from the compressed source
  std::string error_;        // damage met after some data was handed out
};

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const std::string& fn) {
  return std::make_unique<FileSource>(fn);
}

std::unique_ptr<ByteSource> istream_source(std::istream& in, std::string name) {
  return std::make_unique<IstreamSource>(in, std::move(name));
}

std::unique_ptr<ByteSource> xz_source(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<XzSource>(std::move(compressed));
}

LineReader::LineReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}

bool LineReader::fill() {
  if (eof_) return false;
  buf_.erase(0, pos_);
  pos_ = 0;
  size_t old = buf_.size();
  buf_.resize(old + kBlock);
  size_t got = source_->read(buf_.data() + old, kBlock);
  buf_.resize(old + got);
  if (got == 0) eof_ = true;
  return got > 0;
}

bool LineReader::next(std::string& line) {
  size_t scan = pos_;
  for (;;) {
    size_t i = buf_.find_first_of("\r\n", scan);
    if (i != std::string::npos) {
      // A CR as the last byte of the block may be the first half of CR LF.
      if (buf_[i] == '\r' && i + 1 == buf_.size() && !eof_) {
        size_t offset = i - pos_;
        fill();  // compacts the buffer: the CR is now at pos_ + offset
        i = pos_ + offset;
      }
      line.assign(buf_, pos_, i - pos_);
      pos_ = i + 1;
      if (buf_[i] == '\r' && pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
      ++line_number_;
      return true;
    }
    scan = buf_.size() - pos_;  // offset of the unscanned part, kept across the refill
    if (scan > kMaxLine)
      throw DecodeError(name() + ":" + std::to_string(line_number_ + 1) + ": a line longer than " +
                            std::to_string(kMaxLine >> 20) + " MB, which no record needs",
                        name());
    if (!fill()) {
      if (pos_ == buf_.size()) return false;
      line.assign(buf_, pos_, std::string::npos);
      pos_ = buf_.size();
      ++line_number_;
      return true;
    }
    scan += pos_;
  }
}

}  // namespace zeb
