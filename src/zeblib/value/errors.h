// The few kinds of failure the plant library and the simulator raise. Every message names
// the thing at fault (node, key, signal, file) and, where it helps, what would fix it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace zeb {

// Base of every failure the project raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind: arithmetic or ordering with null or text, a missing map key.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A signal name that the signal memory does not hold.
class UnknownSignal : public Error {
 public:
  using Error::Error;
};

// A plant description that cannot be used: unknown type, bad wiring, a rejected node key.
class StructureError : public Error {
 public:
  using Error::Error;
};

// A command-line option whose value cannot be used; the message names the option and what it
// accepts: "--port 70000: unable to bind, a port is 0 to 65535".
class OptionError : public Error {
 public:
  using Error::Error;
};

// A file that cannot be opened, read, written, renamed or listed. `file()` names it.
class FileError : public Error {
 public:
  FileError(const std::string& message, std::string file)
      : Error(message), file_(std::move(file)) {}
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

// Bytes of a recording that do not decode (JSON, MessagePack, xz, UTF-8). `line()` is the
// 1-based line of a JSON-lines file, 0 where lines do not apply.
class DecodeError : public FileError {
 public:
  DecodeError(const std::string& message, std::string file, int64_t line = 0)
      : FileError(message, std::move(file)), line_(line) {}
  int64_t line() const { return line_; }

 private:
  int64_t line_;
};

}  // namespace zeb
