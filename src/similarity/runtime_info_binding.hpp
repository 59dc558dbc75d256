// The method records of runtime_info and _set_worker_count, of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// Static storage: the interpreter points at the record for the life of the
// function.
PyMethodDef* runtime_info_method();
PyMethodDef* set_worker_count_method();

}  // namespace pirovex
