// Writes a recording as it is made: records appended one at a time to a JSON-lines or
// MessagePack file, optionally xz-compressed, chosen by the file name's ending. flush() makes
// everything written so far readable by the library's readers even if the process dies right
// after (an xz stream gets a complete block, a plain file reaches the kernel); close() ends the
// file properly. One thread at a time; errors are FileError naming the file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "zeblib/record/record_stream.h"
#include "zeblib/value/value.h"

namespace zeb {

// The layouts a recording can have, by file-name ending.
enum class RecordFormat { kJsonLines, kJsonLinesXz, kMsgpack, kMsgpackXz };

// The format that `fn` names: ".jsonl", ".jsonl.xz", ".msgpack", ".msgpack.xz" (also ".json",
// ".json.xz", ".mpk" and ".mpk.xz"); ValueError listing the endings otherwise. A name with
// ".part" added (the file a run is still writing, or a killed run left) has the format of the
// name without it.
RecordFormat record_format_of(const std::string& fn);

// The name's format ending (".jsonl.xz"), found as record_format_of finds it, ".part" left out;
// empty when the name ends in none.
std::string record_ending_of(const std::string& fn);

// The records of a recording in any of the formats, read lazily with the library's readers.
RecordStream read_records(const std::string& fn);

class RecordWriter {
 public:
  // Creates (or truncates) `fn`; FileError when it cannot be created, ValueError for a name
  // whose ending names no format.
  explicit RecordWriter(const std::string& fn);
  // Writes to the open descriptor `fd` (which it closes), in the format `fn` names; `fn` is
  // the name messages give.
  RecordWriter(const std::string& fn, int fd);
  ~RecordWriter();  // closes the file if close() was not called; errors are swallowed there
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Encodes and appends one record (buffered).
  void write(const Value& record);
  // Pushes everything written so far to the file as a complete, readable part.
  void flush();
  // Ends the stream and closes the file; later calls do nothing. After a failed write the
  // stream is not finished: the file is cut back to its last complete flush and closed.
  void close();
  // After a failed write (a full disk): cuts the file back to the end of its last complete
  // flush, so that it reads cleanly to there. True when writing can go on (plain formats and
  // a writer that never failed); an xz stream cannot continue after lost bytes.
  bool recover();
  // Whether a write failed since the last recover().
  bool broken() const { return broken_; }

  const std::string& file() const { return fn_; }
  RecordFormat format() const { return format_; }
  // Bytes handed to the file so far (compressed size for xz).
  int64_t bytes_written() const { return bytes_; }

 private:
  struct Xz;
  void start_compression();
  void put(const char* data, size_t n);  // through the compressor when there is one
  void raw(const void* data, size_t n);  // straight to the file
  void xz_run(int action);

  std::string fn_;
  RecordFormat format_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<Xz> xz_;
  std::string buf_;  // one encoded record
  int64_t bytes_ = 0;
  int64_t good_ = 0;  // bytes_ at the end of the last complete flush
  bool broken_ = false;
};

}  // namespace zeb
