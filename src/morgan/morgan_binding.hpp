// The method record of morgan, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* morgan_method();

}  // namespace pirovex
