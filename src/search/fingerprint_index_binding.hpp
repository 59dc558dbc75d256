// The FingerprintIndex class of pirovex._native.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "search/fingerprint_index.hpp"

namespace pirovex {

// The type, created on first use (module initialisation in practice); null
// with a Python error set if it cannot be created.
PyTypeObject* fingerprint_index_type();

// An index, held while the reference is.
struct IndexBorrow {
  PyRef object;
  const FingerprintIndex* index;
};

// A FingerprintIndex, for Parameter<IndexArgument> of other units' callables.
struct IndexArgument {
  using Value = IndexBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

}  // namespace pirovex
