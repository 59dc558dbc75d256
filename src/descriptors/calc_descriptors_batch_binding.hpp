// The method record of calc_descriptors_batch, of _pirovex.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* calc_descriptors_batch_method();

}  // namespace pirovex
