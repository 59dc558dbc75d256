// Batch calls that Python signal handlers can interrupt: the pool's stop poll
// that runs pending handlers, and the scope that gives it to the call's maps.
#pragma once

#include <Python.h>

#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"

namespace pirovex {

// Runs the handlers of signals that arrived; true when one raised, its
// exception then pending. Only on the thread holding the interpreter lock.
inline bool python_handler_raised(void*) { return PyErr_CheckSignals() != 0; }

// Runs body (a new reference, or null with an exception set) so that while
// its maps run, the calling thread runs pending signal handlers: one that
// raises (KeyboardInterrupt, a TimeoutError from an alarm) stops the maps,
// everything the body made is freed, and the call raises that exception.
template <class Body>
PyObject* interruptible(Body&& body) {
  static constexpr StopPoll poll{&python_handler_raised, nullptr};
  const StopPollScope scope(poll);
  try {
    return body();
  } catch (const MapStopped&) {
    PIROVEX_CHECK(PyErr_Occurred() != nullptr);
    return nullptr;
  }
}

}  // namespace pirovex
