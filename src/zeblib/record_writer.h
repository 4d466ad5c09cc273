// Writes a recording as it is made: records appended one at a time to a JSON-lines or
// MessagePack file, optionally xz-compressed, chosen by the file name's ending. flush() makes
// everything written so far readable by the library's readers even if the process dies right
// after (an xz stream gets a complete block, a plain file reaches the kernel); close() ends the
// file properly. One thread at a time; errors are FileError naming the file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "zeblib/record_stream.h"
#include "zeblib/value.h"

namespace zeb {

// The layouts a recording can have, by file-name ending.
enum class RecordFormat { kJsonLines, kJsonLinesXz, kMsgpack, kMsgpackXz };

// The format that `fn` names: ".jsonl", ".jsonl.xz", ".msgpack", ".msgpack.xz" (also ".json",
// ".json.xz", ".mpk" and ".mpk.xz"); ValueError listing the endings otherwise.
RecordFormat record_format_of(const std::string& fn);

// The records of a recording in any of the formats, read lazily with the library's readers.
RecordStream read_records(const std::string& fn);

class RecordWriter {
 public:
  // Creates (or truncates) `fn`; FileError when it cannot be created, ValueError for a name
  // whose ending names no format.
  explicit RecordWriter(const std::string& fn);
  ~RecordWriter();  // closes the file if close() was not called; errors are swallowed there
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Encodes and appends one record (buffered).
  void write(const Value& record);
  // Pushes everything written so far to the file as a complete, readable part.
  void flush();
  // Ends the stream and closes the file; later calls do nothing.
  void close();

  const std::string& file() const { return fn_; }
  RecordFormat format() const { return format_; }
  // Bytes handed to the file so far (compressed size for xz).
  int64_t bytes_written() const { return bytes_; }

 private:
  struct Xz;
  void put(const char* data, size_t n);  // through the compressor when there is one
  void raw(const void* data, size_t n);  // straight to the file
  void xz_run(int action);

  std::string fn_;
  RecordFormat format_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<Xz> xz_;
  std::string buf_;  // one encoded record
  int64_t bytes_ = 0;
};

}  // namespace zeb
