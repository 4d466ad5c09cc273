// Files written whole or not at all. A file is replaced by writing a temporary file in the same
// directory, flushing it to the disk, renaming it over the target and flushing the directory:
// a reader, a kill or a full disk at any moment leaves either the old file or the new one,
// never a mixture. A failed append is cut back to where it began, so a file of lines stays a
// file of whole lines. Failures are FileError naming the target; nothing logs.
// One writer per file at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zeb {

// The call every write of this module goes through (::write unless replaced). Returns the
// previous one. Tests swap in one that fails part-way, to show that nothing half-written stays.
using WriteCall = ssize_t (*)(int fd, const void* buf, size_t n);
WriteCall set_write_call(WriteCall call);

// A new content for `target`, written into `tmp` (same directory; an old file of that name is
// replaced) until commit() moves it over the target.
class WholeFile {
 public:
  WholeFile(std::string target, std::string tmp);
  // Closes the temporary file and leaves it as it is when neither commit() nor discard() ran
  // (a reader that stopped early); the target is untouched.
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Appends to the temporary file; on failure it is removed and FileError raised.
  void write(std::string_view bytes);
  // Flushes the temporary file to the disk, renames it over the target and flushes the
  // directory. On failure the temporary file is removed and the target left as it was.
  void commit();
  // Closes and removes the temporary file.
  void discard();

 private:
  [[noreturn]] void fail(const std::string& what, int err);

  std::string target_;
  std::string tmp_;
  int fd_ = -1;
};

// Replaces `fn` with `bytes` through the temporary file `fn` + ".tmp".
void replace_file(const std::string& fn, std::string_view bytes);

// Appends `line` (which ends in a line break) to `fn`, creating it when missing. A file whose
// last line lacks its line break (an append killed half-way) gets one first, so the new line
// starts a line of its own. When the write fails the file is cut back to its old length.
void append_whole_line(const std::string& fn, std::string_view line);

}  // namespace zeb
