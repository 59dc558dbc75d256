// tanimoto_matrix: two fingerprint matrices in, their similarities out.
#include "similarity/tanimoto_matrix_binding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/interruptible.hpp"
#include "binding/numpy_exchange.hpp"
#include "runtime/result_matrix.hpp"
#include "similarity/packing.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

namespace {
constexpr const char* parameters[] = {"query", "library"};
constexpr ArgumentSpec spec{"tanimoto_matrix", nullptr, parameters, 2};

PyObject* tanimoto_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<ByteMatrixBorrow> query = convert_byte_matrix(slots[0], spec.parameters[0]);
    if (!query) return nullptr;
    const std::optional<ByteMatrixBorrow> library = convert_byte_matrix(slots[1], spec.parameters[1]);
    if (!library) return nullptr;
    if (query->view.columns != library->view.columns) {
      const std::string message = "query has " + std::to_string(query->view.columns) + " bits but library has " +
                                  std::to_string(library->view.columns) + " bits — nbits must match";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    // Every size is checked, and the result had, before any packing; an
    // empty result, or rows of no bits (all 0.0), need no packing at all.
    check_packable(query->view);
    check_packable(library->view);
    return interruptible([&] {
      ResultMatrix<float> similarities(query->view.rows, library->view.rows);
      if (query->view.columns == 0) {
        std::fill_n(similarities.data(), query->view.rows * library->view.rows, 0.0f);
      } else if (query->view.rows != 0 && library->view.rows != 0) {
        const PackedMatrix packed_query = pack_matrix(query->view);
        const PackedMatrix packed_library = pack_matrix(library->view);
        tanimoto_matrix(packed_query, packed_library, similarities);
      }
      return hand_over(std::move(similarities));
    });
  });
}

}  // namespace

PyMethodDef tanimoto_matrix_method_record = {
    .ml_name = spec.function_name,
    .ml_meth = as_c_function(tanimoto_matrix_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "tanimoto_matrix(query, library)\n--\n\n"
              "Pairwise Tanimoto similarity matrix.\n"
              "query  : (Q, nbits) uint8 numpy array (1 bit per byte)\n"
              "library: (L, nbits) uint8 numpy array\n"
              "returns: (Q, L) float32 numpy array — zero-copy via PyBufferOwner\n"
              "\n"
              "Internally packs bits into u64 words and uses hardware popcount,\n"
              "giving ~40–64x fewer inner-loop iterations vs byte-per-bit comparison.",
};

PyMethodDef* tanimoto_matrix_method() { return &tanimoto_matrix_method_record; }

}  // namespace pirovex
