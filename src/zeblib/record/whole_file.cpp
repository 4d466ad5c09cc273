/*
 * Puts content into files through one write loop, write_all(). A replacement runs open, write,
 * commit: the bytes go to a temporary file, fsync() pushes them to the disk, and a rename switches
 * the name over. fd_ is -1 once the descriptor is closed, so write() belongs before commit() or
 * discard(). Appends work on the named file itself.
 */
#include "zeblib/record/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zeblib/record/record_stream.h"

namespace zeb {
namespace {

std::atomic<WriteCall> g_write_call{&::write};

std::string why(int err) { return std::strerror(err); }

// Writes all of `bytes`; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  // Loaded once, so a swap from another thread cannot change the call half-way through a buffer.
  WriteCall call = g_write_call.load();
  while (!bytes.empty()) {
    ssize_t n = call(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 makes no progress and sets no errno, so it ends as EIO instead of looping for
    // ever. A short count goes round again: 4 of 10 bytes written leaves 6.
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes a rename inside the directory of `path` durable; a file system that cannot sync a
// directory has nothing more to do.
void sync_directory_of(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare name such as "a.json" has an empty parent path, which open() would refuse.
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

WriteCall set_write_call(WriteCall call) { return g_write_call.exchange(call); }

WholeFile::WholeFile(std::string target, std::string tmp)
    : target_(std::move(target)), tmp_(std::move(tmp)) {
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    int err = errno;
    throw FileError("cannot create " + tmp_ + " to write " + target_ + ": " + why(err), target_);
  }
}

WholeFile::~WholeFile() {
  if (fd_ >= 0) ::close(fd_);
}

void WholeFile::write(std::string_view bytes) {
  if (int err = write_all(fd_, bytes)) fail("write", err);
}

void WholeFile::commit() {
  // The contents must reach the disk before the rename does, or a power cut could leave the
  // target's name on incomplete data.
  if (::fsync(fd_) != 0) fail("flush", errno);
  int fd = fd_;
  // Cleared before close(), so the destructor cannot close a descriptor number that may since
  // belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) {
    fd_ = -1;
    int err = errno;
    ::unlink(tmp_.c_str());
    throw FileError("cannot write " + target_ + ": " + why(err), target_);
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    throw FileError("cannot move " + tmp_ + " to " + target_ + ": " + why(err), target_);
  }
  sync_directory_of(target_);
}

void WholeFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

// Takes the error number by value because the calls in discard() may overwrite errno.
void WholeFile::fail(const std::string& what, int err) {
  discard();
  throw FileError("cannot " + what + " " + target_ + " (through " + tmp_ + "): " + why(err) +
                      "; the old file is unchanged",
                  target_);
}

void replace_file(const std::string& fn, std::string_view bytes) {
  WholeFile file(fn, fn + ".tmp");
  file.write(bytes);
  file.commit();
}

void append_whole_line(const std::string& fn, std::string_view line) {
  int fd = ::open(fn.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    throw FileError("cannot open " + fn + ": " + why(err), fn);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw FileError("cannot append to " + fn + ": " + why(err), fn);
  }
  std::string text;
  // A file holding "a\nb" has size 3; the byte at offset 2 is 'b', so appending "c\n" writes
  // "\nc\n". An empty file gets no extra break.
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
  }
  text.append(line);
  int err = write_all(fd, text);
  if (err) {
    (void)::ftruncate(fd, st.st_size);
    ::close(fd);
    throw FileError("cannot append to " + fn + ": " + why(err) + "; the file is left as it was",
                    fn);
  }
  if (::close(fd) != 0) {
    err = errno;
    throw FileError("cannot append to " + fn + ": " + why(err), fn);
  }
}

}  // namespace zeb
