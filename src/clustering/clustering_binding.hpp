// The method records of the clustering functions of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at each record for the life of the
// function.
PyMethodDef* neighbour_graph_method();
PyMethodDef* butina_method();
PyMethodDef* sphere_exclusion_method();
PyMethodDef* maxmin_method();

}  // namespace pirovex
