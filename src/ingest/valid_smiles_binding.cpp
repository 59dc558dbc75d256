// valid_smiles (pirovex._native): which texts the reader accepts.
#include "ingest/valid_smiles_binding.hpp"

#include <cstdint>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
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

constexpr auto valid_smiles_signature =
    signature("valid_smiles", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles_list"});

PyObject* valid_smiles_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(valid_smiles_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts] = arguments;
    auto flags = run_native(InterpreterLock::released, [&] {
      ResultMatrix<std::uint8_t> parsed(1, texts.size());
      ordered_parallel_map(texts.size(), [&](std::size_t i) { parsed.data()[i] = parses(texts[i]) ? 1 : 0; });
      return parsed;
    });
    if (!flags) return nullptr;
    PyRef bytes = PyRef::steal(hand_over(std::move(*flags)));
    if (!bytes) return nullptr;
    PyRef booleans = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    return flat_array(booleans.get());
  });
}

}  // namespace

PyMethodDef* valid_smiles_method() {
  static MethodRecord record(valid_smiles_signature, valid_smiles_entry,
                             "True for each text the SMILES reader accepts (where ecfp4_batch gives a real row).");
  return record.get();
}

}  // namespace pirovex
