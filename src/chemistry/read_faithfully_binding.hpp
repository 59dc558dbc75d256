// The method record of _read_faithfully, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* read_faithfully_method();

}  // namespace pirovex
