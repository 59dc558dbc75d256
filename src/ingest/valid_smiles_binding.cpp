// valid_smiles (pirovex._native): which texts the reader accepts.
#include "ingest/valid_smiles_binding.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/boundary.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/numpy_exchange.hpp"
#include "ingest/ingest.hpp"
#include "runtime/parallel.hpp"

namespace pirovex {

namespace {

struct ParseScratch {
  MolGraph graph;
  IngestScratch ingest;
};

bool parses(std::string_view smiles) {
  thread_local ParseScratch scratch;
  const ScratchRelease release(scratch, smiles);
  return !scan_into(smiles, scratch.graph, scratch.ingest).has_value();
}

constexpr const char* parameters[] = {"smiles_list"};
constexpr ArgumentSpec spec{"valid_smiles", nullptr, parameters, 1};

PyObject* valid_smiles_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<TextList> texts = convert_text_list(spec, slots, 0);
    if (!texts) return nullptr;
    ResultMatrix<std::uint8_t> flags(1, texts->size());
    {
      const InterpreterLockReleased unlocked;
      ordered_parallel_map(texts->size(), [&](std::size_t i) { flags.data()[i] = parses((*texts)[i]) ? 1 : 0; });
    }
    PyRef bytes = PyRef::steal(hand_over(std::move(flags)));
    if (!bytes) return nullptr;
    PyRef booleans = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    return flat_array(booleans.get());
  });
}

}  // namespace

PyMethodDef valid_smiles_method_record = {
    .ml_name = spec.function_name,
    .ml_meth = as_c_function(valid_smiles_entry),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS,
    .ml_doc = "valid_smiles(smiles_list)\n--\n\n"
              "True for each text the SMILES reader accepts (where ecfp4_batch gives a real row).",
};

PyMethodDef* valid_smiles_method() { return &valid_smiles_method_record; }

}  // namespace pirovex
