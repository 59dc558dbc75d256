// The method record of molecular_weight, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* molecular_weight_method();

}  // namespace pirovex
