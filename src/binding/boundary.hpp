// The call boundary: kernel errors and conversion failures to Python
// exceptions with their fixed messages, and the guard that contains every
// internal failure so that it reaches Python instead of ending the process.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>

#include "binding/py_ref.hpp"

namespace pirovex {

// ---- Errors ---------------------------------------------------------------

// The Python class native_runtime.InternalFailure (derived from
// BaseException), created on first need.
PyObject* internal_failure_class();

// Turns the C++ exception being handled into the current Python exception.
// Call only from inside a catch block.
void raise_from_current_exception() noexcept;

// Runs an entry point's body. The body returns a new reference, or null with
// a Python exception set; any C++ exception it throws becomes a Python one.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// Deallocation has no caller to return an error to: report it as unraisable.
template <class Body>
void guarded_dealloc(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    raise_from_current_exception();
    PyErr_WriteUnraisable(nullptr);
  }
}

// Whether the pending error is the failure of the step just made, an
// instance of one of `step_failures`, which may then be taken for a message
// or swallowed. Anything else, and anything that is not an Exception
// (KeyboardInterrupt, SystemExit), may have come from a signal handler that
// ran while Python code did: it must stay pending and propagate unchanged.
bool pending_error_is_step_failure(std::initializer_list<PyObject*> step_failures);

// For an interpreter call that should not have failed: prints the pending
// Python error, if any, and raises the internal failure "Python API call
// failed".
[[noreturn]] void raise_api_failure();

// For objects the system builds as results: a null from the interpreter
// raises as raise_api_failure() does.
PyObject* checked_result(PyObject* result);

// Sets an exception of `type` whose one argument is `message` (UTF-8),
// read with its length: input text it quotes arrives whole, NULs included.
void set_error_message(PyObject* type, std::string_view message);

// Sets TypeError "'{type}' object cannot be converted to '{label}'".
void set_conversion_error(PyObject* given, const char* label);

// If the current exception is exactly TypeError, replaces it by
// "argument '{parameter}': {text}" keeping its cause; others pass unchanged.
void prefix_argument_error(const char* parameter);

inline constexpr const char* string_label = "str";
inline constexpr const char* sequence_label = "Sequence";
inline constexpr const char* list_label = "list";
inline constexpr const char* real_label = "float";
inline constexpr const char* bytes_label = "bytes";

// The tp_new of the module's classes: they are made only by the module, so
// calling the class raises TypeError "No constructor defined for {name}".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace pirovex
