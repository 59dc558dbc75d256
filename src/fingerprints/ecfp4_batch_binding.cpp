// ecfp4_batch: texts in, one fingerprint row per text out.
#include "fingerprints/ecfp4_batch_binding.hpp"

#include "binding/boundary.hpp"
#include "binding/interruptible.hpp"
#include "binding/numpy_exchange.hpp"
#include "fingerprints/ecfp4.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {
constexpr const char* parameters[] = {"smiles_list", "radius", "nbits"};
constexpr ArgumentSpec spec{"ecfp4_batch", nullptr, parameters, 1};
constexpr std::uint64_t default_radius = 2;
constexpr std::uint64_t default_nbits = 2048;

PyObject* ecfp4_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[3];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<TextList> texts = convert_text_list(spec, slots, 0);
    if (!texts) return nullptr;
    const std::optional<std::uint64_t> radius = convert_unsigned_or(spec, slots, 1, default_radius);
    if (!radius) return nullptr;
    const std::optional<std::uint64_t> nbits = convert_unsigned_or(spec, slots, 2, default_nbits);
    if (!nbits) return nullptr;

    return interruptible([&] {
      // Workers write each row, zeros included, straight into the final matrix.
      ResultMatrix<std::uint8_t> fingerprints(texts->size(), *nbits);
      ordered_parallel_map_ranges(texts->size(), [&](std::size_t& position, std::size_t end) {
        Ecfp4Writer writer;
        for (; position < end; ++position) writer.write_row((*texts)[position], *radius, fingerprints.row(position));
      });
      return hand_over(std::move(fingerprints));
    });
  });
}

}  // namespace

PyMethodDef ecfp4_batch_method_record = {
    .ml_name = spec.function_name,
    .ml_meth = as_c_function(ecfp4_batch_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "ecfp4_batch(smiles_list, radius=2, nbits=2048)\n--\n\n"
              "Batch ECFP4 — takes N SMILES, returns (N × nbits) uint8 numpy array.\n"
              "ordered_parallel_map parallelises across molecules; PyBufferOwner transfers ownership zero-copy.",
};

PyMethodDef* ecfp4_batch_method() { return &ecfp4_batch_method_record; }

}  // namespace pirovex
