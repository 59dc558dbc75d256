// The call boundary: argument binding and conversion with their fixed
// messages, kernel errors to Python exceptions, and the guard that contains
// every internal failure so that it reaches Python instead of ending the
// process.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/py_ref.hpp"
#include "runtime/result_buffer.hpp"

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

// ---- Binding --------------------------------------------------------------

// Every entry point that binds its arguments with bind_arguments has this
// shape (METH_FASTCALL | METH_KEYWORDS).
using FastCallEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Such an entry point as the PyCFunction a method record holds; the
// record's flags tell the interpreter its real type.
inline PyCFunction as_c_function(FastCallEntry entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

struct ArgumentSpec {
  const char* function_name;
  const char* class_name;  // null for module functions
  std::span<const char* const> parameters;
  std::size_t required;
};

// Binds fast-call arguments to one borrowed slot per parameter (null when
// absent). Returns false with TypeError set.
bool bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots);

// The slot of the parameter at `position` and the name its messages use.
struct BoundArgument {
  PyObject* given;  // null when absent
  const char* parameter;
};
BoundArgument bound_argument(const ArgumentSpec& spec, std::span<PyObject* const> slots, std::size_t position);

// ---- Conversions (false / nullopt: a Python exception is set) ---------------

// Each converts the bound argument at `position` of `spec`.

// UTF-8 bytes of a str, read in place: valid while the object lives.
std::optional<std::string_view> convert_text(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                             std::size_t position);

// The UTF-8 bytes of every text of a sequence, read in place by workers
// without the interpreter. Every item is referenced for the list's whole
// life, so nothing Python code does meanwhile (a __index__ of a later
// argument or a signal handler emptying the list, items made on access)
// frees a text.
// An ASCII str is its own UTF-8; any other str keeps the UTF-8 made by the
// first conversion until it dies. Destroy with the interpreter lock held.
class TextList {
 public:
  TextList(PyRef items, UninitialisedArray<std::string_view> texts)
      : items_(std::move(items)), texts_(std::move(texts)) {}

  std::size_t size() const noexcept { return texts_.size(); }
  std::string_view operator[](std::size_t index) const noexcept { return texts_[index]; }

 private:
  PyRef items_;  // the given list or tuple, or a tuple of the items
  UninitialisedArray<std::string_view> texts_;
};

std::optional<TextList> convert_text_list(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                          std::size_t position);

// `fallback` when the argument is absent.
std::optional<std::uint64_t> convert_unsigned_or(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                                 std::size_t position, std::uint64_t fallback);

}  // namespace pirovex

namespace pirovex {

// The tp_new of the module's classes: they are made only by the module, so
// calling the class raises TypeError "No constructor defined for {name}".
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace pirovex
