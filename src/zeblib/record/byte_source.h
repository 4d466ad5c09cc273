// Byte readers under the record-stream readers: a file, a caller's std::istream, and xz
// decompression on top of either. Each reads in fixed-size blocks, so memory stays constant
// whatever the size of the recording (xz adds one held block, see xz_source). Errors are FileError
// (or DecodeError for damaged xz data) naming the source. One thread at a time.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>

namespace zeb {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `n` bytes of `buf`; returns how many, 0 only at the end of the data.
  virtual size_t read(char* buf, size_t n) = 0;
  // The file or stream name used in error messages.
  virtual const std::string& name() const = 0;
};

// The bytes of a file; FileError when it cannot be opened or read.
std::unique_ptr<ByteSource> open_file_source(const std::string& fn);
// The bytes of a stream the caller keeps open while the source is used.
std::unique_ptr<ByteSource> istream_source(std::istream& in, std::string name);
// The decompressed bytes of xz data (several concatenated xz streams are read one after the
// other, as the xz tool does). DecodeError for data that is not xz, damaged or cut short, or
// that needs more than 256 MB to decode. A block's bytes are handed out only once its check
// has been verified at the block's end, so a damaged or cut block gives none of its bytes:
// the bytes of the blocks before it come out, then the error. A block that decodes to more
// than kMaxHeldXzBlock is handed out as it decodes from there on (memory stays bounded for
// any file), and damage found at its end is reported after those bytes.
std::unique_ptr<ByteSource> xz_source(std::unique_ptr<ByteSource> compressed);
// The most an xz source holds back of one block. The recorder ends a block at every flush
// (at least every 4 s, some 100 KB of records), and the xz tool makes blocks of a few MB
// when compressing with threads, so their blocks are always verified before use.
inline constexpr size_t kMaxHeldXzBlock = size_t{64} << 20;

// The longest line a LineReader takes: a start record of a very large plant is a few MB.
inline constexpr size_t kMaxLine = size_t{64} << 20;

// Splits a byte source into lines ending in LF, CR LF or CR (the ending is not part of the
// line). Holds one block and the current line; a line longer than kMaxLine is a DecodeError
// (line number 0: reading cannot go on past it).
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<ByteSource> source);
  // The next line, valid until the next call; false at the end of the data.
  bool next(std::string& line);
  // 1-based number of the line last returned.
  int64_t line_number() const { return line_number_; }
  const std::string& name() const { return source_->name(); }

 private:
  // Reads another block after the unread part of the buffer; false at the end of the data.
  bool fill();

  std::unique_ptr<ByteSource> source_;
  std::string buf_;
  size_t pos_ = 0;  // first unread byte of buf_
  bool eof_ = false;
  int64_t line_number_ = 0;
};

}  // namespace zeb
