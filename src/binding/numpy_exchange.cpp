// The only unit that includes NumPy's headers. The API table is loaded on
// first use, not at import, so importing the module does not import NumPy.
#include "binding/numpy_exchange.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_25_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "runtime/internal_failure.hpp"

namespace pirovex {

namespace {

[[noreturn]] void fail_numpy_api(const std::string& reason) {
  fail("Failed to access NumPy array API capsule: " + reason);
}

// The text of the pending error when it is the failure of the step just
// made (see pending_error_is_step_failure), which is then cleared; nullopt,
// with the error still pending, when it is anything else.
std::optional<std::string> take_step_failure_text(std::initializer_list<PyObject*> step_failures) {
  if (!PyErr_Occurred()) return "no Python error set";
  if (!pending_error_is_step_failure(step_failures)) return std::nullopt;
  PyRef raised = PyRef::steal(PyErr_GetRaisedException());
  PyRef text = PyRef::steal(PyObject_Str(raised.get()));
  Py_ssize_t length = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &length) : nullptr;
  if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(length));
  if (!pending_error_is_step_failure({PyExc_Exception})) return std::nullopt;
  PyErr_Clear();
  return "unprintable Python error";
}

// Raises the internal failure for a step of the load that failed by itself;
// returns false, the error still pending, for anything else.
bool numpy_step_failed(std::initializer_list<PyObject*> step_failures) {
  const std::optional<std::string> reason = take_step_failure_text(step_failures);
  if (!reason) return false;
  fail_numpy_api(*reason);
}

// False, with the Python error pending, when the load was stopped by
// something other than its own failure: a KeyboardInterrupt, or whatever a
// signal handler raised. Its own failures are internal failures.
bool load_numpy_api() {
  if (PyArray_API != nullptr) return true;
  // A signal that arrived during the first batch is handled here, before
  // the import, so that its handler's exception is never mistaken for a
  // failed import.
  if (PyErr_CheckSignals() < 0) return false;
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return numpy_step_failed({PyExc_ImportError});
  PyRef version = PyRef::steal(PyObject_GetAttrString(numpy.get(), "__version__"));
  const char* version_text = version ? PyUnicode_AsUTF8(version.get()) : nullptr;
  if (version_text == nullptr) {
    return numpy_step_failed({PyExc_AttributeError, PyExc_TypeError, PyExc_UnicodeError});
  }
  // NumPy 2 moved the core package to numpy._core.
  const long major = std::strtol(version_text, nullptr, 10);
  PyRef multiarray = PyRef::steal(
      PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  if (!multiarray) return numpy_step_failed({PyExc_ImportError});
  PyRef capsule = PyRef::steal(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return numpy_step_failed({PyExc_AttributeError});
  if (!PyCapsule_CheckExact(capsule.get())) fail_numpy_api("_ARRAY_API is not a capsule");
  auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return numpy_step_failed({PyExc_ValueError});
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
  return true;
}

// ---- PyBufferOwner ----------------------------------------------------------

struct BufferOwnerObject {
  PyObject_HEAD
  void* start;
  std::size_t length;    // elements in use
  std::size_t capacity;  // elements allocated
  std::size_t element_size;
  ResultBuffer::FreeRoutine free_buffer;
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

// An owner holding nothing yet, so that a buffer moved into it is never
// lost; empty, with the Python error pending, as take_step_failure_text
// leaves it.
PyRef new_buffer_owner() {
  PyTypeObject* type = buffer_owner_type();
  PyObject* object = type != nullptr ? type->tp_alloc(type, 0) : nullptr;
  if (object == nullptr) {
    const std::optional<std::string> reason = take_step_failure_text({PyExc_Exception});
    if (!reason) return PyRef();
    fail("Failed to create slice container: " + *reason);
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
  } else if constexpr (std::is_same_v<T, double>) {
    return NPY_DOUBLE;
  } else {
    static_assert(std::is_same_v<T, std::int64_t> && sizeof(long) == 8);
    return NPY_LONG;
  }
}

}  // namespace

template <class T>
PyObject* hand_over(ResultMatrix<T>&& matrix) {
  if (!load_numpy_api()) return nullptr;
  npy_intp dimensions[2] = {static_cast<npy_intp>(matrix.rows()), static_cast<npy_intp>(matrix.columns())};
  npy_intp strides[2] = {static_cast<npy_intp>(matrix.columns() * sizeof(T)), static_cast<npy_intp>(sizeof(T))};
  const std::size_t elements = static_cast<std::size_t>(matrix.rows() * matrix.columns());

  PyRef owner = new_buffer_owner();
  if (!owner) return nullptr;
  auto* record = reinterpret_cast<BufferOwnerObject*>(owner.get());
  ResultBuffer& buffer = matrix.buffer();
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
template PyObject* hand_over<double>(ResultMatrix<double>&&);
template PyObject* hand_over<std::int64_t>(ResultMatrix<std::int64_t>&&);

namespace {

// Whether `given` is a 2-D uint8 array (or subclass); NumPy's API loaded.
bool is_byte_matrix(PyObject* given) {
  if (!PyArray_Check(given) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(given)) != 2) return false;
  PyRef byte_type = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UBYTE)));
  if (!byte_type) raise_api_failure();
  return PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(given)),
                            reinterpret_cast<PyArray_Descr*>(byte_type.get()));
}

ByteMatrixBorrow borrow_byte_matrix(PyObject* given) {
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

// A 1-D array (or anything with ndim 1 and reshape) as a matrix of one row,
// anything else as it is; null with the error pending when an interrupt
// stopped the look.
PyRef as_rows(PyObject* given) {
  // Objects without a usable ndim or reshape are left to the matrix check,
  // whose refusal names them; interrupts propagate.
  PyRef ndim = PyRef::steal(PyObject_GetAttrString(given, "ndim"));
  if (!ndim) {
    if (!pending_error_is_step_failure({PyExc_Exception})) return PyRef();
    PyErr_Clear();
  }
  if (ndim && PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 1) {
    PyRef matrix = PyRef::steal(PyObject_CallMethod(given, "reshape", "(ii)", 1, -1));
    if (matrix) return matrix;
    if (!pending_error_is_step_failure({PyExc_Exception})) return PyRef();
    PyErr_Clear();
  }
  return PyRef::borrow(given);
}

// What a refused matrix argument of pirovex._native should have been.
enum class MatrixContent { bits, rows_of_bits, packed_bits };

// TypeError "{parameter} must be {wanted}; got {what was given}: {remedy}".
void refuse_matrix(PyObject* given, const char* parameter, MatrixContent content) {
  const char* wanted = content == MatrixContent::packed_bits ? "a 2-D uint8 array of packed rows (numpy.packbits)"
                       : content == MatrixContent::bits      ? "a 2-D uint8 array of 0/1 values"
                                                             : "a 2-D uint8 array of 0/1 values, or one 1-D row";
  if (!PyArray_Check(given)) {
    PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(given)));
    if (!type_name) return;
    PyErr_Format(PyExc_TypeError, "%s must be %s; got %U: convert it with np.asarray(%s, dtype=np.uint8)", parameter,
                 wanted, type_name.get(), parameter);
    return;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(given);
  PyRef dtype = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  if (!dtype) return;
  PyRef shape = PyRef::steal(PyObject_GetAttrString(given, "shape"));
  if (!shape) return;
  const int ndim = PyArray_NDIM(array);
  const bool one_row = ndim == 1 && content == MatrixContent::rows_of_bits;
  std::string remedy;
  if (ndim != 2 && !one_row) {
    remedy = ndim == 1 ? "for one row use " + std::string(parameter) + ".reshape(1, -1)"
                       : std::string("pass one row per molecule");
  } else if (content == MatrixContent::packed_bits && PyArray_ISBOOL(array)) {
    remedy = "pack rows of 0/1 values with np.packbits(" + std::string(parameter) + ", axis=1)";
  } else {
    remedy = "use " + std::string(parameter) + ".astype(np.uint8)";
  }
  PyErr_Format(PyExc_TypeError, "%s must be %s; got %U array of shape %R: %s", parameter, wanted, dtype.get(),
               shape.get(), remedy.c_str());
}

std::optional<ByteMatrixBorrow> convert_native_matrix(PyObject* given, const char* parameter, MatrixContent content) {
  if (!load_numpy_api()) return std::nullopt;
  PyRef rows = content == MatrixContent::rows_of_bits ? as_rows(given) : PyRef::borrow(given);
  if (!rows) return std::nullopt;
  if (!is_byte_matrix(rows.get())) {
    refuse_matrix(given, parameter, content);
    return std::nullopt;
  }
  return borrow_byte_matrix(rows.get());
}

}  // namespace

std::optional<ByteMatrixBorrow> ByteMatrixArgument::convert(PyObject* given, const char* parameter) {
  if (!load_numpy_api()) return std::nullopt;
  if (!is_byte_matrix(given)) {
    set_conversion_error(given, byte_matrix_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return borrow_byte_matrix(given);
}

std::optional<ByteMatrixBorrow> FingerprintMatrixArgument::convert(PyObject* given, const char* parameter) {
  return convert_native_matrix(given, parameter, MatrixContent::bits);
}

std::optional<ByteMatrixBorrow> FingerprintRowsArgument::convert(PyObject* given, const char* parameter) {
  return convert_native_matrix(given, parameter, MatrixContent::rows_of_bits);
}

std::optional<ByteMatrixBorrow> PackedMatrixArgument::convert(PyObject* given, const char* parameter) {
  return convert_native_matrix(given, parameter, MatrixContent::packed_bits);
}

template <class T>
std::optional<VectorBorrow<T>> VectorArgument<T>::convert(PyObject* given, const char* parameter) {
  if (!load_numpy_api()) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(given);
  bool accepted = PyArray_Check(given) && PyArray_NDIM(array) == 1 && PyArray_ISCARRAY_RO(array);
  if (accepted) {
    PyRef element_type = PyRef::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type_code<T>())));
    if (!element_type) raise_api_failure();
    accepted = PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(element_type.get()));
  }
  if (!accepted) {
    set_conversion_error(given, std::is_same_v<T, float> ? "numpy.ndarray[float32, ndim=1], C-contiguous"
                                                         : "numpy.ndarray[int64, ndim=1], C-contiguous");
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return VectorBorrow<T>{PyRef::borrow(given),
                         {static_cast<const T*>(PyArray_DATA(array)), static_cast<std::size_t>(PyArray_DIM(array, 0))}};
}

template struct VectorArgument<std::int64_t>;
template struct VectorArgument<float>;

std::optional<SimilarityFloors> SimilarityFloorsArgument::convert(PyObject* given, const char* parameter) {
  if (!load_numpy_api()) return std::nullopt;
  if (!PyArray_Check(given) || PyArray_NDIM(reinterpret_cast<PyArrayObject*>(given)) != 1) {
    const std::optional<double> single = SimilarityArgument::convert(given, parameter);
    if (!single) return std::nullopt;
    return SimilarityFloors{PyRef(), {}, *single};
  }
  std::optional<VectorBorrow<float>> vector = VectorArgument<float>::convert(given, parameter);
  if (!vector) return std::nullopt;
  for (std::size_t i = 0; i < vector->values.size(); ++i) {
    const std::string element = std::string(parameter) + "[" + std::to_string(i) + "]";
    if (!similarity_in_range(vector->values[i], element.c_str())) return std::nullopt;
  }
  return SimilarityFloors{std::move(vector->array), vector->values, 0.0};
}

void SimilarityFloorsArgument::write_default(std::string& text, Default value) {
  PyRef shown = PyRef::steal(PyFloat_FromDouble(value));
  PyRef written = shown ? PyRef::steal(PyObject_Repr(shown.get())) : PyRef();
  const char* utf8 = written ? PyUnicode_AsUTF8(written.get()) : nullptr;
  if (utf8 == nullptr) fail("the default similarity could not be written");
  text += utf8;
}

PyObject* flat_array(PyObject* array) { return PyObject_CallMethod(array, "reshape", "(i)", -1); }

}  // namespace pirovex
