// morgan (pirovex._native): texts read the faithful way, one Morgan
// fingerprint row per text.
#include "morgan/morgan_binding.hpp"

#include <algorithm>
#include <string>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "chemistry/smiles_reading.hpp"
#include "morgan/morgan.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

// Beyond radius 64 no molecule of a SMILES batch has environments left to
// grow; a row of 2^24 bits is 16 MiB per molecule.
using RadiusArgument = BoundedArgument<0, 64>;
using WidthArgument = BoundedArgument<1, std::uint64_t{1} << 24>;

constexpr auto morgan_signature = signature(
    "morgan", nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles"},
    Parameter<RadiusArgument>{"radius", 2, Passing::keyword_only},
    Parameter<WidthArgument>{"nbits", 2048, Passing::keyword_only},
    Parameter<FlagArgument>{"features", false, Passing::keyword_only},
    Parameter<FlagArgument>{"chirality", false, Passing::keyword_only},
    Parameter<FlagArgument>{"counts", false, Passing::keyword_only});

PyObject* morgan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(morgan_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, radius, nbits, features, chirality, counts] = arguments;
    const MorganOptions options{.radius = static_cast<std::uint32_t>(radius),
                                .features = features,
                                .chirality = chirality,
                                .counts = counts};
    auto fingerprints = run_native(InterpreterLock::released, [&] {
      ResultMatrix<std::uint8_t> rows(texts.size(), nbits);
      ordered_parallel_map_ranges(texts.size(), [&](std::size_t& position, std::size_t end) {
        // Per piece, not per thread: a signal handler run on this thread
        // between items may read texts too.
        chemistry::ReadingScratch reading;
        chemistry::Molecule molecule;
        MorganWriter writer;
        for (; position < end && !map_stopped(); ++position) {
          const std::span<std::uint8_t> row = rows.row(position);
          if (chemistry::read_smiles(texts[position], molecule, reading)) {
            std::ranges::fill(row, std::uint8_t{0});
          } else if (const auto malformed = writer.write_row(molecule, options, row)) {
            fail(std::string("the reading left a malformed record: ") + malformed->reason);
          }
        }
      });
      return rows;
    });
    if (!fingerprints) return nullptr;
    return hand_over(std::move(*fingerprints));
  });
}

}  // namespace

PyMethodDef* morgan_method() {
  static MethodRecord record(
      morgan_signature, morgan_entry,
      "Morgan fingerprints of N SMILES texts as an (N, nbits) uint8 array, equal to RDKit's Morgan\n"
      "generator (radius, fpSize=nbits) on the molecules it reads. Each identifier of layers 0 to\n"
      "radius sets position identifier % nbits; counts=True counts the environments per position\n"
      "instead (RDKit's count fingerprint), saturating at 255. features=True uses RDKit's feature\n"
      "invariants (donor, acceptor, aromatic, halogen, basic, acidic: FCFP). chirality=True lets\n"
      "tetrahedral centres and stereo double bonds enter the environments by a scheme of this\n"
      "package's own (not RDKit's): a mirror image gets other bits, any writing of one molecule the\n"
      "same. A text that does not read gives a row of zeros. Runs on the worker pool without the\n"
      "interpreter lock; KeyboardInterrupt stops it.");
  return record.get();
}

}  // namespace pirovex
