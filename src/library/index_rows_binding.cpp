// _index_rows (pirovex._native): a batch of texts straight to the packed rows
// an index holds, of the texts that read, and which ones read: one reading of
// each text, and no unpacked rows beyond one per worker.
#include "library/index_rows_binding.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "binding/text_column_argument.hpp"
#include "chemistry/smiles_reading.hpp"
#include "fingerprints/ecfp4.hpp"
#include "morgan/morgan.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "runtime/result_matrix.hpp"
#include "similarity/packing.hpp"

namespace pirovex {

namespace {

// morgan's bounds (morgan_binding.cpp): past them its rows are refused too.
constexpr std::uint64_t most_morgan_radius = 64;
// This is 16777216, the figure spelled out in the refusal text of check_options; the two must
// change together.
constexpr std::uint64_t most_morgan_nbits = std::uint64_t{1} << 24;

enum class Kind { ecfp4, morgan };

// The matrix keeps one row per text even when fewer read; only the first count rows carry results.
// The flags stay in text order, so row k belongs to the k-th text flagged 1: flags 1, 0, 1 give a
// count of 2, with text 2 in row 1.
struct IndexRows {
  ResultMatrix<std::uint8_t> rows;    // a row of words per text; those that read first, in order
  ResultMatrix<std::uint8_t> valid;   // one row of 0 and 1
  std::size_t count = 0;              // texts that read
};

// Row `index` as its words: the buffer is aligned for any scalar, and a row is whole words.
std::span<std::uint64_t> words_of(ResultMatrix<std::uint8_t>& rows, std::size_t index) {
  const std::span<std::uint8_t> row = rows.row(index);
  return {reinterpret_cast<std::uint64_t*>(row.data()), row.size() / 8};
}

// Fingerprints every text into its own row, then moves the rows of the
// texts that read to the front.
template <class Body>
IndexRows index_rows(std::size_t texts, std::uint64_t nbits, Body&& row_of) {
  // Rows are rounded up to whole 64-bit words: 100 bits take two words, so 16 bytes.
  const std::uint64_t row_bytes = 8 * packed_word_count(nbits);
  IndexRows result{ResultMatrix<std::uint8_t>(texts, row_bytes), ResultMatrix<std::uint8_t>(1, texts)};
  std::uint8_t* const valid = result.valid.data();
  // The position is passed by reference and advanced by the body itself, so after an early stop it
  // still names the first text not done.
  ordered_parallel_map_ranges(texts, [&](std::size_t& position, std::size_t end) {
    row_of(position, end, result.rows, valid);
  });
  // Runs serially once the map is over. The target row is never past the source row, so going
  // upwards overwrites no row still to be moved: with flags 0, 1, 1, row 1 moves to 0, then row 2
  // to 1.
  for (std::size_t text = 0; text < texts; ++text) {
    if (valid[text] == 0) continue;
    // A row already in place is skipped, since memcpy must not be given overlapping ranges.
    if (result.count != text) std::memcpy(result.rows.row(result.count).data(), result.rows.row(text).data(), row_bytes);
    ++result.count;
  }
  return result;
}

IndexRows ecfp4_rows(const TextColumnBorrow& texts, std::uint64_t radius, std::uint64_t nbits) {
  return index_rows(texts.size(), nbits, [&](std::size_t& position, std::size_t end,
                                             ResultMatrix<std::uint8_t>& rows, std::uint8_t* valid) {
    Ecfp4Writer writer;
    for (; position < end && !map_stopped(); ++position) {
      // The writer reads and fingerprints in one step and reports whether the text read. What it
      // leaves in the row of an unread text does not matter: compaction overwrites that row or the
      // final slice drops it.
      valid[position] = writer.write_packed_row(texts[position], radius, nbits, words_of(rows, position)) ? 1 : 0;
    }
  });
}

IndexRows morgan_rows(const TextColumnBorrow& texts, const MorganOptions& options, std::uint64_t nbits) {
  return index_rows(texts.size(), nbits, [&](std::size_t& position, std::size_t end,
                                             ResultMatrix<std::uint8_t>& rows, std::uint8_t* valid) {
    // Per piece, not per thread: a signal handler run on this thread
    // between items may read texts too.
    chemistry::ReadingScratch reading;
    // The molecule and the writer are reused for all texts of the piece, so each row must be
    // written before the next text is read.
    chemistry::Molecule molecule;
    MorganWriter writer;
    for (; position < end && !map_stopped(); ++position) {
      // read_smiles returns a value only on failure, hence the negation.
      const bool reads = !chemistry::read_smiles(texts[position], molecule, reading);
      valid[position] = reads ? 1 : 0;
      if (!reads) continue;
      // The molecule and the neighbours must come from the same reading. A refusal here is
      // reported as an internal failure, not as a text that does not read, because the reader has
      // just accepted that text.
      if (const auto malformed =
              writer.write_packed_row(molecule, reading.neighbours(), options, nbits, words_of(rows, position))) {
        fail(std::string("the reading left a malformed record: ") + malformed->reason);
      }
    }
  });
}

constexpr auto index_rows_signature =
    signature("_index_rows", nullptr, CallableKind::function, Parameter<TextColumnArgument>{"smiles"},
              Parameter<TextArgument>{"fingerprint"},
              Parameter<UnsignedArgument>{"radius"},
              Parameter<UnsignedArgument>{"nbits"},
              Parameter<FlagArgument>{"features", false, Passing::keyword_only},
              Parameter<FlagArgument>{"chirality", false, Passing::keyword_only});

std::optional<Kind> kind_of(std::string_view name) {
  if (name == "ecfp4") return Kind::ecfp4;
  if (name == "morgan") return Kind::morgan;
  // The copy into a string supplies the terminating null that the format needs and a string_view
  // does not promise; it lives until the call ends. The message shows at most 200 bytes of the
  // name.
  PyErr_Format(PyExc_ValueError, "fingerprint must be 'ecfp4' or 'morgan', got '%.200s'", std::string(name).c_str());
  return std::nullopt;
}

// Later checks replace earlier refusals, so the last one that applies is reported: morgan with
// radius 65 and nbits 16777217 complains about nbits. The upper bounds on radius and nbits are not
// applied to ecfp4.
bool check_options(Kind kind, std::uint64_t radius, std::uint64_t nbits, bool features, bool chirality) {
  const char* refusal = nullptr;
  if (nbits == 0) refusal = "nbits must be at least 1";
  if (kind == Kind::ecfp4 && (features || chirality)) refusal = "features and chirality apply to morgan only";
  if (kind == Kind::morgan && radius > most_morgan_radius) refusal = "radius must be at most 64";
  if (kind == Kind::morgan && nbits > most_morgan_nbits) refusal = "nbits must be at most 16777216";
  if (refusal != nullptr) PyErr_SetString(PyExc_ValueError, refusal);
  return refusal == nullptr;
}

PyObject* index_rows_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(index_rows_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts, name, radius, nbits, features, chirality] = arguments;
    const std::optional<Kind> kind = kind_of(name);
    // Both checks set Python exceptions, so they have to run before the interpreter lock is
    // released.
    if (!kind || !check_options(*kind, radius, nbits, features, chirality)) return nullptr;
    auto outcome = run_native(InterpreterLock::released, [&] {
      if (*kind == Kind::ecfp4) return ecfp4_rows(texts, radius, nbits);
      // check_options has already held the radius to 64 for this kind, so narrowing it to 32 bits
      // loses nothing.
      return morgan_rows(texts,
                         {.radius = static_cast<std::uint32_t>(radius), .features = features, .chirality = chirality},
                         nbits);
    });
    if (!outcome) return nullptr;
    PyRef all_rows = PyRef::steal(hand_over(std::move(outcome->rows)));
    if (!all_rows) return nullptr;
    // Slicing a NumPy array gives a view, so the rows of unread texts stay allocated for as long
    // as the result lives. A count of 0 gives an array with no rows, not an error.
    PyRef rows = PyRef::steal(PySequence_GetSlice(all_rows.get(), 0, static_cast<Py_ssize_t>(outcome->count)));
    if (!rows) return nullptr;
    PyRef flags = PyRef::steal(hand_over(std::move(outcome->valid)));
    if (!flags) return nullptr;
    // The flags are kept at full length, one per input text, unlike the sliced rows; a caller
    // needs them to match rows back to texts.
    PyRef booleans = PyRef::steal(PyObject_CallMethod(flags.get(), "view", "s", "bool"));
    if (!booleans) return nullptr;
    PyRef valid = PyRef::steal(flat_array(booleans.get()));
    if (!valid) return nullptr;
    // A null from a failed pack is passed on as it is, with the exception already set.
    return PyTuple_Pack(2, rows.get(), valid.get());
  });
}

}  // namespace

PyMethodDef* index_rows_method() {
  static MethodRecord record(
      index_rows_signature, index_rows_entry,
      "The rows of the texts of a column (data, ends) that read, as FingerprintIndex._from_words takes them, and which texts read: "
      "(rows, valid).\nfingerprint 'ecfp4' reads and fingerprints as ecfp4_batch, 'morgan' as morgan (features "
      "and\nchirality as there); rows is (valid.sum(), 8 * ceil(nbits / 64)) uint8, bit i of a row set where\n"
      "the unpacked row has 1 at i (little bit order). Runs on the worker pool without the interpreter\nlock; "
      "KeyboardInterrupt stops it.");
  return record.get();
}

}  // namespace pirovex
