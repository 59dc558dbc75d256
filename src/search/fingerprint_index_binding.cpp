// The FingerprintIndex class of pirovex._native: argument checks, packing of
// the queries, then the search with the interpreter lock released (the index
// is immutable); pickling by value, or by path for a mapped file.
#include "search/fingerprint_index_binding.hpp"

#include <Python.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "library/library_metadata.hpp"
#include "library/library_texts_binding.hpp"
#include "search/fingerprint_index.hpp"
#include "search/index_file.hpp"
#include "search/index_search.hpp"

namespace pirovex {

namespace {

// Shared by the method signatures and by the type error that IndexArgument::convert raises.
constexpr const char* class_name = "FingerprintIndex";

// Allocation by the interpreter runs no C++ constructor, so wrap() constructs these members in
// place and index_dealloc() destroys them by hand. A new member with a constructor or destructor
// needs a line in both.
struct IndexObject {
  PyObject_HEAD
  std::unique_ptr<FingerprintIndex> index;
  // Absolute path of the file an index was loaded from, else empty, and
  // which file it was.
  std::string file_path;
  FileIdentity file_identity;
  // Where the texts of the library metadata are, once `ids` or `smiles` was
  // read: null for metadata of another format.
  std::optional<std::shared_ptr<const library::TextLayout>> text_layout;
};

// wrap() sets the pointer once and no method here replaces it, so the reference holds for as long
// as the object is alive, also while the interpreter lock is released.
const FingerprintIndex& index_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->index; }

// The one place where an IndexObject is made: the constructor, the class methods and load_from()
// all end here. Gives a new reference, or null with the allocation's exception set. An empty
// file_path marks an index that did not come from a file, which is what reduce_entry() decides by.
PyObject* wrap(PyTypeObject* type, FingerprintIndex&& index, std::string file_path = {},
              FileIdentity file_identity = {}) {
  // Built before the object is allocated, because it can throw: at this point there is no object
  // yet whose deallocation would run destructors on members that were not constructed.
  auto owned = std::make_unique<FingerprintIndex>(std::move(index));
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* record = reinterpret_cast<IndexObject*>(object);
  // Placement new, since the allocator hands out zeroed raw memory and an assignment would treat
  // it as a live object. The empty text_layout below means "not read yet", which differs from one
  // that holds null.
  new (&record->index) std::unique_ptr<FingerprintIndex>(std::move(owned));
  new (&record->file_path) std::string(std::move(file_path));
  record->file_identity = file_identity;
  new (&record->text_layout) std::optional<std::shared_ptr<const library::TextLayout>>();
  return object;
}

// Undoes wrap(): the members are destroyed first, then the memory is freed, then the type is
// released.
void index_dealloc(PyObject* self) {
  guarded_dealloc([self] {
    auto* record = reinterpret_cast<IndexObject*>(self);
    record->index.~unique_ptr();
    record->file_path.~basic_string();
    record->text_layout.~optional();
  });
  // The type comes from PyType_FromSpec, so each instance owns a reference to it. It is read
  // before tp_free, after which self is gone, and dropped last, because tp_free is reached through
  // it.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The result is false in every case, so a check can raise and fail in one return statement.
// Functions that return a pointer or an optional ignore it and return their own empty value.
bool raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Tests the upper limit only. A width of 0 passes here; segment_words() refuses it separately.
bool check_width(std::uint64_t nbits, const char* parameter) {
  if (nbits <= max_index_nbits) return true;
  return raise_value_error(std::string(parameter) + " has " + std::to_string(nbits) + " bits; an index holds at most " +
                           std::to_string(max_index_nbits));
}

// Queries come unpacked, a column per bit, so their column count is compared with the index width
// directly: 1024 columns against an index of 2048 bits is refused. It must run before the search,
// which packs the queries without looking at the width of the index here.
bool check_query_width(PyObject* self, const ByteMatrixBorrow& queries) {
  const std::uint64_t nbits = index_of(self).arrays().nbits;
  if (queries.view.columns == nbits) return true;
  return raise_value_error("queries has " + std::to_string(queries.view.columns) + " bits but the index has " +
                           std::to_string(nbits) + " bits — nbits must match");
}

// OSError (of the errno's subclass) or ValueError naming `path`; `hint`,
// when given, follows the reason.
PyObject* raise_file_failure(const IndexFileFailure& failure, PyObject* path, const char* hint = nullptr) {
  // A failure is one of two things: an error of the operating system with its errno value, or a
  // file that was read but is not a valid index.
  if (const auto* system = std::get_if<FileSystemFailure>(&failure)) {
    if (hint == nullptr) {
      // The call below takes the error from the global errno, which other calls may have changed
      // since the failure, so the recorded value is put back right before it. The call returns
      // null.
      errno = system->errno_value;
      return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    const std::string message = std::string(std::strerror(system->errno_value)) + "; " + hint;
    // Calling OSError with an errno value, a message and a file name yields the matching subclass,
    // such as FileNotFoundError for ENOENT. The exception is therefore raised under the type of
    // the object made, not as OSError itself. If making it fails, the exception of that failure is
    // already set and is left in place.
    PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "isO", system->errno_value, message.c_str(), path));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
  }
  const std::string& message = std::get<InvalidIndexFile>(failure).message;
  // %R prints the repr of the path object the caller passed. PyErr_Format returns null, which
  // serves as the result here.
  if (hint == nullptr) return PyErr_Format(PyExc_ValueError, "%s: %R", message.c_str(), path);
  return PyErr_Format(PyExc_ValueError, "%s: %R; %s", message.c_str(), path, hint);
}

// The outcome's result, or ValueError for rows that failed their checks.
template <class Hits>
Hits* checked_hits(std::variant<Hits, CorruptIndex>& outcome) {
  // The pointer returned points into `outcome`, which must outlive it; callers move the result out
  // through it. Null means the ValueError is already set.
  if (auto* corrupt = std::get_if<CorruptIndex>(&outcome)) {
    raise_value_error(corrupt->message);
    return nullptr;
  }
  return &std::get<Hits>(outcome);
}

// The PyRef gives up its reference to the matrix array on return, on success as on failure, so the
// caller owns just the array that flat_array returned.
PyObject* flat_hand_over(auto&& matrix) {
  PyRef array = PyRef::steal(hand_over(std::move(matrix)));
  return array ? flat_array(array.get()) : nullptr;
}

// Used twice: index_new() parses its arguments by it, and fingerprint_index_type() builds the
// docstring of the class from it.
constexpr auto new_signature =
    signature(class_name, nullptr, CallableKind::constructor, Parameter<FingerprintMatrixArgument>{"fingerprints"});

// The object is allocated after the rows were packed, so Python code cannot get hold of an index
// without contents, and the class needs no __init__.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(new_signature, args, kwargs);
    if (!arguments) return nullptr;
    const auto& [rows] = arguments;
    if (!check_width(rows.view.columns, "fingerprints")) return nullptr;
    // The lambda reads the caller's array while other Python threads run. `arguments` owns the
    // borrow of that array and so has to stay in scope until the work is done. An empty result
    // means that the work failed, and the function ends with null.
    auto index = run_native(InterpreterLock::released, [&] { return FingerprintIndex::from_rows(rows.view); });
    if (!index) return nullptr;
    return wrap(type, std::move(*index));
  });
}

constexpr auto from_packed_signature =
    signature("from_packed", class_name, CallableKind::class_method, Parameter<PackedMatrixArgument>{"bits"},
              Parameter<UnsignedArgument>{"nbits"});

// Takes rows that are packed already, so the width in bits cannot be told from the array and is
// passed as nbits.
PyObject* from_packed_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(from_packed_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [bits, nbits] = arguments;
    if (!check_width(nbits, "nbits")) return nullptr;
    // A row fills whole bytes, rounded up: nbits=2048 needs 256 columns, and nbits=167 needs (167
    // + 7) / 8 = 21.
    if (bits.view.columns != (nbits + 7) / 8) {
      raise_value_error("bits has " + std::to_string(bits.view.columns) + " columns but nbits=" +
                        std::to_string(nbits) + " packs into " + std::to_string((nbits + 7) / 8));
      return nullptr;
    }
    auto index =
        run_native(InterpreterLock::released, [&] { return FingerprintIndex::from_packbits(bits.view, nbits); });
    if (!index) return nullptr;
    // For a class method the first argument is the class itself, hence the cast to a type object.
    return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*index));
  });
}

// A list or tuple of 2-D uint8 arrays: the rows of an index a segment at a time.
struct SegmentsArgument {
  using Value = std::vector<ByteMatrixBorrow>;
  using Default = NoDefault;
  // Gives a borrow for each array in the given order. An empty list converts to an empty vector
  // without an error; the first array that fails ends the conversion.
  static std::optional<Value> convert(PyObject* given, const char* parameter) {
    // Other sequences are refused, so a bare 2-D array raises a TypeError here and is not taken
    // for a list of its rows.
    if (!PyList_Check(given) && !PyTuple_Check(given)) {
      PyErr_Format(PyExc_TypeError, "%s must be a list of %s, not %.200s", parameter, byte_matrix_label,
                   Py_TYPE(given)->tp_name);
      return std::nullopt;
    }
    // Each array is referenced by its borrow, whatever happens to the list meanwhile.
    PyRef items = PyRef::steal(PySequence_Tuple(given));
    // The loop runs over this tuple and not over the list: its length is fixed and it holds the
    // items, so the borrowed pointers of PyTuple_GET_ITEM stay valid even if a conversion runs
    // Python code that changes the list.
    if (!items) return std::nullopt;
    Value segments;
    for (Py_ssize_t item = 0; item < PyTuple_GET_SIZE(items.get()); ++item) {
      auto segment = ByteMatrixArgument::convert(PyTuple_GET_ITEM(items.get(), item), parameter);
      if (!segment) return std::nullopt;
      segments.push_back(std::move(*segment));
    }
    return segments;
  }
};

// The words of the segments, as FingerprintIndex::from_words reads them in
// place; nullopt with ValueError set for a width or a segment it cannot read.
std::optional<std::vector<std::span<const std::uint64_t>>> segment_words(
    const std::vector<ByteMatrixBorrow>& segments, std::uint64_t nbits) {
  // With bitorder "little", bit b of a row is bit b % 8 of byte b / 8. That is also bit b % 64 of
  // word b / 64 only on a little-endian machine: bit 70 is bit 6 of byte 8, and bit 6 of word 1.
  static_assert(std::endian::native == std::endian::little, "the bytes of a row are read as its words");
  // check_width() sets its own message when it fails, so just the zero case needs one here. The
  // zero test comes first and skips check_width(), which would let 0 pass.
  if (nbits == 0 || !check_width(nbits, "nbits")) {
    if (nbits == 0) raise_value_error("nbits must be at least 1");
    return std::nullopt;
  }
  // Rows are padded to whole 64-bit words, unlike the whole bytes of from_packed: nbits=167 takes
  // 3 words, so 24 bytes and not 21.
  const std::uint64_t row_bytes = 8 * ((nbits + 63) / 64);
  std::vector<std::span<const std::uint64_t>> words;
  for (const ByteMatrixBorrow& segment : segments) {
    const ByteMatrixView& view = segment.view;
    // A segment without rows is skipped only if its width is right. With a wrong width it goes on
    // to the check below and is refused like any other.
    if (view.rows == 0 && view.columns == row_bytes) continue;  // nothing to read, whatever its strides
    // A stride means something only between two rows or two columns, so that of a single row is
    // not looked at. The comparison is signed, which also refuses a reversed array with its
    // negative stride. The address must suit std::uint64_t because the bytes are read through a
    // pointer to words.
    if (view.columns != row_bytes || (view.rows > 1 && view.row_stride != static_cast<std::int64_t>(row_bytes)) ||
        (view.columns > 1 && view.column_stride != 1) ||
        reinterpret_cast<std::uintptr_t>(view.data) % alignof(std::uint64_t) != 0) {
      raise_value_error("each segment must be C-contiguous and aligned, " + std::to_string(row_bytes) +
                        " bytes a row for nbits=" + std::to_string(nbits));
      return std::nullopt;
    }
    // The length counts words: 10 rows of 256 bytes make a span of 320. The span owns nothing, so
    // the borrows in `segments` must outlive the result.
    words.emplace_back(reinterpret_cast<const std::uint64_t*>(view.data), view.rows * (row_bytes / 8));
  }
  // Empty when there are no segments or none of them has rows; that is not an error here.
  return words;
}

constexpr auto from_words_signature =
    signature("_from_words", class_name, CallableKind::class_method, Parameter<SegmentsArgument>{"segments"},
              Parameter<UnsignedArgument>{"nbits"});

// Unlike from_packed_entry(), the rows are refused if they fail a check in the native work, so
// there are two results to test: whether the work ran through, and whether it found the rows
// corrupt.
PyObject* from_words_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(from_words_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [segments, nbits] = arguments;
    // These spans point into the arrays that `arguments` keeps referenced, so both must live until
    // run_native returns.
    const auto words = segment_words(segments, nbits);
    if (!words) return nullptr;
    auto outcome = run_native(InterpreterLock::released, [&] { return FingerprintIndex::from_words(*words, nbits); });
    if (!outcome) return nullptr;
    FingerprintIndex* index = checked_hits(*outcome);
    if (index == nullptr) return nullptr;
    return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(*index));
  });
}

constexpr auto save_words_signature =
    signature("_save_words", class_name, CallableKind::class_method, Parameter<SegmentsArgument>{"segments"},
              Parameter<UnsignedArgument>{"nbits"}, Parameter<PathArgument>{"path"},
              Parameter<BytesArgument>{"metadata", ""});

// A class method that makes no object, so the class passed in is not used. It shares
// segment_words() with from_words_entry() and thus accepts and refuses the same widths and
// segments.
PyObject* save_words_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(save_words_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [segments, nbits, path, metadata] = arguments;
    const auto words = segment_words(segments, nbits);
    if (!words) return nullptr;
    // Arranging and writing share one stretch without the interpreter lock. Arranging comes first,
    // so when it reports corrupt rows the function returns before the path is handed to the
    // writer.
    auto outcome = run_native(InterpreterLock::released,
                              [&]() -> std::variant<std::optional<IndexFileFailure>, CorruptIndex> {
                                auto arranged = ArrangedWords::arrange(*words, nbits);
                                if (auto* corrupt = std::get_if<CorruptIndex>(&arranged)) return std::move(*corrupt);
                                return save_arranged_words(std::get<ArrangedWords>(arranged), path.c_str(),
                                                           metadata.bytes());
                              });
    if (!outcome) return nullptr;
    // Three levels to tell apart: an empty outcome is work that failed, a null pointer here is
    // corrupt rows with the ValueError set, and the optional it points to holds a value when
    // writing the file failed.
    const std::optional<IndexFileFailure>* failure = checked_hits(*outcome);
    if (failure == nullptr) return nullptr;
    if (*failure) return raise_file_failure(**failure, path.given.get());
    Py_RETURN_NONE;
  });
}

// The floor is keyword-only, so a call such as top_k(queries, 10, 0.5) is refused and the number
// cannot be mistaken for another parameter.
constexpr auto top_k_signature =
    signature("top_k", class_name, CallableKind::method, Parameter<FingerprintRowsArgument>{"queries"},
              Parameter<CountArgument>{"k", 10}, Parameter<SimilarityFloorsArgument>{"floor", 0.0, Passing::keyword_only});

// The checks that can raise come before the search, since no Python exception can be set while the
// lock is released.
PyObject* top_k_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(top_k_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [queries, k, floor] = arguments;
    if (!check_query_width(self, queries)) return nullptr;
    // An array of floors must have one value per query row; a single number is spread over the
    // rows below and needs no check.
    if (floor.array && floor.values.size() != queries.view.rows) {
      raise_value_error("floor has " + std::to_string(floor.values.size()) + " values but queries has " +
                        std::to_string(queries.view.rows) + " rows");
      return nullptr;
    }
    // Scores are float32, so a single floor is compared as one; 0 leaves every row in.
    std::vector<float> repeated;
    // For 3 queries and floor 0.7 this holds 0.7f three times. For floor 0 it stays empty, and so
    // does the span made from it, which gives the search no floors at all. The vector must outlive
    // the search, as the span only points into it.
    if (!floor.array && floor.single > 0.0) repeated.assign(queries.view.rows, static_cast<float>(floor.single));
    const std::span<const float> floors = floor.array ? floor.values : std::span<const float>(repeated);
    // The queries are packed inside the lambda, so that work too runs without the lock. The packed
    // matrix is a temporary that lives until top_k returns.
    auto outcome = run_native(InterpreterLock::released,
                              [&] { return top_k(index_of(self), pack_matrix(queries.view), k, floors); });
    if (!outcome) return nullptr;
    TopKHits* hits = checked_hits(*outcome);
    if (hits == nullptr) return nullptr;
    // Each array is owned by a PyRef as soon as it exists, so a failure further down releases
    // those already made. PyTuple_Pack takes references of its own, and the PyRefs drop theirs on
    // return.
    PyRef indices = PyRef::steal(hand_over(std::move(hits->indices)));
    if (!indices) return nullptr;
    PyRef scores = PyRef::steal(hand_over(std::move(hits->scores)));
    if (!scores) return nullptr;
    return PyTuple_Pack(2, indices.get(), scores.get());
  });
}

constexpr auto threshold_signature =
    signature("threshold", class_name, CallableKind::method, Parameter<FingerprintRowsArgument>{"queries"},
              Parameter<SimilarityArgument>{"threshold"});

// Follows the same steps as top_k_entry(), but the number of hits differs between queries, so the
// result is three flat arrays and not two matrices.
PyObject* threshold_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(threshold_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [queries, threshold] = arguments;
    if (!check_query_width(self, queries)) return nullptr;
    // Scores are float32, so the threshold is compared as one.
    auto outcome = run_native(InterpreterLock::released, [&] {
      return threshold_search(index_of(self), pack_matrix(queries.view), static_cast<float>(threshold));
    });
    if (!outcome) return nullptr;
    ThresholdHits* hits = checked_hits(*outcome);
    if (hits == nullptr) return nullptr;
    // The offsets cut the other two arrays into queries: with offsets [0, 2, 2, 5], query 0 has
    // hits 0 and 1, query 1 has none and query 2 has hits 2 to 4.
    PyRef offsets = PyRef::steal(flat_hand_over(std::move(hits->offsets)));
    if (!offsets) return nullptr;
    PyRef indices = PyRef::steal(flat_hand_over(std::move(hits->indices)));
    if (!indices) return nullptr;
    PyRef scores = PyRef::steal(flat_hand_over(std::move(hits->scores)));
    if (!scores) return nullptr;
    return PyTuple_Pack(3, offsets.get(), indices.get(), scores.get());
  });
}

constexpr auto save_signature = signature("save", class_name, CallableKind::method, Parameter<PathArgument>{"path"},
                                          Parameter<BytesArgument>{"metadata", ""});

PyObject* save_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(save_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [path, metadata] = arguments;
    // An optional within an optional: the outer one is empty when the work itself failed, the
    // inner one holds a value when the file could not be written. Testing the outer alone would
    // take a failed write for success.
    auto failure = run_native(InterpreterLock::released,
                              [&] { return save_index(index_of(self), path.c_str(), metadata.bytes()); });
    if (!failure) return nullptr;
    if (*failure) return raise_file_failure(**failure, path.given.get());
    Py_RETURN_NONE;
  });
}

// The absolute path, so that a pickled index still names its file after a
// change of directory or in another process.
std::string absolute_path(std::string_view path) {
  // This overload reports an error through the code and does not throw for it; the path it returns
  // is then empty. The given path is used in that case, because an empty one would make
  // reduce_entry() treat the index as not loaded from a file.
  std::error_code unused;
  std::string absolute = std::filesystem::absolute(path, unused).string();
  return absolute.empty() ? std::string(path) : absolute;
}

// Added to a failure only when unpickling, where the reader of the message may never have called
// load() and sees the path for the first time.
constexpr const char* same_file_hint =
    "every process that unpickles an index loaded from a file, a Dask worker too, needs the same file at the "
    "same path";

// load(), and the unpickling of an index pickled by path, when the file
// there must be the `pickled` one.
PyObject* load_from(PyObject* type, const FileSystemPath& path, std::optional<FileIdentity> pickled) {
  // `pickled` is empty for a plain load(), which takes whichever valid index is at the path. With
  // a value, the failures carry the hint and the identity must match as well.
  auto outcome = run_native(InterpreterLock::released, [&] { return load_index(path.c_str()); });
  if (!outcome) return nullptr;
  const char* hint = pickled ? same_file_hint : nullptr;
  if (auto* failure = std::get_if<IndexFileFailure>(&*outcome)) {
    return raise_file_failure(*failure, path.given.get(), hint);
  }
  auto& loaded = std::get<LoadedIndex>(*outcome);
  // The identity is known only after the file was opened, so the comparison follows the load. It
  // looks at the size in bytes and the header checksum; on a mismatch the loaded index is dropped
  // with `outcome`.
  if (pickled && loaded.identity != *pickled) {
    return PyErr_Format(PyExc_ValueError,
                        "%R is not the index file that was pickled: it has %llu bytes and header checksum %016llx, "
                        "the pickled one had %llu bytes and %016llx; %s",
                        path.given.get(), static_cast<unsigned long long>(loaded.identity.bytes),
                        static_cast<unsigned long long>(loaded.identity.header_checksum),
                        static_cast<unsigned long long>(pickled->bytes),
                        static_cast<unsigned long long>(pickled->header_checksum), hint);
  }
  // Storing the path and identity is what makes the new index pickle by path, so one that was
  // unpickled this way can be pickled again in the same form.
  return wrap(reinterpret_cast<PyTypeObject*>(type), std::move(loaded.index), absolute_path(path.text()),
              loaded.identity);
}

constexpr auto load_signature =
    signature("load", class_name, CallableKind::class_method, Parameter<PathArgument>{"path"});

PyObject* load_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(load_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [path] = arguments;
    return load_from(type, path, std::nullopt);
  });
}

constexpr auto load_pickled_signature =
    signature("_load_pickled", class_name, CallableKind::class_method, Parameter<PathArgument>{"path"},
              Parameter<UnsignedArgument>{"bytes"}, Parameter<UnsignedArgument>{"header_checksum"});

// Called by pickle with the tuple that reduce_entry() builds. The order path, bytes,
// header_checksum must stay the same in both, and in pickles that already exist.
PyObject* load_pickled_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(load_pickled_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [path, bytes, header_checksum] = arguments;
    return load_from(type, path, FileIdentity{bytes, header_checksum});
  });
}

// An index loaded from a file pickles as its path and the file's identity:
// the same file must be at that path wherever it is unpickled. Any other
// pickles as its rows.
PyObject* reduce_entry(PyObject* self, PyObject*) {
  // Returns the pair pickle expects, a callable and its arguments. Both callables are class
  // methods looked up on the type of the object.
  return guarded([&]() -> PyObject* {
    const auto* record = reinterpret_cast<IndexObject*>(self);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!record->file_path.empty()) {
      // The name is taken from the signature, so renaming the method there cannot leave this
      // lookup behind.
      PyRef load = PyRef::steal(PyObject_GetAttrString(type, load_pickled_signature.function_name));
      if (!load) return nullptr;
      // Decodes with the file system encoding and its error handler, so on POSIX a path with bytes
      // that are not valid text still survives the round trip through str.
      PyRef path = PyRef::steal(
          PyUnicode_DecodeFSDefaultAndSize(record->file_path.data(), static_cast<Py_ssize_t>(record->file_path.size())));
      if (!path) return nullptr;
      // The K format reads an unsigned long long from the variable arguments, hence the casts. O
      // takes a new reference, so the PyRefs can release theirs.
      return Py_BuildValue("O(OKK)", load.get(), path.get(),
                           static_cast<unsigned long long>(record->file_identity.bytes),
                           static_cast<unsigned long long>(record->file_identity.header_checksum));
    }
    // The rows are packed back to bytes in the layout from_packed() reads. The result can be
    // CorruptIndex, in which case pickling raises ValueError and nothing is pickled.
    auto packed = run_native(InterpreterLock::released, [&] { return record->index->packbits(); });
    if (!packed) return nullptr;
    auto* bits = checked_hits(*packed);
    if (bits == nullptr) return nullptr;
    PyRef from_packed = PyRef::steal(PyObject_GetAttrString(type, "from_packed"));
    if (!from_packed) return nullptr;
    PyRef array = PyRef::steal(hand_over(std::move(*bits)));
    if (!array) return nullptr;
    // The width has to go along, as the column count gives it only to the byte: 21 columns fit
    // each width from 161 to 168 bits.
    return Py_BuildValue("O(OK)", from_packed.get(), array.get(),
                         static_cast<unsigned long long>(record->index->arrays().nbits));
  });
}

// len(index) is the number of rows.
Py_ssize_t index_length(PyObject* self) { return static_cast<Py_ssize_t>(index_of(self).arrays().rows); }

PyObject* nbits_getter(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(index_of(self).arrays().nbits); });
}

// True when the stored metadata matches its checksum; false with ValueError set.
bool check_metadata_intact(const FingerprintIndex& index) {
  // The lock is released as the check has to go through metadata that may be large. The result has
  // two levels: no value means the check itself failed, false means the checksum does not match.
  // Nothing is remembered, so each call checks again.
  const std::optional<bool> intact = run_native(InterpreterLock::released, [&] { return index.metadata_intact(); });
  if (!intact) return false;
  if (!*intact) return raise_value_error("the index file is corrupted: its metadata does not match its checksum");
  return true;
}

// The bytes object is a copy and stays valid after the index is gone. The check comes first, so
// damaged metadata raises ValueError and is not returned.
PyObject* metadata_getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const FingerprintIndex& index = index_of(self);
    if (!check_metadata_intact(index)) return nullptr;
    const auto metadata = index.arrays().metadata;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(metadata.data()),
                                     static_cast<Py_ssize_t>(metadata.size()));
  });
}

constexpr auto metadata_head_signature =
    signature("_metadata_head", class_name, CallableKind::method, Parameter<UnsignedArgument>{"size"});

// A header of the metadata without copying all of it, which for a library
// of a million rows is tens of megabytes.
PyObject* metadata_head_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The checksum covers the metadata as a whole, so all of it is verified even when a few bytes
  // are asked for; what is saved is the copy.
  return guarded([&]() -> PyObject* {
    Arguments arguments(metadata_head_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [size] = arguments;
    const FingerprintIndex& index = index_of(self);
    if (!check_metadata_intact(index)) return nullptr;
    const auto metadata = index.arrays().metadata;
    // The smaller value is taken in 64 bits and cast afterwards, so a huge size cannot turn
    // negative: size 1000 on metadata of 300 bytes gives 300.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(metadata.data()),
                                     static_cast<Py_ssize_t>(std::min<std::uint64_t>(size, metadata.size())));
  });
}

// The layout of the library texts, read on first use; null for metadata of
// another format, nullopt with ValueError set for damaged library metadata.
std::optional<std::shared_ptr<const library::TextLayout>> text_layout_of(PyObject* self) {
  // The cached member has three states: no value before the first read, a null pointer for
  // metadata of another format, and a layout. The result uses no value for an error instead, so
  // callers must test the optional before the pointer.
  auto* record = reinterpret_cast<IndexObject*>(self);
  // Only successful reads are stored. After damaged metadata the next access reads it again and
  // raises again.
  if (record->text_layout) return record->text_layout;
  const FingerprintIndex& index = *record->index;
  if (!check_metadata_intact(index)) return std::nullopt;
  // Another thread can get here while the lock is released and read the same metadata too. Each
  // then stores its own layout with the lock held; whoever got the earlier one keeps it alive
  // through the shared_ptr.
  auto outcome = run_native(InterpreterLock::released, [&] { return library::read_text_layout(index.arrays().metadata); });
  if (!outcome) return std::nullopt;
  if (const auto* damaged = std::get_if<library::DamagedLibrary>(&*outcome)) {
    raise_value_error(damaged->message);
    return std::nullopt;
  }
  std::shared_ptr<const library::TextLayout> layout;
  if (auto* texts = std::get_if<library::TextLayout>(&*outcome)) {
    // Texts are looked up by row, so the library must list as many molecules as the index has
    // rows; otherwise a row would have no text or the texts would belong to other rows.
    if (texts->count != index.arrays().rows) {
      raise_value_error("the library metadata of the index is inconsistent: it lists " + std::to_string(texts->count) +
                        " molecules for " + std::to_string(index.arrays().rows) + " rows");
      return std::nullopt;
    }
    layout = std::make_shared<const library::TextLayout>(std::move(*texts));
  }
  // Also stores null, so metadata of another format is not parsed again on each access.
  record->text_layout = layout;
  return layout;
}

// Serves both `ids` and `smiles`: the closure pointer from index_getters tells them apart, and its
// address is all that counts, not the value it points to.
PyObject* texts_getter(PyObject* self, void* column) {
  return guarded([&]() -> PyObject* {
    const auto layout = text_layout_of(self);
    if (!layout) return nullptr;
    // The outer test above was for an error; a null layout is a normal answer and gives None.
    if (*layout == nullptr) Py_RETURN_NONE;
    // The metadata is passed as a view of memory that belongs to the index, together with self,
    // its owner.
    return library_texts(self, *layout, index_of(self).arrays().metadata,
                         column == nullptr ? LibraryColumn::ids : LibraryColumn::smiles);
  });
}

// The closure of the smiles getter; the ids getter has none.
int smiles_closure;

// The methods in the order the class lists them, ending in the empty
// record the interpreter stops at.
PyMethodDef* index_methods() {
  // The interpreter keeps pointers to method definitions and their strings for as long as the
  // class exists, so the records and the array below are static.
  static MethodRecord from_packed(from_packed_signature, from_packed_entry,
                                  "An index of (N, ceil(nbits / 8)) uint8 rows packed as numpy.packbits(rows, axis=1) "
                                  "packs them;\nbits beyond nbits in the last byte are ignored.");
  static MethodRecord from_words(from_words_signature, from_words_entry,
                                 "An index of the rows of a list of (N, 8 * ceil(nbits / 64)) uint8 arrays, one after "
                                 "another,\nC-contiguous and aligned, packed as numpy.packbits(rows, axis=1, "
                                 "bitorder=\"little\") packs them\nand padded with zeros, read in place; rows with a "
                                 "bit set from nbits on are refused.");
  static MethodRecord load(load_signature, load_entry,
                           "Opens an index saved by save(), memory-mapped read-only. Raises ValueError for a file "
                           "that\nis not an intact index file. Replacing the file by renaming another over it, as "
                           "save() does,\nleaves a loaded index as it was; a program that truncates the file in "
                           "place can end the\nprocess with SIGBUS.");
  static MethodRecord load_pickled(load_pickled_signature, load_pickled_entry,
                                   "Unpickles an index pickled by path: load(path), refused unless the file there "
                                   "has the\npickled size and header checksum.");
  static MethodRecord top_k(top_k_signature, top_k_entry,
                            "The k most similar rows of each query row: (indices int64, scores float32), both (Q, "
                            "min(k, N)),\nby score descending, then library index ascending. A 1-D queries array is "
                            "one query (Q = 1).\nfloor, one similarity or a float32 array of one per query, leaves "
                            "out the rows scoring\nbelow it (compared as float32), which the search then need not "
                            "read: the hits are exactly\nthose of no floor scoring at least the floor, ties at it "
                            "included, and where fewer than\nmin(k, N) reach it the row ends in index -1, score NaN. "
                            "The k-th score of k other rows\nis a floor that leaves this index's share of the top k "
                            "of all of them.");
  static MethodRecord threshold(threshold_signature, threshold_entry,
                                "Every row scoring at least threshold (compared as float32) against each query row, "
                                "as\n(offsets int64 (Q + 1,), indices int64, scores float32): query q's hits are\n"
                                "indices[offsets[q]:offsets[q + 1]], in top_k order.");
  static MethodRecord save(save_signature, save_entry, "Writes the index and the metadata bytes to one file.");
  static MethodRecord save_words(save_words_signature, save_words_entry,
                                 "Writes the file that _from_words(segments, nbits).save(path, metadata) writes, "
                                 "without\nbuilding the index: its rows are laid out and written a part at a time.");
  static MethodRecord metadata_head(metadata_head_signature, metadata_head_entry,
                                    "The first size bytes of metadata (all of it when shorter).");
  static MethodRecord reduce(signature("__reduce__", class_name, CallableKind::method), reduce_entry,
                             "Pickles an index loaded from a file as the file's absolute path and identity (the "
                             "same file\nmust be there wherever it is unpickled), any other as its rows.");
  // A record is not reachable from Python until it is listed here, so a new method needs both a
  // record and an entry.
  static PyMethodDef methods[] = {*from_packed.get(), *from_words.get(), *save_words.get(), *load.get(),
                                  *load_pickled.get(), *top_k.get(),     *threshold.get(),  *save.get(),
                                  *metadata_head.get(), *reduce.get(), {}};
  return methods;
}

// Must have static storage like the methods, since the class goes on pointing to it. The null
// after each getter is the missing setter, which makes the attributes read-only. The last field is
// the closure by which texts_getter() picks the column.
PyGetSetDef index_getters[] = {
    {"nbits", nbits_getter, nullptr, "Bits per fingerprint.", nullptr},
    {"metadata", metadata_getter, nullptr, "The bytes saved with the index (b\"\" if none).", nullptr},
    {"ids", texts_getter, nullptr,
     "The ids of the rows of a library made by `pirovex index` (a LibraryTexts), None when the\n"
     "metadata is not such a library's (an index saved without metadata, or with other bytes).",
     nullptr},
    {"smiles", texts_getter, nullptr,
     "The SMILES of the rows of a library made by `pirovex index` (a LibraryTexts), None as for ids.",
     &smiles_closure},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Lets other native functions take an index as an argument. Returns no value with the exception
// set if the object is not a FingerprintIndex or the class could not be created.
std::optional<IndexBorrow> IndexArgument::convert(PyObject* given, const char* parameter) {
  PyTypeObject* type = fingerprint_index_type();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(given, type)) {
    // The order matters: the first call sets the error and the second puts the parameter name in
    // front of it.
    set_conversion_error(given, class_name);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  // The pointer to the index is handed out together with a reference to the Python object that
  // owns it, and must not be used longer than that object lives.
  return IndexBorrow{PyRef::borrow(given), &index_of(given)};
}

// Creates the class on first use and gives the same one afterwards, so the type checks in
// IndexArgument::convert compare with the class Python sees. The pointer returned is not a new
// reference.
PyTypeObject* fingerprint_index_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  // The interpreter copies the docstring.
  const std::string doc = docstring(new_signature,
                                    "An immutable index of an (N, nbits) uint8 fingerprint matrix (any nonzero\n"
                                    "byte is a set bit) for top-k and threshold Tanimoto searches.");
  // The slot array and the spec can be local, as PyType_FromSpec reads them during the call; the
  // method and getter tables they point to cannot.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(index_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
      {Py_tp_methods, index_methods()},
      {Py_tp_getset, index_getters},
      {Py_sq_length, reinterpret_cast<void*>(index_length)},
      {0, nullptr},
  };
  // The base size includes the C++ members, so allocation leaves room for them. Without the flag
  // for base types the class cannot be subclassed, and without the one for garbage collection
  // index_dealloc() has nothing to untrack. Pickle finds the class by the module and name given
  // here.
  PyType_Spec spec = {
      .name = "pirovex._native.FingerprintIndex",
      .basicsize = sizeof(IndexObject),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      .slots = slots,
  };
  // On failure this stays null with the exception set, so a later call tries again.
  type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace pirovex
