// The FingerprintIndex class of pirovex._native.
#include "search/native_entry_points.hpp"

namespace pirovex {

bool add_index_type(PyObject*) { return true; }

}  // namespace pirovex
