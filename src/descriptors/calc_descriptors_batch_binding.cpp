// calc_descriptors_batch: texts in, one descriptor row per text out.
#include "descriptors/calc_descriptors_batch_binding.hpp"

#include <algorithm>

#include "binding/boundary.hpp"
#include "binding/interruptible.hpp"
#include "binding/numpy_exchange.hpp"
#include "descriptors/descriptors.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {
constexpr const char* parameters[] = {"smiles_list"};
constexpr ArgumentSpec spec{"calc_descriptors_batch", nullptr, parameters, 1};

PyObject* calc_descriptors_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    // Nothing after the conversion runs Python code.
    const std::optional<TextList> texts = convert_text_list(spec, slots, 0);
    if (!texts) return nullptr;

    return interruptible([&] {
      ResultMatrix<float> descriptors(texts->size(), 3);
      ordered_parallel_map(texts->size(), [&](std::size_t i) {
        const DescriptorRow row = descriptor_row((*texts)[i]);
        std::copy(row.begin(), row.end(), descriptors.row(i).begin());
      });
      return hand_over(std::move(descriptors));
    });
  });
}

}  // namespace

PyMethodDef calc_descriptors_batch_method_record = {
    .ml_name = spec.function_name,
    .ml_meth = as_c_function(calc_descriptors_batch_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "calc_descriptors_batch(smiles_list)\n--\n\n"
              "Batch molecular descriptors: MW, LogP (approximate), heavy atom count.\n"
              "Returns (N, 3) float32 numpy array — zero-copy via PyBufferOwner.\n"
              "For exact RDKit descriptors (TPSA, Crippen LogP) use rdkit_bridge.",
};

PyMethodDef* calc_descriptors_batch_method() { return &calc_descriptors_batch_method_record; }

}  // namespace pirovex
