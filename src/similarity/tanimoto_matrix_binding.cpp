// tanimoto_matrix: two fingerprint matrices in, their similarities out.
#include "similarity/tanimoto_matrix_binding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "runtime/result_matrix.hpp"
#include "similarity/packing.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

namespace {

// Exposes the similarity matrix to Python. The entry parses two byte matrices against this
// signature, rejects mismatched or unpackable sizes, then allocates the result, packs both inputs
// and fills it on the pool. The same signature goes into the method record, so parsing and
// registration cannot disagree on the parameters.
constexpr auto tanimoto_matrix_signature =
    signature("tanimoto_matrix", nullptr, CallableKind::function, Parameter<ByteMatrixArgument>{"query"},
              Parameter<ByteMatrixArgument>{"library"});

PyObject* tanimoto_matrix_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(tanimoto_matrix_signature, args, nargs, kwnames);
    // A null return tells the interpreter that an exception is set, so a failed parse just passes
    // it on.
    if (!arguments) return nullptr;
    const auto& [query, library] = arguments;
    // Compared in bits, not packed words: widths of 60 and 64 could fill the same number of words
    // and would slip past the word check in tanimoto_matrix_using.
    if (query.view.columns != library.view.columns) {
      const std::string message = "query has " + std::to_string(query.view.columns) + " bits but library has " +
                                  std::to_string(library.view.columns) + " bits — nbits must match";
      PyErr_SetString(PyExc_ValueError, message.c_str());
      return nullptr;
    }
    // Every size is checked, and the result had, before any packing; an
    // empty result, or rows of no bits (all 0.0), need no packing at all.
    check_packable(query.view);
    check_packable(library.view);
    auto similarities = run_native(InterpreterLock::kept, [&] {
      // Query rows by library rows: 3 queries against 5 library rows give a 3 by 5 matrix.
      ResultMatrix<float> matrix(query.view.rows, library.view.rows);
      // Rows without bits have empty unions, so 0.0 is the answer for each pair. This case comes
      // first because the matrix can still have elements, which must be written.
      if (query.view.columns == 0) {
        std::fill_n(matrix.data(), query.view.rows * library.view.rows, 0.0f);
      } else if (query.view.rows != 0 && library.view.rows != 0) {
        const PackedMatrix packed_query = pack_matrix(query.view);
        const PackedMatrix packed_library = pack_matrix(library.view);
        // The packed copies live until this call returns, which covers the pool's use of them.
        tanimoto_matrix(packed_query, packed_library, matrix);
      }
      return matrix;
    });
    // An empty result means the native work failed, and there is no matrix to hand over.
    if (!similarities) return nullptr;
    // Moved rather than copied; similarities must not be used after this.
    return hand_over(std::move(*similarities));
  });
}

}  // namespace

PyMethodDef* tanimoto_matrix_method() {
  // Built once, on the first call; later calls return the same record.
  static MethodRecord record(tanimoto_matrix_signature, tanimoto_matrix_entry,
                             "Pairwise Tanimoto similarity matrix.\n"
                             "query  : (Q, nbits) uint8 numpy array (1 bit per byte)\n"
                             "library: (L, nbits) uint8 numpy array\n"
                             "returns: (Q, L) float32 numpy array — zero-copy via PyBufferOwner\n"
                             "\n"
                             "Internally packs bits into u64 words and uses hardware popcount,\n"
                             "giving ~40–64x fewer inner-loop iterations vs byte-per-bit comparison.");
  return record.get();
}

}  // namespace pirovex
