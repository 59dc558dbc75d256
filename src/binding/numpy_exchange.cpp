// The only unit that includes NumPy's headers. The API table is loaded on
// first use, not at import, so importing the module does not import NumPy.
#include "binding/numpy_exchange.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "binding/boundary.hpp"
#include "binding/internal_failure.hpp"

namespace pirovex {

namespace {

// Text of the pending Python error, which is cleared; for failure messages.
std::string take_pending_error_text() {
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  if (!raised) return "no Python error set";
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  Py_ssize_t length = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &length) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "unprintable Python error";
  }
  return std::string(utf8, static_cast<std::size_t>(length));
}

[[noreturn]] void fail_numpy_api(const std::string& reason) {
  fail("Failed to access NumPy array API capsule: " + reason);
}

void load_numpy_api() {
  if (PyArray_API != nullptr) return;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) fail_numpy_api(take_pending_error_text());
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  const char* version_text = version ? PyUnicode_AsUTF8(version.get()) : nullptr;
  if (version_text == nullptr) fail_numpy_api(take_pending_error_text());
  // NumPy 2 moved the core package to numpy._core.
  const long major = std::strtol(version_text, nullptr, 10);
  PyRef multiarray = PyRef::steal(
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  if (!multiarray) fail_numpy_api(take_pending_error_text());
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) fail_numpy_api(take_pending_error_text());
  if (!PyCapsule_CheckExact(capsule.get())) fail_numpy_api("_ARRAY_API is not a capsule");
  auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) fail_numpy_api(take_pending_error_text());
  // The capsule lives in NumPy's module for the life of the process.
  PyArray_API = table;
  if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
    PyArray_API = nullptr;
    fail_numpy_api("the running NumPy has an incompatible ABI version");
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
    PyArray_API = nullptr;
    fail_numpy_api("the running NumPy is older than 1.25");
  }
}

// ---- PyBufferOwner ----------------------------------------------------------

struct BufferOwnerObject {
  PyObject_HEAD
  void* start;
  std::size_t length;    // elements in use
  std::size_t capacity;  // elements allocated
  std::size_t element_size;
  ZeroedBuffer::FreeRoutine free_buffer;
};

void buffer_owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwnerObject*>(self);
  guarded_dealloc([owner] {
    if (owner->start != nullptr) owner->free_buffer(owner->start, owner->capacity * owner->element_size);
    owner->start = nullptr;
  });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_doc, const_cast<char*>("Safely stores a native buffer on the Python heap.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    .name = "builtins.PyBufferOwner",
    .basicsize = sizeof(BufferOwnerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = buffer_owner_slots,
};

PyTypeObject* buffer_owner_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  if (type == nullptr) type = PyType_FromSpec(&buffer_owner_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// An owner holding nothing yet, so that a buffer moved into it is never lost.
PyRef new_buffer_owner() {
  PyTypeObject* type = buffer_owner_type();
  PyObject* object = type != nullptr ? type->tp_alloc(type, 0) : nullptr;
  if (object == nullptr) {
    fail("Failed to create slice container: " + take_pending_error_text());
  }
  auto* owner = reinterpret_cast<BufferOwnerObject*>(object);
  owner->start = nullptr;
  owner->length = 0;
  owner->capacity = 0;
  owner->element_size = 1;
  owner->free_buffer = nullptr;
  return PyRef::steal(object);
}

template <class T>
constexpr int numpy_type_code() {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return NPY_UBYTE;
  } else if constexpr (std::is_same_v<T, float>) {
    return NPY_FLOAT;
  } else {
    static_assert(std::is_same_v<T, std::int64_t> && sizeof(long) == 8);
    return NPY_LONG;
  }
}

}  // namespace

template <class T>
PyObject* hand_over(ResultMatrix<T>&& matrix) {
  load_numpy_api();
  npy_intp dimensions[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.columns())};
  npy_intp strides[2] = {static_cast<npy_intp>(matrix.columns() * sizeof(T)), static_cast<npy_intp>(sizeof(T))};
  const std::size_t elements = static_cast<std::size_t>(matrix.rows() * matrix.columns());

  PyRef owner = new_buffer_owner();
  auto* record = reinterpret_cast<BufferOwnerObject*>(owner.get());
  ZeroedBuffer& buffer = matrix.buffer();
  record->length = elements;
  record->capacity = buffer.bytes() / sizeof(T);
  record->element_size = sizeof(T);
  record->free_buffer = buffer.free_routine();
  record->start = buffer.release();

  PyArray_Descr* descriptor = PyArray_DescrFromType(numpy_type_code<T>());
  if (descriptor == nullptr) raise_api_failure();
  // NewFromDescr steals the descriptor, also when it fails.
  PyRef array = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descriptor, 2, dimensions, strides,
                                                  record->start, NPY_ARRAY_WRITEABLE, nullptr));
  if (!array) {
    owner = PyRef();  // frees the buffer before the failure is raised
    raise_api_failure();
  }
  // SetBaseObject steals the owner, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    array = PyRef();
    raise_api_failure();
  }
  return array.release();
}

template PyObject* hand_over<std::uint8_t>(ResultMatrix<std::uint8_t>&&);
template PyObject* hand_over<float>(ResultMatrix<float>&&);
template PyObject* hand_over<std::int64_t>(ResultMatrix<std::int64_t>&&);

std::optional<ByteMatrixBorrow> convert_byte_matrix(PyObject* given, const char* parameter) {
  load_numpy_api();
  bool accepted = PyArray_Check(given) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(given)) == 2;
  if (accepted) {
    PyRef byte_type = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UBYTE)));
    if (!byte_type) raise_api_failure();
    accepted = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(given)),
                                  reinterpret_cast<PyArray_Descr*>(byte_type.get()));
  }
  if (!accepted) {
    set_conversion_error(given, byte_matrix_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(given);
  ByteMatrixBorrow borrow{PyRef::borrow(given), {}};
  borrow.view.data = static_cast<const std::uint8_t*>(PyArray_DATA(array));
  borrow.view.rows = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
  borrow.view.columns = static_cast<std::uint64_t>(PyArray_DIM(array, 1));
  // One-byte elements: byte strides are element strides.
  borrow.view.row_stride = PyArray_STRIDE(array, 0);
  borrow.view.column_stride = PyArray_STRIDE(array, 1);
  return borrow;
}

}  // namespace pirovex
