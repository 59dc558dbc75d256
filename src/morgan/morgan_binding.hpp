// The method records of morgan and _morgan_and_valid, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* morgan_method();
PyMethodDef* morgan_and_valid_method();

}  // namespace pirovex
