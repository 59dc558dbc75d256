// The method record of mol_to_graph_arrays, of _pirovex.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* mol_to_graph_arrays_method();

}  // namespace pirovex
