// The method record of ecfp4_batch, of _pirovex.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* ecfp4_batch_method();

}  // namespace pirovex
