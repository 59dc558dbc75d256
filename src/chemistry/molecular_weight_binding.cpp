// molecular_weight (pirovex._native): texts read the faithful way, one
// average molecular weight per text.
#include "chemistry/molecular_weight_binding.hpp"

#include <limits>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "chemistry/molecular_weight.hpp"
#include "chemistry/smiles_reading.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

// Weighs a batch of SMILES texts. The entry point takes the texts from the Python arguments, then
// run_native reads and weighs them in pieces with the interpreter lock released, each text filling
// the slot of its own position. Only after that does the entry make the Python array, so object
// creation stays outside the unlocked part.
constexpr auto molecular_weight_signature =
    signature("molecular_weight", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles"});

PyObject* molecular_weight_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(molecular_weight_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts] = arguments;
    auto weights = run_native(InterpreterLock::released, [&] {
      // One row with a column per text, so a text's position is also its index into data().
      ResultMatrix<double> values(1, texts.size());
      ordered_parallel_map_ranges(texts.size(), [&](std::size_t& position, std::size_t end) {
        // Per piece, not per thread: a signal handler run on this thread
        // between items may read texts too.
        chemistry::ReadingScratch reading;
        chemistry::Molecule molecule;
        // position is a reference, so the caller of this piece sees how far it got when
        // map_stopped() ends it early. read_smiles gives an error value on failure, so a true
        // result selects NaN and the other texts still get their weights.
        for (; position < end && !map_stopped(); ++position) {
          values.data()[position] = chemistry::read_smiles(texts[position], molecule, reading)
                                        ? std::numeric_limits<double>::quiet_NaN()
                                        : chemistry::molecular_weight(molecule);
        }
      });
      return values;
    });
    if (!weights) return nullptr;
    PyRef matrix = PyRef::steal(hand_over(std::move(*weights)));
    if (!matrix) return nullptr;
    // Drops the single-row dimension: 1 x N becomes (N,).
    return flat_array(matrix.get());
  });
}

}  // namespace

PyMethodDef* molecular_weight_method() {
  static MethodRecord record(
      molecular_weight_signature, molecular_weight_entry,
      "Average molecular weights of N SMILES texts as a float64 array of shape (N,), equal to\n"
      "RDKit's Descriptors.MolWt: each atom at its element's average weight (an isotope-labelled\n"
      "one at its exact mass, `*` at 0) plus 1.008 per hydrogen. NaN for a text that does not\n"
      "read. Runs on the worker pool without the interpreter lock; KeyboardInterrupt stops it.");
  return record.get();
}

}  // namespace pirovex
