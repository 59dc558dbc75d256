// Error mapping and the boundary guard's handling of every exception that
// reaches an entry point.
#include "binding/boundary.hpp"

#include <cstdio>
#include <new>
#include <string>

#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

// Carries failures across the line between C++ and Python in both directions. The guards in the
// header catch what a body throws and have it turned into a Python exception chosen by its C++
// type. In the other direction, an interpreter call that should not fail is turned into a C++
// failure, which unwinds to the guard. The remaining helpers set or reword the thread's pending
// Python error. The exception class, created once, is the only state kept here.
constexpr const char* internal_failure_doc =
    "Raised when native code called from Python fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up the stack and makes the\n"
    "interpreter exit instead of being swallowed by `except Exception`.";

void set_internal_failure(std::string_view message) noexcept {
  // The catch-all handler passes an empty message, having no text to offer.
  if (message.empty()) message = "native code failed internally without saying why";
  PyObject* failure_class = internal_failure_class();
  // Invalid UTF-8 in a message must not turn into a second, unrelated error.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // Without the class or the text there is no exception left to raise, so the process ends here.
  if (failure_class == nullptr || !text) {
    Py_FatalError("_pirovex: an internal failure was not caught at the boundary");
  }
  PyErr_SetObject(failure_class, text.get());
}

}  // namespace

PyObject* internal_failure_class() {
  static PyObject* failure_class = nullptr;  // one reference kept for the process
  if (failure_class == nullptr) {
    // If creation fails, the pointer stays null with a Python error set, and the next call tries
    // again. Callers get a borrowed reference.
    failure_class = PyErr_NewExceptionWithDoc("native_runtime.InternalFailure", internal_failure_doc,
                                              PyExc_BaseException, nullptr);
  }
  return failure_class;
}

void raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const InternalFailure& failure) {
    set_internal_failure(failure.message());
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to stand before that one to yield
    // MemoryError.
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // Not raised through fail(), so nobody has reported it yet.
    std::fprintf(stderr, "_pirovex: internal failure (source position unknown): %s\n", error.what());
    set_internal_failure(error.what());
  } catch (...) {
    std::fprintf(stderr, "_pirovex: internal failure of unknown kind\n");
    set_internal_failure({});
  }
}

bool pending_error_is_step_failure(std::initializer_list<PyObject*> step_failures) {
  PyObject* raised = PyErr_Occurred();
  // This test comes first, so KeyboardInterrupt is turned down whatever the list holds. With
  // nothing pending the answer is also false, and the error itself is never cleared here.
  if (raised == nullptr || !PyErr_GivenExceptionMatches(raised, PyExc_Exception)) return false;
  for (PyObject* failure : step_failures) {
    if (PyErr_GivenExceptionMatches(raised, failure)) return true;
  }
  return false;
}

void raise_api_failure() {
  // Printing also clears the pending error; its details go to stderr because the failure raised
  // next carries only a fixed text.
  if (PyErr_Occurred()) PyErr_Print();
  fail("Python API call failed");
}

PyObject* checked_result(PyObject* result) {
  if (result == nullptr) raise_api_failure();
  return result;
}

void set_error_message(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // If decoding failed, its own error stays pending instead.
  if (text) PyErr_SetObject(type, text.get());
}

void set_conversion_error(PyObject* given, const char* label) {
  PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(given)));
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), label);
}

void prefix_argument_error(const char* parameter) {
  // Takes the exception out of the pending state, so the calls below start without one. Where one
  // of them fails, its own error replaces the original.
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  // The exact type is compared, so subclasses of TypeError keep their type and text and are put
  // back as they were.
  if (!raised || !Py_IS_TYPE(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(raised.release());
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  if (!text) return;
  // A conversion error for parameter texts thus becomes "argument 'texts': 'int' object cannot be
  // converted to 'str'".
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(raised.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetRaisedException(replacement.release());
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([type]() -> PyObject* {
    PyRef name = PyRef::steal(PyType_GetName(type));
    // Null is returned either way: if the name lookup failed, its error is the one pending.
    if (name) PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

}  // namespace pirovex
