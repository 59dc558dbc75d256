// The method record of tanimoto_matrix, of _pirovex.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* tanimoto_matrix_method();

}  // namespace pirovex
