// Matrices to and from NumPy: result buffers handed over without a copy and
// kept alive by a PyBufferOwner base; uint8 inputs read in place.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "runtime/matrix_view.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

// A writeable 2-D array over the matrix's own buffer, whose base (one
// PyBufferOwner per array) frees it; or null, with the Python error
// pending, when a KeyboardInterrupt or a signal handler's exception stopped
// the first loading of NumPy. Defined for uint8_t, float, double and int64_t.
template <class T>
PyObject* hand_over(ResultMatrix<T>&& matrix);

// A 2-D uint8 array (or subclass) of any strides, read in place while the
// reference is held.
struct ByteMatrixBorrow {
  PyRef array;
  ByteMatrixView view;
};

inline constexpr const char* byte_matrix_label = "numpy.ndarray[uint8, ndim=2]";

// A 2-D uint8 array, for Parameter<ByteMatrixArgument>.
struct ByteMatrixArgument {
  using Value = ByteMatrixBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// The matrices of pirovex._native, taken as ByteMatrixArgument takes them,
// but refused with a TypeError that names the
// dtype and shape received and the conversion to make
// ("fingerprints must be a 2-D uint8 array of 0/1 values; got bool array of
// shape (10, 2048): use fingerprints.astype(np.uint8)"). _pirovex keeps the
// messages of the converters above.
// Rows of 0/1 values (any nonzero byte a set bit).
struct FingerprintMatrixArgument {
  using Value = ByteMatrixBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// Rows of 0/1 values, or a 1-D array (or anything with ndim 1 and reshape)
// as one row.
struct FingerprintRowsArgument {
  using Value = ByteMatrixBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// Rows of bytes as numpy.packbits writes them.
struct PackedMatrixArgument {
  using Value = ByteMatrixBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// A 1-D C-contiguous array of T, read in place while the reference is held.
template <class T>
struct VectorBorrow {
  PyRef array;
  std::span<const T> values;
};

// A 1-D C-contiguous aligned array of exactly T (int64 or float32), for
// Parameter<VectorArgument<T>>; callers convert others first.
template <class T>
struct VectorArgument {
  using Value = VectorBorrow<T>;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// One similarity for every query, or a 1-D C-contiguous float32 array of
// one per query, each from 0 to 1 as SimilarityArgument takes them.
struct SimilarityFloors {
  PyRef array;                    // the array given, else null
  std::span<const float> values;  // its values
  double single = 0.0;            // without an array, the one similarity
};

struct SimilarityFloorsArgument {
  using Value = SimilarityFloors;
  using Default = double;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
  static Value from_default(Default value) { return {PyRef(), {}, value}; }
  static void write_default(std::string& text, Default value);
};

// A 1-D view of a 2-D array of one row (new reference, null with an exception set).
PyObject* flat_array(PyObject* array);

}  // namespace pirovex
