// PyInit__native: the module pirovex._native (the fingerprint index class,
// valid_smiles, runtime_info). Like _pirovex it keeps process-wide state, so
// it initialises once and only in the main interpreter; the worker pool it
// uses is the one in the shared runtime library.
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "binding/boundary.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/numpy_exchange.hpp"
#include "runtime/parallel.hpp"
#include "binding/py_ref.hpp"
#include "ingest/ingest.hpp"
#include "search/native_entry_points.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

namespace {

// Working storage for one parse. parses keeps one per thread, so successive texts on a worker
// reuse it and workers share nothing.
struct ParseScratch {
  MolGraph graph;
  IngestScratch ingest;
};

// The verdict is the absence of a value in what scan_into returns; the graph it fills stays in the
// scratch and is not used here.
bool parses(std::string_view smiles) {
  thread_local ParseScratch scratch;
  const ScratchRelease release(scratch, smiles);
  return !scan_into(smiles, scratch.graph, scratch.ingest).has_value();
}

constexpr const char* valid_smiles_parameters[] = {"smiles_list"};
constexpr ArgumentSpec valid_smiles_spec{"valid_smiles", nullptr, valid_smiles_parameters, 1};

PyObject* valid_smiles_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(valid_smiles_spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<TextList> texts = convert_text_list(valid_smiles_spec, slots, 0);
    if (!texts) return nullptr;
    // One byte per text gives each index its own memory location, so workers can store their
    // results without a lock.
    ResultMatrix<std::uint8_t> flags(1, texts->size());
    {
      // The scope must end before hand_over, which makes a Python object and so needs the
      // interpreter lock again.
      const InterpreterLockReleased unlocked;
      ordered_parallel_map(texts->size(), [&](std::size_t i) { flags.data()[i] = parses((*texts)[i]) ? 1 : 0; });
    }
    PyRef bytes = PyRef::steal(hand_over(std::move(flags)));
    if (!bytes) return nullptr;
    // The view reinterprets the same bytes without copying. This holds because only 0 and 1 were
    // stored, so bytes 1, 0 read as True, False.
    PyRef booleans = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    return flat_array(booleans.get());
  });
}

// The length is passed explicitly, so the text needs no terminating NUL. It must be UTF-8;
// otherwise the result is null with an exception set.
PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A null value gives false and leaves the exception of its failed creation in place. The
// dictionary takes its own reference, so the one held by `value` is dropped on return either way.
bool set_item(PyObject* dictionary, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dictionary, key, value.get()) == 0;
}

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
    // Kept as a plain integer while the lock is released; the Python int is made from it further
    // down, once the lock is held again.
    std::size_t workers = 0;
    {
      const InterpreterLockReleased unlocked;
      workers = pool_worker_count();
    }
    const WorkerCountChoice choice = pool_worker_count_choice();
    // The chain stops at the first failure, so no later object is created while an exception is
    // pending, and `info` drops the partly filled dictionary.
    if (!set_item(info.get(), "tanimoto_kernels", std::move(kernels)) ||
        !set_item(info.get(), "tanimoto_kernel", PyRef::steal(text_object(tanimoto_kernel_name()))) ||
        !set_item(info.get(), "workers", PyRef::steal(PyLong_FromSize_t(workers))) ||
        !set_item(info.get(), "workers_origin", PyRef::steal(text_object(choice.origin)))) {
      return nullptr;
    }
    return info.release();
  });
}

// The text before "--" in each docstring becomes the function's signature for introspection. The
// null entry ends the table and must stay last.
PyMethodDef function_definitions[] = {
    {"valid_smiles", as_c_function(valid_smiles_entry), METH_FASTCALL | METH_KEYWORDS,
     "valid_smiles(smiles_list)\n--\n\n"
     "True for each text the SMILES reader accepts (where ecfp4_batch gives a real row)."},
    {"runtime_info", runtime_info_entry, METH_NOARGS,
     "runtime_info()\n--\n\n"
     "The similarity kernels this CPU runs, the one chosen, and the worker pool's size and its origin."},
    {nullptr, nullptr, 0, nullptr},
};

// With no slots this is single-phase initialisation: PyInit__native returns the finished module,
// not this definition.
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "pirovex._native",
    .m_doc = "Native parts of the pirovex package.",
    .m_size = 0,
    .m_methods = function_definitions,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

PyObject* module_object = nullptr;  // one reference kept for the process

PyObject* initialise() {
  // As for _pirovex: any interpreter but the main one is refused before
  // anything is made.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "pirovex._native keeps process-wide state; import it in the main interpreter only");
    return nullptr;
  }
  // A repeated call returns the same module with a new reference for the caller.
  if (module_object != nullptr) return Py_NewRef(module_object);
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
  if (!module || !add_index_type(module.get())) return nullptr;
  // Stored only once the index class has been added, so a failed attempt leaves the pointer null
  // and a later import starts afresh.
  module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

// The -1 lets NumPy work out the length: shape (1, 5) becomes (5,), and (1, 0) becomes (0,).
PyObject* flat_array(PyObject* array) { return PyObject_CallMethod(array, "reshape", "(i)", -1); }

}  // namespace pirovex

PyMODINIT_FUNC PyInit__native() {
  return pirovex::guarded([] { return pirovex::initialise(); });
}
