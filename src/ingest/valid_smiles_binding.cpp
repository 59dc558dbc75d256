// valid_smiles (pirovex._native): which texts the reader accepts, the
// documented one or the faithful one.
#include "ingest/valid_smiles_binding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "chemistry/smiles_reading.hpp"
#include "ingest/ingest.hpp"
#include "runtime/parallel.hpp"

namespace pirovex {

namespace {

// Tests each text of a list with one of two readers and returns one boolean per text. The entry
// picks the reader once, then maps it over the texts with the interpreter lock released, each
// index writing only its own byte. Both readers parse into per-thread buffers and keep nothing but
// whether an error came back. The bytes are turned into booleans after the native work has ended.
struct ParseScratch {
  MolGraph graph;
  IngestScratch ingest;
};

bool parses(std::string_view smiles) {
  thread_local ParseScratch scratch;
  // Named so that it lives until the call returns; an unnamed temporary would be destroyed before
  // the scan starts.
  const ScratchRelease release(scratch, smiles);
  // The scan alone settles the answer: ingest_into adds no error beyond the scanner's, so bond
  // lists and ring search would be wasted here. Empty text gives false, because a scan without
  // atoms is an error.
  return !scan_into(smiles, scratch.graph, scratch.ingest).has_value();
}

bool reads_faithfully(std::string_view smiles) {
  thread_local chemistry::Molecule molecule;
  thread_local chemistry::ReadingScratch scratch;
  const ScratchRelease release_molecule(molecule, smiles);
  const ScratchRelease release_scratch(scratch, smiles);
  return !chemistry::read_smiles(smiles, molecule, scratch).has_value();
}

enum class Reading { documented, faithful };

// `reading`: "documented" or "faithful".
struct ReadingArgument {
  using Value = Reading;
  using Default = Reading;
  static Value from_default(Default value) { return value; }
  static void write_default(std::string& text, Default value) {
    text += value == Reading::documented ? "'documented'" : "'faithful'";
  }
  // An empty result means that a Python exception has been set.
  static std::optional<Value> convert(PyObject* given, const char* parameter) {
    if (!PyUnicode_Check(given)) {
      PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", parameter, Py_TYPE(given)->tp_name);
      return std::nullopt;
    }
    Py_ssize_t length = 0;
    // The UTF-8 bytes belong to the str object, so name is valid only while given lives. Passing
    // the length keeps an embedded null in the comparison, so such a name matches neither word.
    const char* text = PyUnicode_AsUTF8AndSize(given, &length);
    if (text == nullptr) return std::nullopt;
    const std::string_view name(text, static_cast<std::size_t>(length));
    if (name == "documented") return Reading::documented;
    if (name == "faithful") return Reading::faithful;
    PyErr_Format(PyExc_ValueError, "%s must be 'documented' or 'faithful', got %R", parameter, given);
    return std::nullopt;
  }
};

constexpr auto valid_smiles_signature =
    signature("valid_smiles", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles_list"},
              Parameter<ReadingArgument>{"reading", Reading::documented});

PyObject* valid_smiles_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(valid_smiles_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, reading] = arguments;
    const auto accepts = reading == Reading::faithful ? reads_faithfully : parses;
    auto flags = run_native(InterpreterLock::released, [&] {
      // One whole byte per text, not one bit, lets threads write neighbouring flags without
      // touching the same memory location.
      ResultMatrix<std::uint8_t> parsed(1, texts.size());
      ordered_parallel_map(texts.size(), [&](std::size_t i) { parsed.data()[i] = accepts(texts[i]) ? 1 : 0; });
      return parsed;
    });
    if (!flags) return nullptr;
    PyRef bytes = PyRef::steal(hand_over(std::move(*flags)));
    if (!bytes) return nullptr;
    // The view reinterprets the same bytes without converting them, which works because each flag
    // is one byte holding 0 or 1.
    PyRef booleans = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    return flat_array(booleans.get());
  });
}

}  // namespace

PyMethodDef* valid_smiles_method() {
  static MethodRecord record(valid_smiles_signature, valid_smiles_entry,
                             "True for each text the SMILES reader accepts (where ecfp4_batch gives a real row); with "
                             "reading='faithful', each text the faithful reading accepts.");
  return record.get();
}

}  // namespace pirovex
