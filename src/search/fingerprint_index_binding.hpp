// The FingerprintIndex class of pirovex._native.
#pragma once

#include <Python.h>

namespace pirovex {

// The type, created on first use (module initialisation in practice); null
// with a Python error set if it cannot be created.
PyTypeObject* fingerprint_index_type();

}  // namespace pirovex
