// The method record of valid_smiles, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* valid_smiles_method();

}  // namespace pirovex
