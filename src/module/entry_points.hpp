// The module functions, each defined beside its kernel.
#pragma once

#include <Python.h>

namespace pirovex {

PyObject* ecfp4_batch_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* mol_to_graph_arrays_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* tanimoto_matrix_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* calc_descriptors_batch_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);

}  // namespace pirovex
