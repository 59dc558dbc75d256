// PyInit__pirovex: the only exported symbol of _pirovex. Single-phase
// initialisation of one module object per process, owned by the main
// interpreter and refused in any other.
#include <Python.h>

#include "binding/boundary.hpp"
#include "binding/module_assembly.hpp"
#include "descriptors/calc_descriptors_batch_binding.hpp"
#include "fingerprints/ecfp4_batch_binding.hpp"
#include "graph_arrays/mol_to_graph_arrays_binding.hpp"
#include "py_mol_graph/py_mol_graph.hpp"
#include "similarity/tanimoto_matrix_binding.hpp"

namespace pirovex {

namespace {

const TypeFactory classes[] = {&py_mol_graph_type};

// The module functions in registration order, after the class PyMolGraph.
const MethodFactory functions[] = {
    &ecfp4_batch_method,
    &mol_to_graph_arrays_method,
    &tanimoto_matrix_method,
    &calc_descriptors_batch_method,
};

ProcessModule module("_pirovex", "", {classes, functions});

}  // namespace

}  // namespace pirovex

PyMODINIT_FUNC PyInit__pirovex() {
  return pirovex::guarded([] { return pirovex::initialise(pirovex::module); });
}
