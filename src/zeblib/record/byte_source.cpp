#include "zeblib/record/byte_source.h"

#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zeblib/record/record_stream.h"

namespace zeb {
namespace {

constexpr size_t kBlock = 64 * 1024;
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

// Walks the xz format itself (stream header, blocks, index, stream footer, stream padding) so
// that it knows where each block ends: a block's output is held back until lzma_block_decoder
// has verified the block's check, and handed out only then. The index and footer are checked
// against the blocks read, as the xz tool does.
class XzSource final : public ByteSource {
 public:
  explicit XzSource(std::unique_ptr<ByteSource> in) : in_(std::move(in)), inbuf_(kBlock) {
    index_ = lzma_index_hash_init(nullptr, nullptr);
    if (!index_) throw FileError("cannot start xz decoding of " + name(), name());
  }
  ~XzSource() override {
    lzma_end(&strm_);
    lzma_index_hash_end(index_, nullptr);
    lzma_filters_free(filters_, nullptr);
  }
  XzSource(const XzSource&) = delete;
  XzSource& operator=(const XzSource&) = delete;

  size_t read(char* buf, size_t n) override {
    while (out_pos_ == released_) {
      if (!error_.empty()) throw DecodeError(error_, name());
      if (part_ == Part::kEnd) return 0;
      step();
    }
    const size_t k = std::min(n, released_ - out_pos_);
    std::memcpy(buf, out_.data() + out_pos_, k);
    out_pos_ += k;
    if (out_pos_ == out_.size()) {
      out_.clear();
      out_pos_ = released_ = 0;
    }
    return k;
  }
  const std::string& name() const override { return in_->name(); }

 private:
  // The parts of an xz file in the order they come; after a stream's padding another stream
  // may follow (concatenated files read one after the other, as the xz tool does).
  enum class Part { kStreamHeader, kBlockHeader, kBlock, kIndex, kFooter, kPadding, kEnd };

  // Decodes a little more of the current part; ends by setting error_ at damage.
  void step() {
    switch (part_) {
      case Part::kStreamHeader:
        return stream_header();
      case Part::kBlockHeader:
        return block_header();
      case Part::kBlock:
        return block();
      case Part::kIndex:
        return index();
      case Part::kFooter:
        return footer();
      case Part::kPadding:
        return padding();
      case Part::kEnd:
        return;
    }
  }

  void stream_header() {
    if (!take(kStreamHeaderSize))
      return fail(compressed_ == 0 ? "an empty file" : describe(LZMA_BUF_ERROR));
    const lzma_ret ret = lzma_stream_header_decode(&flags_, head_.data());
    // Bytes after a complete stream that do not begin another one are garbage after the end.
    if (ret == LZMA_FORMAT_ERROR && streams_ > 0) return fail(describe(LZMA_DATA_ERROR));
    if (ret != LZMA_OK) return fail(describe(ret));
    ++streams_;
    index_ = lzma_index_hash_init(index_, nullptr);
    head_.clear();
    part_ = Part::kBlockHeader;
  }

  // A block header, or the index indicator (a zero byte) after the last block.
  void block_header() {
    if (!take(1)) return fail(describe(LZMA_BUF_ERROR));
    if (head_[0] == 0) {
      part_ = Part::kIndex;
      return;
    }
    block_ = lzma_block{};
    block_.version = 1;
    block_.header_size = lzma_block_header_size_decode(head_[0]);
    block_.check = flags_.check;
    block_.filters = filters_;
    if (!take(block_.header_size)) return fail(describe(LZMA_BUF_ERROR));
    lzma_ret ret = lzma_block_header_decode(&block_, nullptr, head_.data());
    if (ret != LZMA_OK) return fail(describe(ret));
    // A recording's xz data decodes with a few MB; far more is not a recording.
    if (lzma_raw_decoder_memusage(filters_) > kXzMemoryLimit) {
      lzma_filters_free(filters_, nullptr);
      return fail(describe(LZMA_MEMLIMIT_ERROR));
    }
    ret = lzma_block_decoder(&strm_, &block_);
    lzma_filters_free(filters_, nullptr);  // the decoder has taken what it needs
    if (ret != LZMA_OK) return fail(describe(ret));
    head_.clear();
    streaming_ = false;
    part_ = Part::kBlock;
  }

  // Decodes up to one kBlock of output; at the block's end (check verified) all is released.
  void block() {
    refill();  // at the end of the data the decoder still gives what it holds, then cut short
    const size_t held = out_.size();
    out_.resize(held + kBlock);
    strm_.next_in = inbuf_.data() + in_pos_;
    strm_.avail_in = in_size_ - in_pos_;
    strm_.next_out = reinterpret_cast<uint8_t*>(out_.data() + held);
    strm_.avail_out = kBlock;
    const lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
    in_pos_ = in_size_ - strm_.avail_in;
    out_.resize(held + kBlock - strm_.avail_out);
    if (ret == LZMA_STREAM_END) {
      released_ = out_.size();
      if (lzma_index_hash_append(index_, lzma_block_unpadded_size(&block_),
                                 block_.uncompressed_size) != LZMA_OK)
        return fail(describe(LZMA_DATA_ERROR));
      part_ = Part::kBlockHeader;
      return;
    }
    if (ret != LZMA_OK) return fail(describe(ret));
    // Beyond the bound the rest of the block is handed out unverified; damage found at its
    // end is still reported, after the records that came out.
    if (out_.size() - released_ > kMaxHeldXzBlock) streaming_ = true;
    if (streaming_) released_ = out_.size();
  }

  void index() {
    // The indicator byte is the index's first byte.
    size_t pos = 0;
    lzma_ret ret =
        head_.empty() ? LZMA_OK : lzma_index_hash_decode(index_, head_.data(), &pos, head_.size());
    head_.clear();
    while (ret == LZMA_OK) {
      if (!refill()) return fail(describe(LZMA_BUF_ERROR));
      ret = lzma_index_hash_decode(index_, inbuf_.data(), &in_pos_, in_size_);
    }
    if (ret != LZMA_STREAM_END) return fail(describe(ret));
    part_ = Part::kFooter;
  }

  void footer() {
    if (!take(kStreamHeaderSize)) return fail(describe(LZMA_BUF_ERROR));
    lzma_stream_flags footer;
    lzma_ret ret = lzma_stream_footer_decode(&footer, head_.data());
    head_.clear();
    if (ret == LZMA_OK) ret = lzma_stream_flags_compare(&flags_, &footer);
    if (ret != LZMA_OK || footer.backward_size != lzma_index_hash_size(index_))
      return fail(describe(ret == LZMA_OPTIONS_ERROR ? ret : LZMA_DATA_ERROR));
    padding_ = 0;
    part_ = Part::kPadding;
  }

  // Zero bytes in groups of four may follow a stream; then the file ends or a stream begins.
  void padding() {
    while (refill()) {
      if (inbuf_[in_pos_] != 0) {
        if (padding_ % 4 != 0) return fail(describe(LZMA_DATA_ERROR));
        part_ = Part::kStreamHeader;
        return;
      }
      ++in_pos_;
      ++padding_;
    }
    if (padding_ % 4 != 0) return fail(describe(LZMA_DATA_ERROR));
    part_ = Part::kEnd;
  }

  // Makes unread input available; false at the end of the compressed data.
  bool refill() {
    if (in_pos_ < in_size_) return true;
    if (in_eof_) return false;
    in_pos_ = 0;
    in_size_ = in_->read(reinterpret_cast<char*>(inbuf_.data()), inbuf_.size());
    compressed_ += in_size_;
    in_eof_ = in_size_ == 0;
    return !in_eof_;
  }

  // Gathers input into head_ until it holds `n` bytes; false when the data ends first.
  bool take(size_t n) {
    while (head_.size() < n) {
      if (!refill()) return false;
      const size_t k = std::min(n - head_.size(), in_size_ - in_pos_);
      head_.insert(head_.end(), inbuf_.begin() + in_pos_, inbuf_.begin() + in_pos_ + k);
      in_pos_ += k;
    }
    return true;
  }

  // Damage: what the current block decoded is dropped; what was released before is handed
  // out, and the error comes with the read after it.
  void fail(const std::string& why) {
    error_ = name() + ": " + why;
    out_.resize(released_);
  }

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

  static constexpr size_t kStreamHeaderSize = LZMA_STREAM_HEADER_SIZE;  // the footer's too

  std::unique_ptr<ByteSource> in_;
  std::vector<uint8_t> inbuf_;
  size_t in_pos_ = 0;   // first unread byte of inbuf_
  size_t in_size_ = 0;  // bytes of inbuf_ filled
  bool in_eof_ = false;
  uint64_t compressed_ = 0;  // bytes read from the compressed source
  std::vector<uint8_t> head_;  // a stream header, block header or footer being gathered

  Part part_ = Part::kStreamHeader;
  int streams_ = 0;                   // streams begun
  lzma_stream_flags flags_{};         // of the current stream's header
  lzma_index_hash* index_ = nullptr;  // the blocks of the current stream, to check its index
  lzma_block block_{};
  lzma_filter filters_[LZMA_FILTERS_MAX + 1] = {{LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream strm_ = LZMA_STREAM_INIT;  // the current block's decoder
  uint64_t padding_ = 0;                 // zero bytes after the current stream's footer

  // Decoded bytes: [out_pos_, released_) may be handed out, [released_, size) are held until
  // the current block's check is verified.
  std::string out_;
  size_t out_pos_ = 0;
  size_t released_ = 0;
  bool streaming_ = false;  // the current block outgrew kMaxHeldXzBlock: no longer held
  std::string error_;       // damage met; raised once the released bytes are handed out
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
