// The FingerprintIndex class of pirovex._native: argument checks, packing of
// the queries, then the search with the interpreter lock released (the index
// is immutable); pickling by value, or by path for a mapped file.
#include "search/fingerprint_index_binding.hpp"

#include <Python.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "binding/boundary.hpp"
#include "binding/interpreter_lock.hpp"
#include "binding/numpy_exchange.hpp"
#include "search/fingerprint_index.hpp"
#include "search/index_file.hpp"
#include "search/index_search.hpp"

namespace pirovex {

namespace {

struct IndexObject {
  PyObject_HEAD
  std::unique_ptr<FingerprintIndex> index;
  // Absolute path of the file an index was loaded from, else empty.
  std::string file_path;
};

const FingerprintIndex& index_of(PyObject* self) { return *reinterpret_cast<IndexObject*>(self)->index; }

PyObject* wrap(PyTypeObject* type, FingerprintIndex&& index, std::string file_path = {}) {
  auto owned = std::make_unique<FingerprintIndex>(std::move(index));
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* record = reinterpret_cast<IndexObject*>(object);
  new (&record->index) std::unique_ptr<FingerprintIndex>(std::move(owned));
  new (&record->file_path) std::string(std::move(file_path));
  return object;
}

void index_dealloc(PyObject* self) {
  guarded_dealloc([self] {
    auto* record = reinterpret_cast<IndexObject*>(self);
    record->index.~unique_ptr();
    record->file_path.~basic_string();
  });
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

bool raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

bool check_width(std::uint64_t nbits, const char* parameter) {
  if (nbits <= max_index_nbits) return true;
  return raise_value_error(std::string(parameter) + " has " + std::to_string(nbits) + " bits; an index holds at most " +
                           std::to_string(max_index_nbits));
}

// Queries as a matrix: a 1-D array is one query row.
std::optional<ByteMatrixBorrow> convert_queries(PyObject* given) {
  // Objects without a usable ndim or reshape are left to the matrix
  // conversion, which names what it wanted; interrupts propagate.
  PyRef ndim = PyRef::steal(PyObject_GetAttrString(given, "ndim"));
  if (!ndim) {
    if (!pending_error_is_step_failure({PyExc_Exception})) return std::nullopt;
    PyErr_Clear();
  }
  if (ndim && PyLong_Check(ndim.get()) && PyLong_AsLong(ndim.get()) == 1) {
    PyRef matrix = PyRef::steal(PyObject_CallMethod(given, "reshape", "(ii)", 1, -1));
    if (matrix) return convert_byte_matrix(matrix.get(), "queries");
    if (!pending_error_is_step_failure({PyExc_Exception})) return std::nullopt;
    PyErr_Clear();
  }
  return convert_byte_matrix(given, "queries");
}

std::optional<PackedMatrix> packed_queries(PyObject* self, PyObject* given) {
  const std::optional<ByteMatrixBorrow> queries = convert_queries(given);
  if (!queries) return std::nullopt;
  const std::uint64_t nbits = index_of(self).arrays().nbits;
  if (queries->view.columns != nbits) {
    raise_value_error("queries has " + std::to_string(queries->view.columns) + " bits but the index has " +
                      std::to_string(nbits) + " bits — nbits must match");
    return std::nullopt;
  }
  return pack_matrix(queries->view);
}

PyObject* raise_file_failure(const IndexFileFailure& failure, PyObject* path) {
  if (const auto* system = std::get_if<FileSystemFailure>(&failure)) {
    errno = system->errno_value;
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  }
  PyErr_Format(PyExc_ValueError, "%s: %R", std::get<InvalidIndexFile>(failure).message.c_str(), path);
  return nullptr;
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"fingerprints", nullptr};
    PyObject* given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:FingerprintIndex", const_cast<char**>(keywords), &given)) {
      return nullptr;
    }
    const std::optional<ByteMatrixBorrow> rows = convert_byte_matrix(given, "fingerprints");
    if (!rows || !check_width(rows->view.columns, "fingerprints")) return nullptr;
    return wrap(type, FingerprintIndex::from_rows(rows->view));
  });
}

constexpr const char* from_packed_parameters[] = {"bits", "nbits"};
constexpr ArgumentSpec from_packed_spec{"from_packed", "FingerprintIndex", from_packed_parameters, 2};

PyObject* from_packed_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(from_packed_spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<ByteMatrixBorrow> bits = convert_byte_matrix(slots[0], "bits");
    if (!bits) return nullptr;
    const std::optional<std::uint64_t> nbits = convert_unsigned_or(from_packed_spec, slots, 1, 0);
    if (!nbits || !check_width(*nbits, "nbits")) return nullptr;
    if (bits->view.columns != (*nbits + 7) / 8) {
      raise_value_error("bits has " + std::to_string(bits->view.columns) + " columns but nbits=" +
                        std::to_string(*nbits) + " packs into " + std::to_string((*nbits + 7) / 8));
      return nullptr;
    }
    return wrap(reinterpret_cast<PyTypeObject*>(type), FingerprintIndex::from_packbits(bits->view, *nbits));
  });
}

template <class Hits>
PyObject* checked_hits(std::variant<Hits, CorruptIndex>& outcome, Hits*& hits) {
  if (auto* corrupt = std::get_if<CorruptIndex>(&outcome)) {
    raise_value_error(corrupt->message);
    return nullptr;
  }
  hits = &std::get<Hits>(outcome);
  return Py_None;
}

constexpr const char* top_k_parameters[] = {"queries", "k"};
constexpr ArgumentSpec top_k_spec{"top_k", "FingerprintIndex", top_k_parameters, 1};

PyObject* top_k_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(top_k_spec, args, nargs, kwnames, slots)) return nullptr;
    std::uint64_t k = 10;
    if (slots[1] != nullptr) {
      PyRef number = PyRef::steal(PyNumber_Index(slots[1]));
      if (!number) {
        prefix_argument_error("k");
        return nullptr;
      }
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
      if (value == -1 && PyErr_Occurred()) return nullptr;
      if (overflow < 0 || (overflow == 0 && value < 1)) {
        raise_value_error("k must be at least 1, got " + std::to_string(value));
        return nullptr;
      }
      k = overflow > 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
    }
    const std::optional<PackedMatrix> queries = packed_queries(self, slots[0]);
    if (!queries) return nullptr;
    std::optional<std::variant<TopKHits, CorruptIndex>> outcome;
    {
      const InterpreterLockReleased unlocked;
      outcome.emplace(top_k(index_of(self), *queries, k));
    }
    TopKHits* hits = nullptr;
    if (!checked_hits(*outcome, hits)) return nullptr;
    PyRef indices = PyRef::steal(hand_over(std::move(hits->indices)));
    if (!indices) return nullptr;
    PyRef scores = PyRef::steal(hand_over(std::move(hits->scores)));
    if (!scores) return nullptr;
    return PyTuple_Pack(2, indices.get(), scores.get());
  });
}

constexpr const char* threshold_parameters[] = {"queries", "threshold"};
constexpr ArgumentSpec threshold_spec{"threshold", "FingerprintIndex", threshold_parameters, 2};

PyObject* flat_hand_over(auto&& matrix) {
  PyRef array = PyRef::steal(hand_over(std::move(matrix)));
  return array ? flat_array(array.get()) : nullptr;
}

PyObject* threshold_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(threshold_spec, args, nargs, kwnames, slots)) return nullptr;
    if (!PyFloat_Check(slots[1]) && !PyLong_Check(slots[1])) {
      set_conversion_error(slots[1], "float");
      prefix_argument_error("threshold");
      return nullptr;
    }
    const double threshold = PyFloat_AsDouble(slots[1]);
    if (threshold == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(threshold >= 0.0 && threshold <= 1.0)) {
      PyErr_Format(PyExc_ValueError, "threshold must be between 0 and 1, got %R", slots[1]);
      return nullptr;
    }
    const std::optional<PackedMatrix> queries = packed_queries(self, slots[0]);
    if (!queries) return nullptr;
    std::optional<std::variant<ThresholdHits, CorruptIndex>> outcome;
    // Scores are float32, so the threshold is compared as one.
    {
      const InterpreterLockReleased unlocked;
      outcome.emplace(threshold_search(index_of(self), *queries, static_cast<float>(threshold)));
    }
    ThresholdHits* hits = nullptr;
    if (!checked_hits(*outcome, hits)) return nullptr;
    PyRef offsets = PyRef::steal(flat_hand_over(std::move(hits->offsets)));
    if (!offsets) return nullptr;
    PyRef indices = PyRef::steal(flat_hand_over(std::move(hits->indices)));
    if (!indices) return nullptr;
    PyRef scores = PyRef::steal(flat_hand_over(std::move(hits->scores)));
    if (!scores) return nullptr;
    return PyTuple_Pack(3, offsets.get(), indices.get(), scores.get());
  });
}

std::optional<PyRef> file_system_path(PyObject* given) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(given, &converted)) {
    prefix_argument_error("path");
    return std::nullopt;
  }
  return PyRef::steal(converted);
}

constexpr const char* save_parameters[] = {"path", "metadata"};
constexpr ArgumentSpec save_spec{"save", "FingerprintIndex", save_parameters, 1};

struct BufferView {
  Py_buffer view{};
  bool held = false;
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

PyObject* save_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2];
    if (!bind_arguments(save_spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<PyRef> path = file_system_path(slots[0]);
    if (!path) return nullptr;
    BufferView metadata;
    if (slots[1] != nullptr) {
      if (PyObject_GetBuffer(slots[1], &metadata.view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        set_conversion_error(slots[1], "bytes");
        prefix_argument_error("metadata");
        return nullptr;
      }
      metadata.held = true;
    }
    const std::string path_text(PyBytes_AS_STRING(path->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path->get())));
    const std::span<const std::byte> blob(static_cast<const std::byte*>(metadata.view.buf),
                                          metadata.held ? static_cast<std::size_t>(metadata.view.len) : 0);
    std::optional<IndexFileFailure> failure;
    {
      const InterpreterLockReleased unlocked;
      failure = save_index(index_of(self), path_text, blob);
    }
    if (failure) return raise_file_failure(*failure, slots[0]);
    Py_RETURN_NONE;
  });
}

constexpr const char* load_parameters[] = {"path"};
constexpr ArgumentSpec load_spec{"load", "FingerprintIndex", load_parameters, 1};

PyObject* load_entry(PyObject* type, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1];
    if (!bind_arguments(load_spec, args, nargs, kwnames, slots)) return nullptr;
    const std::optional<PyRef> path = file_system_path(slots[0]);
    if (!path) return nullptr;
    const std::string path_text(PyBytes_AS_STRING(path->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path->get())));
    std::optional<std::variant<FingerprintIndex, IndexFileFailure>> outcome;
    {
      const InterpreterLockReleased unlocked;
      outcome.emplace(load_index(path_text));
    }
    if (auto* failure = std::get_if<IndexFileFailure>(&*outcome)) return raise_file_failure(*failure, slots[0]);
    // Absolute, so that a pickled index still names its file after a change
    // of directory or in another process.
    std::error_code unused;
    std::string absolute = std::filesystem::absolute(path_text, unused).string();
    if (absolute.empty()) absolute = path_text;
    return wrap(reinterpret_cast<PyTypeObject*>(type), std::get<FingerprintIndex>(std::move(*outcome)),
                std::move(absolute));
  });
}

// An index loaded from a file pickles as its path: the file must be readable
// at that path wherever it is unpickled. Any other pickles as its rows.
PyObject* reduce_entry(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto* record = reinterpret_cast<IndexObject*>(self);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!record->file_path.empty()) {
      PyRef load = PyRef::steal(PyObject_GetAttrString(type, "load"));
      if (!load) return nullptr;
      PyRef path = PyRef::steal(
          PyUnicode_DecodeFSDefaultAndSize(record->file_path.data(), static_cast<Py_ssize_t>(record->file_path.size())));
      if (!path) return nullptr;
      return Py_BuildValue("O(O)", load.get(), path.get());
    }
    std::optional<ResultMatrix<std::uint8_t>> bits;
    {
      const InterpreterLockReleased unlocked;
      bits.emplace(record->index->packbits());
    }
    PyRef from_packed = PyRef::steal(PyObject_GetAttrString(type, "from_packed"));
    if (!from_packed) return nullptr;
    PyRef array = PyRef::steal(hand_over(std::move(*bits)));
    if (!array) return nullptr;
    return Py_BuildValue("O(OK)", from_packed.get(), array.get(),
                         static_cast<unsigned long long>(record->index->arrays().nbits));
  });
}

Py_ssize_t index_length(PyObject* self) { return static_cast<Py_ssize_t>(index_of(self).arrays().rows); }

PyObject* nbits_getter(PyObject* self, void*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(index_of(self).arrays().nbits); });
}

PyObject* metadata_getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const FingerprintIndex& index = index_of(self);
    bool intact = false;
    {
      const InterpreterLockReleased unlocked;
      intact = index.metadata_intact();
    }
    if (!intact) {
      raise_value_error("the index file is corrupted: its metadata does not match its checksum");
      return nullptr;
    }
    const auto metadata = index.arrays().metadata;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(metadata.data()),
                                     static_cast<Py_ssize_t>(metadata.size()));
  });
}

template <class Entry>
PyCFunction as_c_function(Entry entry) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

PyMethodDef index_methods[] = {
    {"from_packed", as_c_function(from_packed_entry), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_packed($type, bits, nbits)\n--\n\n"
     "An index of (N, ceil(nbits / 8)) uint8 rows packed as numpy.packbits(rows, axis=1) packs them;\n"
     "bits beyond nbits in the last byte are ignored."},
    {"load", as_c_function(load_entry), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "load($type, path)\n--\n\n"
     "Opens an index saved by save(), memory-mapped read-only. Raises ValueError for a file that\n"
     "is not an intact index file."},
    {"top_k", as_c_function(top_k_entry), METH_FASTCALL | METH_KEYWORDS,
     "top_k($self, queries, k=10)\n--\n\n"
     "The k most similar rows of each query row: (indices int64, scores float32), both (Q, min(k, N)),\n"
     "by score descending, then library index ascending. A 1-D queries array is one query (Q = 1)."},
    {"threshold", as_c_function(threshold_entry), METH_FASTCALL | METH_KEYWORDS,
     "threshold($self, queries, threshold)\n--\n\n"
     "Every row scoring at least threshold (compared as float32) against each query row, as\n"
     "(offsets int64 (Q + 1,), indices int64, scores float32): query q's hits are\n"
     "indices[offsets[q]:offsets[q + 1]], in top_k order."},
    {"save", as_c_function(save_entry), METH_FASTCALL | METH_KEYWORDS,
     "save($self, path, metadata=b\"\")\n--\n\nWrites the index and the metadata bytes to one file."},
    {"__reduce__", reduce_entry, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Pickles an index loaded from a file as the file's absolute path (the file must be there\n"
     "wherever it is unpickled), any other as its rows."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef index_getters[] = {
    {"nbits", nbits_getter, nullptr, "Bits per fingerprint.", nullptr},
    {"metadata", metadata_getter, nullptr, "The bytes saved with the index (b\"\" if none).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot index_slots[] = {
    {Py_tp_doc, const_cast<char*>("FingerprintIndex(fingerprints)\n--\n\n"
                                  "An immutable index of an (N, nbits) uint8 fingerprint matrix (any nonzero\n"
                                  "byte is a set bit) for top-k and threshold Tanimoto searches.")},
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, index_methods},
    {Py_tp_getset, index_getters},
    {Py_sq_length, reinterpret_cast<void*>(index_length)},
    {0, nullptr},
};

PyType_Spec index_spec = {
    "pirovex._native.FingerprintIndex",
    sizeof(IndexObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    index_slots,
};

}  // namespace

PyTypeObject* fingerprint_index_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  if (type == nullptr) type = PyType_FromSpec(&index_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace pirovex
