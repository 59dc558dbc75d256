#include <string>

#include "binding/boundary.hpp"
#include "binding/numpy_exchange.hpp"
#include "module/entry_points.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

namespace {
constexpr const char* parameters[] = {"query", "library"};
constexpr ArgumentSpec spec{"tanimoto_matrix", nullptr, parameters, 2};
}  // namespace

PyObject* tanimoto_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<ByteMatrixBorrow> query = convert_byte_matrix(slots[0], "query");
    if (!query) return nullptr;
    const std::optional<ByteMatrixBorrow> library = convert_byte_matrix(slots[1], "library");
    if (!library) return nullptr;
    if (query->view.columns != library->view.columns) {
      const std::string message = "query has " + std::to_string(query->view.columns) + " bits but library has " +
                                  std::to_string(library->view.columns) + " bits — nbits must match";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    const PackedMatrix packed_query = pack_matrix(query->view);
    const PackedMatrix packed_library = pack_matrix(library->view);
    return hand_over(tanimoto_matrix(packed_query, packed_library));
  });
}

}  // namespace pirovex
