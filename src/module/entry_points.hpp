// The method records of the module functions, each defined beside its
// function and argument spec.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at a record for the life of its
// function.
extern PyMethodDef ecfp4_batch_method;
extern PyMethodDef mol_to_graph_arrays_method;
extern PyMethodDef tanimoto_matrix_method;
extern PyMethodDef calc_descriptors_batch_method;

}  // namespace pirovex
