// ecfp4_batch: texts in, one fingerprint row per text out.
#include "fingerprints/ecfp4_batch_binding.hpp"

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "fingerprints/ecfp4.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

// Left out, the radius is 2 and the row has 2048 positions; nbits becomes the column count of the
// result.
constexpr auto ecfp4_batch_signature =
    signature("ecfp4_batch", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles_list"},
              Parameter<UnsignedArgument>{"radius", 2}, Parameter<UnsignedArgument>{"nbits", 2048});

PyObject* ecfp4_batch_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(ecfp4_batch_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, radius, nbits] = arguments;
    auto fingerprints = run_native(InterpreterLock::kept, [&] {
      // Workers write each row, zeros included, straight into the final matrix.
      ResultMatrix<std::uint8_t> rows(texts.size(), nbits);
      // One writer serves a whole range, so its buffers are taken once rather than for each text.
      // `position` is a reference and the loop advances it in place, so the map can see which row
      // the piece has reached.
      ordered_parallel_map_ranges(texts.size(), [&](std::size_t& position, std::size_t end) {
        Ecfp4Writer writer;
        for (; position < end; ++position) writer.write_row(texts[position], radius, rows.row(position));
      });
      // By now every writer has been destroyed at the end of its range, and with that its streamed
      // rows are visible to this thread.
      return rows;
    });
    if (!fingerprints) return nullptr;
    return hand_over(std::move(*fingerprints));
  });
}

}  // namespace

// As a function-local static, the record is constructed once, on first use, and its address stays
// the same for every caller.
PyMethodDef* ecfp4_batch_method() {
  static MethodRecord record(
      ecfp4_batch_signature, ecfp4_batch_entry,
      "Batch ECFP4 — takes N SMILES, returns (N × nbits) uint8 numpy array.\n"
      "ordered_parallel_map parallelises across molecules; PyBufferOwner transfers ownership zero-copy.");
  return record.get();
}

}  // namespace pirovex
