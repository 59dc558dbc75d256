// Argument binding and conversion, error mapping and the boundary guard's
// handling of every exception that reaches an entry point.
#include "binding/boundary.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

constexpr const char* internal_failure_doc =
    "Raised when native code called from Python fails internally.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it typically propagates all the way up the stack and makes the\n"
    "interpreter exit instead of being swallowed by `except Exception`.";

void set_internal_failure(std::string_view message) noexcept {
  if (message.empty()) message = "native code failed internally without saying why";
  PyObject* failure_class = internal_failure_class();
  // Invalid UTF-8 in a message must not turn into a second, unrelated error.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (failure_class == nullptr || !text) {
    Py_FatalError("_pirovex: an internal failure was not caught at the boundary");
  }
  PyErr_SetObject(failure_class, text.get());
}

std::string callable_name(const ArgumentSpec& spec) {
  std::string name;
  if (spec.class_name != nullptr) {
    name += spec.class_name;
    name += '.';
  }
  name += spec.function_name;
  name += "()";
  return name;
}

}  // namespace

PyObject* internal_failure_class() {
  static PyObject* failure_class = nullptr;  // one reference kept for the process
  if (failure_class == nullptr) {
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
  if (raised == nullptr || !PyErr_GivenExceptionMatches(raised, PyExc_Exception)) return false;
  for (PyObject* failure : step_failures) {
    if (PyErr_GivenExceptionMatches(raised, failure)) return true;
  }
  return false;
}

void raise_api_failure() {
  if (PyErr_Occurred()) PyErr_Print();
  fail("Python API call failed");
}

PyObject* checked_result(PyObject* result) {
  if (result == nullptr) raise_api_failure();
  return result;
}

void set_error_message(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

void set_conversion_error(PyObject* given, const char* label) {
  PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(given)));
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", type_name.get(), label);
}

void prefix_argument_error(const char* parameter) {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (!raised || !Py_IS_TYPE(raised.get(), reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    PyErr_SetRaisedException(raised.release());
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  if (!text) return;
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(raised.get())) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetRaisedException(replacement.release());
}

bool bind_arguments(const ArgumentSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> slots) {
  const std::size_t parameter_count = spec.parameters.size();
  PIROVEX_CHECK(slots.size() == parameter_count && nargs >= 0);
  for (PyObject*& slot : slots) slot = nullptr;

  const auto given = static_cast<std::size_t>(nargs);
  if (given > parameter_count) {
    const char* verb = given == 1 ? "was" : "were";
    const std::string name = callable_name(spec);
    if (spec.required != parameter_count) {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                   name.c_str(), spec.required, parameter_count, nargs, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                   name.c_str(), parameter_count, nargs, verb);
    }
    return false;
  }
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_Check(keyword) ? PyUnicode_AsUTF8AndSize(keyword, &length) : nullptr;
    std::size_t match = parameter_count;
    if (utf8 == nullptr) {
      if (!pending_error_is_step_failure({PyExc_UnicodeEncodeError})) return false;
      PyErr_Clear();  // a name that is not UTF-8 matches no parameter
    } else {
      const std::string_view name(utf8, static_cast<std::size_t>(length));
      for (std::size_t p = 0; p < parameter_count; ++p) {
        if (name == spec.parameters[p]) match = p;
      }
    }
    if (match == parameter_count) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                   callable_name(spec).c_str(), keyword);
      return false;
    }
    if (slots[match] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                   callable_name(spec).c_str(), spec.parameters[match]);
      return false;
    }
    slots[match] = args[nargs + k];
  }

  if (given < spec.required) {
    std::vector<const char*> missing;
    for (std::size_t p = 0; p < spec.required; ++p) {
      if (slots[p] == nullptr) missing.push_back(spec.parameters[p]);
    }
    if (!missing.empty()) {
      std::string message = callable_name(spec) + " missing " + std::to_string(missing.size()) +
                            " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) message += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        message += '\'';
        message += missing[i];
        message += '\'';
      }
      PyErr_SetString(PyExc_TypeError, message.c_str());
      return false;
    }
  }
  return true;
}

BoundArgument bound_argument(const ArgumentSpec& spec, std::span<PyObject* const> slots, std::size_t position) {
  PIROVEX_CHECK(slots.size() == spec.parameters.size() && position < slots.size());
  return {slots[position], spec.parameters[position]};
}

std::optional<std::string_view> convert_text(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                             std::size_t position) {
  const auto [given, parameter] = bound_argument(spec, slots, position);
  if (!PyUnicode_Check(given)) {
    set_conversion_error(given, string_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(given, &length);
  if (utf8 == nullptr) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(length));
}

namespace {

// Sets `text` to the UTF-8 bytes of one item of a list of texts, valid
// while the item lives; false with the conversion or encoding error set. A
// compact ASCII str is read in place, which costs a few loads; any other str
// is encoded once, and the str keeps the encoding.
bool read_text_of_item(PyObject* item, std::string_view& text) {
  if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
    text = {static_cast<const char*>(PyUnicode_DATA(item)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(item))};
    return true;
  }
  if (!PyUnicode_Check(item)) {
    set_conversion_error(item, string_label);
    return false;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
  if (utf8 == nullptr) return false;
  text = {utf8, static_cast<std::size_t>(length)};
  return true;
}

}  // namespace

std::optional<TextList> convert_text_list(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                          std::size_t position) {
  const auto [given, parameter] = bound_argument(spec, slots, position);
  const auto failed = [parameter]() -> std::optional<TextList> {
    prefix_argument_error(parameter);
    return std::nullopt;
  };
  // A str is a sequence too, but a batch of one-character texts is never meant.
  if (PyUnicode_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `std::vector`");
    return failed();
  }
  if (!PySequence_Check(given)) {
    set_conversion_error(given, sequence_label);
    return failed();
  }
  // The items, each kept alive for the list's life: an exact tuple holds
  // them itself; an exact list's items are referenced by a new tuple while
  // they are read, since Python code running later in the call (a later
  // argument's __index__, a signal handler while the batch runs) may change
  // the list;
  // any other sequence is iterated once into a new tuple, each item checked
  // as it comes so that a bad item is reported before a later failure of
  // the iteration.
  PyRef items;
  PyObject* const* sources = nullptr;
  std::size_t count = 0;
  bool reference_while_reading = false;
  if (PyTuple_CheckExact(given) || PyList_CheckExact(given)) {
    count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(given));
    sources = PySequence_Fast_ITEMS(given);
    reference_while_reading = PyList_CheckExact(given);
    items = reference_while_reading ? PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)))
                                    : PyRef::borrow(given);
    if (!items) return failed();
  } else {
    // The length is only a hint, and may be a lie: capped, so that a huge
    // __len__ cannot make the reservation itself fail.
    constexpr Py_ssize_t largest_reservation = Py_ssize_t{1} << 20;
    std::vector<PyRef> iterated;
    const Py_ssize_t size_hint = PySequence_Size(given);
    if (size_hint < 0) {
      if (!pending_error_is_step_failure({PyExc_Exception})) return failed();
      PyErr_Clear();
    } else {
      iterated.reserve(static_cast<std::size_t>(std::min(size_hint, largest_reservation)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(given));
    if (!iterator) return failed();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      std::string_view text;
      if (!read_text_of_item(item.get(), text)) return failed();
      iterated.push_back(std::move(item));
    }
    if (PyErr_Occurred()) return failed();
    count = iterated.size();
    items = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!items) return failed();
    for (std::size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), iterated[i].release());
    }
    sources = PySequence_Fast_ITEMS(items.get());
  }
  // One pass over the items, each read once: nothing in it runs Python code,
  // so the list cannot change under it.
  UninitialisedArray<std::string_view> texts(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* const item = sources[i];
    if (!read_text_of_item(item, texts[i])) return failed();
    if (reference_while_reading) PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
  }
  return TextList(std::move(items), std::move(texts));
}

namespace {

std::optional<std::uint64_t> convert_unsigned(PyObject* given, const char* parameter) {
  PyRef index;
  PyObject* number = given;
  if (!PyLong_Check(given)) {
    index = PyRef::steal(PyNumber_Index(given));
    if (!index) {
      prefix_argument_error(parameter);
      return std::nullopt;
    }
    number = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(number);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace


std::optional<std::uint64_t> convert_unsigned_or(const ArgumentSpec& spec, std::span<PyObject* const> slots,
                                                 std::size_t position, std::uint64_t fallback) {
  const auto [given, parameter] = bound_argument(spec, slots, position);
  if (given == nullptr) return fallback;
  return convert_unsigned(given, parameter);
}

}  // namespace pirovex

namespace pirovex {

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([type]() -> PyObject* {
    PyRef name = PyRef::steal(PyType_GetName(type));
    if (name) PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
  });
}

}  // namespace pirovex
