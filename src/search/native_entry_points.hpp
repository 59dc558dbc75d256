// What the parts of pirovex._native give each other.
#pragma once

#include <Python.h>

namespace pirovex {

// Adds the FingerprintIndex class to the module; false with an exception set.
bool add_index_type(PyObject* module);

// A 1-D view of a 2-D array of one row (new reference, null with an exception set).
PyObject* flat_array(PyObject* array);

}  // namespace pirovex
