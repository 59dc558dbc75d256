// runtime_info (pirovex._native): the similarity kernels this CPU runs, the
// one chosen, and the worker pool's size and where it came from; and
// _set_worker_count, which sizes the pool before it starts.
#include "similarity/runtime_info_binding.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/arguments.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "runtime/parallel.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

namespace {

// Returns a new reference, or null with a Python error set. The length is passed explicitly
// because a string_view need not end in a zero byte.
PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Takes the result of a creating call directly: a null value gives false with that call's error
// still set. The dictionary takes its own reference, so the one held by value is dropped on
// return.
bool set_item(PyObject* dictionary, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dictionary, key, value.get()) == 0;
}

// Builds the kernel list first, then has the pool report its size, and only then fills the
// dictionary. Each early return releases the objects made so far through their PyRef owners.
PyObject* runtime_info_entry(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    PyRef kernels = PyRef::steal(PyList_New(0));
    if (!kernels) return nullptr;
    for (const std::string_view name : detail::runnable_kernel_names()) {
      PyRef text = PyRef::steal(text_object(name));
      if (!text || PyList_Append(kernels.get(), text.get()) < 0) return nullptr;
    }
    PyRef info = PyRef::steal(PyDict_New());
    if (!info) return nullptr;
    // Starting the pool waits for every worker thread.
    const std::optional<std::size_t> workers = run_native(InterpreterLock::released, [] { return pool_worker_count(); });
    // Returning null tells Python that an exception is set, so an empty result must come with one.
    if (!workers) return nullptr;
    // Read after pool_worker_count has started the pool, when the choice can no longer change, so
    // the origin belongs to the size reported.
    const WorkerCountChoice choice = pool_worker_count_choice();
    // The chain stops at the first failure, so no later value is created while a Python error is
    // pending.
    if (!set_item(info.get(), "tanimoto_kernels", std::move(kernels)) ||
        !set_item(info.get(), "tanimoto_kernel", PyRef::steal(text_object(tanimoto_kernel_name()))) ||
        !set_item(info.get(), "workers", PyRef::steal(PyLong_FromSize_t(*workers))) ||
        !set_item(info.get(), "workers_origin", PyRef::steal(text_object(choice.origin)))) {
      return nullptr;
    }
    return info.release();
  });
}

// The argument type bounds count to 1 through max_worker_count, so a request for 0 workers does
// not reach the pool.
constexpr auto set_worker_count_signature =
    signature("_set_worker_count", nullptr, CallableKind::function,
              Parameter<BoundedArgument<1, detail::max_worker_count>>{"count"});

PyObject* set_worker_count_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(set_worker_count_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [count] = arguments;
    // A refused request is an ordinary False, not an exception.
    return PyBool_FromLong(choose_pool_worker_count(count));
  });
}

}  // namespace

// The record is built on the first call, and later calls return the same pointer.
PyMethodDef* set_worker_count_method() {
  static MethodRecord record(set_worker_count_signature, set_worker_count_entry,
                             "Sizes the worker pool to count workers unless PIROVEX_NUM_THREADS sets it: True, or "
                             "False,\nchanging nothing, once the pool has started.");
  return record.get();
}

PyMethodDef* runtime_info_method() {
  static MethodRecord record(
      signature("runtime_info", nullptr, CallableKind::function), runtime_info_entry,
      "The similarity kernels this CPU runs, the one chosen, and the worker pool's size and its origin.");
  return record.get();
}

}  // namespace pirovex
