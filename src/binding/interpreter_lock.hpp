// Releasing the interpreter lock around native work that touches no Python
// object, so that other Python threads run meanwhile.
#pragma once

#include <Python.h>

namespace pirovex {

// The lock is taken back however the scope ends: the boundary guard that
// catches an exception from the work calls into Python.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() noexcept : state_(PyEval_SaveThread()) {}
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;
  ~InterpreterLockReleased() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

}  // namespace pirovex
