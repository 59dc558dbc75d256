// Each text is decoded when it is asked for, from the bytes of the mapped
// file, so that opening a library of millions of rows costs one pass over
// its lengths and no Python objects.
#include "library/library_texts_binding.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "binding/text_column_argument.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

// One column of a library, seen as `count` consecutive slots of the layout. The memory comes from
// tp_alloc, which runs no C++ constructors: library_texts() constructs `layout` in place and
// texts_dealloc() destroys it by hand.
struct TextsObject {
  PyObject_HEAD
  PyObject* owner;
  std::shared_ptr<const library::TextLayout> layout;
  // Points into memory that `owner` keeps alive, so it may be read only while that reference is
  // held.
  std::span<const std::byte> blob;
  // 0 for the ids, the row count for the SMILES: in a library of 10 rows, the SMILES of row 3 is
  // slot 13.
  std::uint64_t first_slot;
  LibraryColumn column;
};

const TextsObject& texts_of(PyObject* self) { return *reinterpret_cast<TextsObject*>(self); }

// Undoes library_texts(). The type goes last: an instance of a heap type holds a reference to it,
// and tp_free is still read from it here.
void texts_dealloc(PyObject* self) {
  auto* record = reinterpret_cast<TextsObject*>(self);
  guarded_dealloc([record] { record->layout.~shared_ptr(); });
  Py_CLEAR(record->owner);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Counts rows, not slots: `ends` has two entries per row.
Py_ssize_t texts_length(PyObject* self) { return static_cast<Py_ssize_t>(texts_of(self).layout->count); }

// Does no range check, so `row` must be from 0 to count - 1. Bytes that are not valid UTF-8 give
// null with the decoding error set.
PyObject* text_at(const TextsObject& texts, Py_ssize_t row) {
  const std::string_view text = texts.layout->text(texts.blob, texts.first_slot + static_cast<std::uint64_t>(row));
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

// The interpreter has already added the length to a negative index before it calls this slot, so
// one that is still negative is out of range. The type has no iterator of its own, so this
// IndexError is also what ends a for loop over it.
PyObject* texts_item(PyObject* self, Py_ssize_t row) {
  const TextsObject& texts = texts_of(self);
  if (row < 0 || row >= texts_length(self)) {
    PyErr_SetString(PyExc_IndexError, "library row out of range");
    return nullptr;
  }
  return text_at(texts, row);
}

// A slice gives a list of decoded str, not another LibraryTexts; any other key must work as an
// integer.
PyObject* texts_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t length = texts_length(self);
    if (PySlice_Check(key)) {
      Py_ssize_t start = 0, stop = 0, step = 0;
      if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
      // Clips the bounds to the length and counts the rows: of 10 rows, [8:20] takes 2, and [::-4]
      // starts at 9 and takes 3 (9, 5 and 1).
      const Py_ssize_t count = PySlice_AdjustIndices(length, &start, &stop, step);
      PyRef list = PyRef::steal(PyList_New(count));
      if (!list) return nullptr;
      for (Py_ssize_t index = 0; index < count; ++index) {
        PyObject* text = text_at(texts_of(self), start + index * step);
        // The list is dropped half filled; its remaining entries are null, which its deallocation
        // allows for.
        if (text == nullptr) return nullptr;
        // Takes over the reference to `text`, so there is none to release here.
        PyList_SET_ITEM(list.get(), index, text);
      }
      return list.release();
    }
    // An integer too large for Py_ssize_t raises IndexError, as it does for a list.
    const Py_ssize_t row = PyNumber_AsSsize_t(key, PyExc_IndexError);
    // -1 is also a valid key, the last row, so only a pending error marks a failure.
    if (row == -1 && PyErr_Occurred()) return nullptr;
    // Of 10 rows, -1 becomes 9, while -11 becomes -1, which texts_item() refuses.
    return texts_item(self, row < 0 ? row + length : row);
  });
}

// The first row at or after `start` whose text is `value`'s UTF-8, compared
// as bytes so that no text is decoded; -1 for none, -2 with the error set.
Py_ssize_t find_text(PyObject* self, PyObject* value, Py_ssize_t start) {
  if (!PyUnicode_Check(value)) return -1;  // only a str is ever equal to a text
  Py_ssize_t size = 0;
  // The UTF-8 is cached inside `value` and lives as long as it does, so no copy is needed. A str
  // with a lone surrogate has no UTF-8 and fails here.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return -2;
  const std::string_view wanted(utf8, static_cast<std::size_t>(size));
  const TextsObject& texts = texts_of(self);
  for (Py_ssize_t row = start; row < texts_length(self); ++row) {
    if (texts.layout->text(texts.blob, texts.first_slot + static_cast<std::uint64_t>(row)) == wanted) return row;
  }
  return -1;
}

// Turns find_text()'s result into what the `in` operator expects: 1 for found, 0 for absent, -1
// with the error set.
int texts_contains(PyObject* self, PyObject* value) {
  const Py_ssize_t row = find_text(self, value, 0);
  return row == -2 ? -1 : row >= 0 ? 1 : 0;
}

PyObject* index_entry(PyObject* self, PyObject* value) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t row = find_text(self, value, 0);
    if (row == -2) return nullptr;
    if (row == -1) return PyErr_Format(PyExc_ValueError, "%R is not in the library", value);
    return PyLong_FromSsize_t(row);
  });
}

PyObject* count_entry(PyObject* self, PyObject* value) {
  return guarded([&]() -> PyObject* {
    Py_ssize_t count = 0;
    // Each search resumes after the last hit, so the column is scanned once: hits at rows 2 and 7
    // mean searches from 0, 3 and 8.
    for (Py_ssize_t row = find_text(self, value, 0); row != -1; row = find_text(self, value, row + 1)) {
      if (row == -2) return nullptr;
      ++count;
    }
    return PyLong_FromSsize_t(count);
  });
}

PyMethodDef texts_methods[] = {
    {"index", index_entry, METH_O, "index($self, value, /)\n--\n\nThe first row whose text is value."},
    {"count", count_entry, METH_O, "count($self, value, /)\n--\n\nThe number of rows whose text is value."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* texts_repr(PyObject* self) {
  const TextsObject& texts = texts_of(self);
  return PyUnicode_FromFormat("<%s of %zd library rows>", texts.column == LibraryColumn::ids ? "ids" : "SMILES",
                              texts_length(self));
}

// The parts of a library given as a sequence of (ids, smiles, rows): two
// columns of texts and a 1-D int64 array of the rows taken from them.
struct LibraryPartsBorrow {
  PyRef items;  // what holds every part for the call
  std::vector<TextColumnBorrow> ids;
  std::vector<TextColumnBorrow> smiles;
  std::vector<VectorBorrow<std::int64_t>> rows;

  // The result holds views of what this object borrows and must not outlive it.
  std::vector<library::LibraryPart> parts() const {
    std::vector<library::LibraryPart> parts;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      parts.push_back({ids[index].texts, smiles[index].texts, rows[index].values});
    }
    return parts;
  }
};

// Converts the `parts` argument; an empty result means that the Python error is set.
struct LibraryPartsArgument {
  using Value = LibraryPartsBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter) {
    constexpr const char* part_label = "tuple[TextColumn, TextColumn, numpy.ndarray[int64, ndim=1]]";
    // A list or tuple is used as it is, any other iterable is first gathered into a list. The
    // message can be empty because a failure is replaced by the error set below.
    LibraryPartsBorrow parts{PyRef::steal(PySequence_Fast(given, "")), {}, {}, {}};
    if (!parts.items) {
      PyErr_Clear();
      set_conversion_error(given, sequence_label);
      prefix_argument_error(parameter);
      return std::nullopt;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(parts.items.get());
    for (Py_ssize_t index = 0; index < count; ++index) {
      PyObject* part = PySequence_Fast_GET_ITEM(parts.items.get(), index);
      // A list of three is refused as well: only a tuple will do.
      if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 3) {
        set_conversion_error(part, part_label);
        prefix_argument_error(parameter);
        return std::nullopt;
      }
      auto ids = TextColumnArgument::convert(PyTuple_GET_ITEM(part, 0), parameter);
      if (!ids) return std::nullopt;
      auto smiles = TextColumnArgument::convert(PyTuple_GET_ITEM(part, 1), parameter);
      if (!smiles) return std::nullopt;
      auto rows = VectorArgument<std::int64_t>::convert(PyTuple_GET_ITEM(part, 2), parameter);
      if (!rows) return std::nullopt;
      // Appended only once all three have converted, so that one index means the same part in each
      // vector, as parts() needs.
      parts.ids.push_back(std::move(*ids));
      parts.smiles.push_back(std::move(*smiles));
      parts.rows.push_back(std::move(*rows));
    }
    return parts;
  }
};

constexpr auto encode_library_signature =
    signature("_encode_library", nullptr, CallableKind::function, Parameter<BytesArgument>{"header"},
              Parameter<LibraryPartsArgument>{"parts"});

// Measures the texts, allocates the whole blob once and writes into it in place. The header is
// copied as given, so its row count must already match the parts for read_text_layout() to find
// the texts.
PyObject* encode_library_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(encode_library_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [header, given_parts] = arguments;
    const std::vector<library::LibraryPart> parts = given_parts.parts();
    // Must come before encode_texts(), which trusts the rows and the size found here.
    const auto bytes = library::encoded_texts_bytes(parts);
    if (const auto* refused = std::get_if<library::TextsRefused>(&bytes)) {
      PyErr_SetString(PyExc_ValueError, refused->message.c_str());
      return nullptr;
    }
    const std::span<const std::byte> head = header.bytes();
    // A single row of bytes: a header of 24 and texts of 16 make it 40 long.
    ResultMatrix<std::uint8_t> blob(1, head.size() + std::get<std::uint64_t>(bytes));
    const std::span<std::byte> out = std::as_writable_bytes(blob.row(0));
    std::ranges::copy(head, out.begin());
    // The interpreter lock is not held inside, so nothing called from here may touch a Python
    // object.
    const auto written = run_native(InterpreterLock::released, [&] {
      library::encode_texts(parts, out.subspan(head.size()));
      return true;
    });
    if (!written) return nullptr;
    PyRef matrix = PyRef::steal(hand_over(std::move(blob)));
    return matrix ? flat_array(matrix.get()) : nullptr;
  });
}

}  // namespace

// `layout` must have been read from this same `blob`, because looking up a text checks no bounds.
PyObject* library_texts(PyObject* owner, std::shared_ptr<const library::TextLayout> layout,
                        std::span<const std::byte> blob, LibraryColumn column) {
  PyTypeObject* type = library_texts_type();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* record = reinterpret_cast<TextsObject*>(object);
  record->owner = Py_NewRef(owner);
  // Reads the count through `layout`, so it has to come before the move below.
  record->first_slot = column == LibraryColumn::ids ? 0 : layout->count;
  record->column = column;
  // Constructed in place: the raw memory holds no shared_ptr yet that could be assigned to.
  new (&record->layout) std::shared_ptr<const library::TextLayout>(std::move(layout));
  record->blob = blob;
  return object;
}

// Makes the type on the first call and returns the same one afterwards. After a failure the
// pointer is still null, so the next call tries again.
PyTypeObject* library_texts_type() {
  static PyObject* type = nullptr;  // one reference kept for the process
  if (type != nullptr) return reinterpret_cast<PyTypeObject*>(type);
  static const char doc[] =
      "The ids or the SMILES of the rows of a library made by `pirovex index`, in row order: a\n"
      "read-only sequence of str, each decoded from the index file when it is read.";
  // Length and item access are given for both protocols: obj[key] goes through the mapping slot,
  // which handles slices, and iteration through the sequence slot.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(texts_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(texts_repr)},
      {Py_sq_length, reinterpret_cast<void*>(texts_length)},
      {Py_sq_item, reinterpret_cast<void*>(texts_item)},
      {Py_sq_contains, reinterpret_cast<void*>(texts_contains)},
      {Py_tp_methods, texts_methods},
      {Py_mp_length, reinterpret_cast<void*>(texts_length)},
      {Py_mp_subscript, reinterpret_cast<void*>(texts_subscript)},
      {0, nullptr},
  };
  // Python code cannot instantiate the type, so its objects come from library_texts() with their
  // fields filled in. The sequence flag lets them match sequence patterns in a match statement.
  PyType_Spec spec = {
      .name = "pirovex._native.LibraryTexts",
      .basicsize = sizeof(TextsObject),
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
               Py_TPFLAGS_SEQUENCE,
      .slots = slots,
  };
  type = PyType_FromSpec(&spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyMethodDef* encode_library_method() {
  static MethodRecord record(encode_library_signature, encode_library_entry,
                             "The library metadata blob: header, then the texts ids[rows] and smiles[rows] of "
                             "each part\n(ids, smiles, rows) in turn, as a 1-D uint8 array.");
  return record.get();
}

}  // namespace pirovex
