// morgan and _morgan_and_valid (pirovex._native): texts read the faithful
// way, one Morgan fingerprint row per text, and with the second which texts
// read, from the same reading.
#include "morgan/morgan_binding.hpp"

#include <algorithm>
#include <optional>
#include <span>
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

// The two calls take the same arguments.
constexpr auto morgan_signature_named(const char* name) {
  // Both entry points and options_of unpack the parsed arguments by position, so the order here
  // must match their structured bindings. The last three parameters have the same type: swapping
  // two of them would still compile and quietly exchange their meaning. Only smiles may be given
  // by position.
  return signature(name, nullptr, CallableKind::function, Parameter<TextListArgument>{"smiles"},
                   Parameter<RadiusArgument>{"radius", 2, Passing::keyword_only},
                   Parameter<WidthArgument>{"nbits", 2048, Passing::keyword_only},
                   Parameter<FlagArgument>{"features", false, Passing::keyword_only},
                   Parameter<FlagArgument>{"chirality", false, Passing::keyword_only},
                   Parameter<FlagArgument>{"counts", false, Passing::keyword_only});
}
constexpr auto morgan_signature = morgan_signature_named("morgan");
constexpr auto morgan_and_valid_signature = morgan_signature_named("_morgan_and_valid");

// Owns the result buffers until an entry point moves them into Python objects. Without validity
// the second matrix has 0 rows; with it, three texts give one row of three bytes.
struct MorganRows {
  ResultMatrix<std::uint8_t> rows;
  ResultMatrix<std::uint8_t> valid;  // one row of 0 and 1, or none when not asked for
};

// The rows of `texts`, and when `with_valid`, which of them read; nullopt
// with the Python error set when the work was interrupted.
std::optional<MorganRows> morgan_rows(const TextList& texts, std::uint64_t nbits, const MorganOptions& options,
                                      bool with_valid) {
  // The lambda runs without the interpreter lock, so nothing in it may touch Python objects. The
  // matrices are filled here and become arrays only after the call has returned.
  return run_native(InterpreterLock::released, [&] {
    MorganRows result{ResultMatrix<std::uint8_t>(texts.size(), nbits),
                      ResultMatrix<std::uint8_t>(with_valid ? 1 : 0, texts.size())};
    // Null doubles as the "not asked for" flag inside the loop, since the matrix then has no row
    // to write to.
    std::uint8_t* const valid = with_valid ? result.valid.data() : nullptr;
    // Each text writes only its own row and its own validity byte, so pieces running side by side
    // need no lock between them. The loop advances the caller's position through the reference, so
    // after an early stop it stands at the first text not handled.
    ordered_parallel_map_ranges(texts.size(), [&](std::size_t& position, std::size_t end) {
      // Per piece, not per thread: a signal handler run on this thread
      // between items may read texts too.
      chemistry::ReadingScratch reading;
      chemistry::Molecule molecule;
      MorganWriter writer;
      // The stop is asked for before each text, so a stopped map finishes at most the text in hand
      // and leaves the later rows unwritten.
      for (; position < end && !map_stopped(); ++position) {
        const std::span<std::uint8_t> row = result.rows.row(position);
        // read_smiles returns a value that tests true on failure, hence the negation. The molecule
        // and the reading buffers are reused for the next text, so the row must be written before
        // the loop goes round again.
        const bool reads = !chemistry::read_smiles(texts[position], molecule, reading);
        if (valid != nullptr) valid[position] = reads ? 1 : 0;
        if (!reads) {
          // The writer is skipped for a text that does not read, so the zeros its row promises
          // have to be written here.
          std::ranges::fill(row, std::uint8_t{0});
        } else if (const auto malformed = writer.write_row(molecule, reading.neighbours(), options, row)) {
          // Unreadable texts went the other way above, so a malformed record here is a broken rule
          // between reader and writer, not bad input from the caller, and is raised as an internal
          // failure.
          fail(std::string("the reading left a malformed record: ") + malformed->reason);
        }
      }
    });
    return result;
  });
}

template <class Parsed>
MorganOptions options_of(const Parsed& arguments) {
  // All six names are needed because a structured binding must cover every argument, although the
  // texts and the width are not options.
  const auto& [texts, radius, nbits, features, chirality, counts] = arguments;
  // RadiusArgument has already limited the radius to 0 to 64, so the narrowing cast cannot change
  // it.
  return {.radius = static_cast<std::uint32_t>(radius), .features = features, .chirality = chirality, .counts = counts};
}

PyObject* morgan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(morgan_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, radius, nbits, features, chirality, counts] = arguments;
    // The width travels apart from the options because it sizes the result matrix: 10 texts at the
    // default 2048 make 10 rows of 2048 bytes.
    auto fingerprints = morgan_rows(texts, nbits, options_of(arguments), false);
    if (!fingerprints) return nullptr;
    return hand_over(std::move(fingerprints->rows));
  });
}

// Works as morgan_entry does, but asks morgan_rows for the validity row too, so both results come
// from one reading of each text. Each intermediate object sits in a PyRef, so an early return
// releases whatever was built before it.
PyObject* morgan_and_valid_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(morgan_and_valid_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, radius, nbits, features, chirality, counts] = arguments;
    auto fingerprints = morgan_rows(texts, nbits, options_of(arguments), true);
    if (!fingerprints) return nullptr;
    PyRef rows = PyRef::steal(hand_over(std::move(fingerprints->rows)));
    if (!rows) return nullptr;
    PyRef bytes = PyRef::steal(hand_over(std::move(fingerprints->valid)));
    if (!bytes) return nullptr;
    // The bytes are 0 or 1 and a NumPy bool is one byte wide, so the view gives them the bool type
    // without converting or copying them.
    PyRef booleans = PyRef::steal(PyObject_CallMethod(bytes.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    // The validity matrix has a single row, while callers expect a flat array with one entry per
    // text.
    PyRef valid = PyRef::steal(flat_array(booleans.get()));
    if (!valid) return nullptr;
    // PyTuple_Pack takes references of its own, so the two PyRefs can drop theirs on return.
    return PyTuple_Pack(2, rows.get(), valid.get());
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

PyMethodDef* morgan_and_valid_method() {
  static MethodRecord record(morgan_and_valid_signature, morgan_and_valid_entry,
                             "morgan's rows and, from the same reading, which texts the faithful reading accepts "
                             "(valid_smiles(..., reading='faithful')), as (rows, valid).");
  return record.get();
}

}  // namespace pirovex
