// The method record of _index_rows, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the function.
PyMethodDef* index_rows_method();

}  // namespace pirovex
