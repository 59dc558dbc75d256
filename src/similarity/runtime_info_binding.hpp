// The method record of runtime_info, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* runtime_info_method();

}  // namespace pirovex
