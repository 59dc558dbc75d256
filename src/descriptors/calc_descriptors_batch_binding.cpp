// calc_descriptors_batch: texts in, one descriptor row per text out.
#include "descriptors/calc_descriptors_batch_binding.hpp"

#include <algorithm>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "descriptors/descriptors.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

constexpr auto calc_descriptors_batch_signature = signature(
    "calc_descriptors_batch", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles_list"});

// Arguments are converted before any native work starts, and `texts` refers into `arguments`,
// which outlives the map below. Each early nullptr is the C API's sign that the call failed.
PyObject* calc_descriptors_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(calc_descriptors_batch_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts] = arguments;
    auto descriptors = run_native(InterpreterLock::kept, [&] {
      // The three columns are those of DescriptorRow, in its order; an empty list gives a matrix
      // of 0 rows.
      ResultMatrix<float> rows(texts.size(), 3);
      // Item i writes row i alone, so the workers need no lock and the output order is the input
      // order. A text that does not parse keeps its place as a row of zeros, so later rows do not
      // shift.
      ordered_parallel_map(texts.size(), [&](std::size_t i) {
        const DescriptorRow row = descriptor_row(texts[i]);
        std::copy(row.begin(), row.end(), rows.row(i).begin());
      });
      return rows;
    });
    if (!descriptors) return nullptr;
    return hand_over(std::move(*descriptors));
  });
}

}  // namespace

// The record is built on the first call, and later calls return the same pointer.
PyMethodDef* calc_descriptors_batch_method() {
  static MethodRecord record(calc_descriptors_batch_signature, calc_descriptors_batch_entry,
                             "Batch molecular descriptors: MW, LogP (approximate), heavy atom count.\n"
                             "Returns (N, 3) float32 numpy array — zero-copy via PyBufferOwner.\n"
                             "For exact RDKit descriptors (TPSA, Crippen LogP) use rdkit_bridge.");
  return record.get();
}

}  // namespace pirovex
