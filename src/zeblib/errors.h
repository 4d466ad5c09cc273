// The few kinds of failure the plant library and the simulator raise. Every message names
// the thing at fault (node, key, signal, file) and, where it helps, what would fix it.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace zeb
