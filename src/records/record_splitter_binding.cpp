// _split_records, _split_header, _sniff_delimiter and _decode_texts
// (pirovex._native): the splitting with the interpreter lock released, the
// records' fields as columns of texts in UTF-8 with U+FFFD for bytes that
// are not, as the package reads all text, and a column's texts as str.
#include "records/record_splitter_binding.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/converters.hpp"
#include "binding/native_work.hpp"
#include "binding/numpy_exchange.hpp"
#include "binding/text_column_argument.hpp"
#include "records/record_splitter.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

namespace {

// Each entry point follows the same path: its raw Python arguments are matched against a constexpr
// signature, the plain C++ splitter works on a view of the bytes, and its result is built into
// Python objects or raised as ValueError. A caller normally reads the header first, then asks for
// records again and again, moving on by the consumed bytes and lines each call returns. The column
// tuples made here can be passed back in to be decoded. The only state kept between calls is one
// batch per thread, held for its memory. The type below is an empty tag that lets a signature
// spell its default as None.
struct NoColumn {};

// None or a column's position.
struct ColumnArgument {
  using Value = std::optional<std::size_t>;
  using Default = NoColumn;
  static Value from_default(Default) { return std::nullopt; }
  static void write_default(std::string& text, Default) { text += "None"; }
  static std::optional<Value> convert(PyObject* given, const char* parameter) {
    // Two optionals are nested here: the outer one tells whether the conversion worked, the inner
    // one whether a column was given. None therefore returns a filled outer optional around an
    // empty inner one, while the nullopt below means failure.
    if (given == Py_None) return Value();
    const auto column = UnsignedArgument::convert(given, parameter);
    if (!column) return std::nullopt;
    return Value(static_cast<std::size_t>(*column));
  }
};

// A one-character str, the delimiter of a table's fields; "" for a SMILES file.
std::optional<char> delimiter_of(std::string_view text) {
  // The length is counted in bytes, and a character beyond ASCII takes at least two in UTF-8, so
  // it is refused along with longer text. Empty text becomes '\0', which split_records_entry reads
  // as the choice of the SMILES layout.
  if (text.size() <= 1) return text.empty() ? '\0' : text[0];
  PyErr_SetString(PyExc_ValueError, "delimiter must be one ASCII character");
  return std::nullopt;
}

// Header fields reach this point as raw bytes, unlike batch columns, whose invalid bytes add_field
// has already replaced; hence "replace" here.
PyObject* decoded(std::string_view bytes) {
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

// Returns nullptr so that an entry point can raise and leave in one statement.
PyObject* raise_record_error(const records::RecordError& error) {
  PyErr_SetString(PyExc_ValueError, error.message.c_str());
  return nullptr;
}

// A column of the batch as the tuple (bytes, int64 ends) that TextColumnArgument takes.
PyObject* column_tuple(const records::FieldColumn& column) {
  // The bytes object copies the text, so the batch's own buffer is free for reuse once the tuple
  // exists.
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(column.text.data(), static_cast<Py_ssize_t>(column.text.size())));
  if (!data) return nullptr;
  // For the texts "a" and "bcd" the data is "abcd" and the ends are 1 and 4. They are filled in as
  // a matrix of one row, which flat_array then turns into the array for the tuple.
  ResultMatrix<std::int64_t> end_matrix(1, column.ends.size());
  std::ranges::copy(column.ends, end_matrix.data());
  PyRef matrix = PyRef::steal(hand_over(std::move(end_matrix)));
  if (!matrix) return nullptr;
  PyRef ends = PyRef::steal(flat_array(matrix.get()));
  if (!ends) return nullptr;
  // PyTuple_Pack takes its own references, so both PyRefs can drop theirs on return.
  return PyTuple_Pack(2, data.get(), ends.get());
}

// The order of the parameters must match the structured binding in split_records_entry. The two
// column positions have defaults because a SMILES file has no use for them.
constexpr auto split_records_signature =
    signature("_split_records", nullptr, CallableKind::function, Parameter<BytesArgument>{"block"},
              Parameter<FlagArgument>{"at_end"}, Parameter<UnsignedArgument>{"first_line"},
              Parameter<CountArgument>{"max_records"}, Parameter<TextArgument>{"delimiter"},
              Parameter<UnsignedArgument>{"smiles_column", 0}, Parameter<ColumnArgument>{"id_column", NoColumn{}});

PyObject* split_records_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(split_records_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [block, at_end, first_line, max_records, delimiter_text, smiles_column, id_column] = arguments;
    const std::optional<char> delimiter = delimiter_of(delimiter_text);
    if (!delimiter) return nullptr;
    records::Layout layout = records::SmilesLines{};
    if (*delimiter != '\0') layout = records::Table{*delimiter, smiles_column, id_column};
    const auto bytes = block.bytes();
    // This is a view and not a copy, so arguments must stay in scope until the splitter has
    // returned.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The batch of the last call on this thread lends its memory to the next
    // one (a call that fails leaves the next to start afresh).
    thread_local records::RecordBatch reused;
    // With the lock released the lambda may touch no Python object, and another thread may be
    // splitting at the same moment, which is why the reused batch is thread-local. A thread-local
    // is not captured: the lambda names the instance of whichever thread runs it.
    auto outcome = run_native(InterpreterLock::released, [&] {
      return records::split_records(text, at_end, layout, first_line, max_records, std::move(reused));
    });
    if (!outcome) return nullptr;
    if (const auto* error = std::get_if<records::RecordError>(&*outcome)) return raise_record_error(*error);
    auto& batch = std::get<records::RecordBatch>(*outcome);
    // Per record: its first line, and where its text begins and ends in the block.
    ResultMatrix<std::int64_t> places(batch.size(), 3);
    for (std::size_t record = 0; record < batch.size(); ++record) {
      // With first_line 1, the block "CCO a\n\nCCN b\n" gives the rows (1, 0, 5) and (3, 7, 12):
      // the blank line has no row but still counts as a line.
      places.row(record)[0] = static_cast<std::int64_t>(batch.line_numbers[record]);
      places.row(record)[1] = static_cast<std::int64_t>(batch.text_begin[record]);
      places.row(record)[2] = static_cast<std::int64_t>(batch.text_end[record]);
    }
    PyRef smiles = PyRef::steal(column_tuple(batch.smiles));
    if (!smiles) return nullptr;
    PyRef ids = PyRef::steal(column_tuple(batch.ids));
    if (!ids) return nullptr;
    PyRef array = PyRef::steal(hand_over(std::move(places)));
    if (!array) return nullptr;
    // The batch goes back only after both columns and the places have been copied out of it. Its
    // consumed and lines are plain integers, which a move merely copies, so they can still be read
    // below; its vectors and strings cannot.
    reused = std::move(batch);
    // Py_BuildValue is variadic, so the casts must match "n" and "K" exactly. "O" adds a
    // reference, leaving the PyRefs to release their own.
    return Py_BuildValue("(OOOnK)", smiles.get(), ids.get(), array.get(), static_cast<Py_ssize_t>(batch.consumed),
                         static_cast<unsigned long long>(batch.lines));
  });
}

constexpr auto split_header_signature =
    signature("_split_header", nullptr, CallableKind::function, Parameter<BytesArgument>{"block"},
              Parameter<FlagArgument>{"at_end"}, Parameter<TextArgument>{"delimiter"});

PyObject* split_header_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(split_header_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [block, at_end, delimiter_text] = arguments;
    const std::optional<char> delimiter = delimiter_of(delimiter_text);
    if (!delimiter) return nullptr;
    const auto bytes = block.bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto outcome = records::split_header(text, at_end, *delimiter);
    if (const auto* error = std::get_if<records::RecordError>(&outcome)) return raise_record_error(*error);
    const auto& header = std::get<std::optional<records::Header>>(outcome);
    // None asks for a longer block. An empty file at its end gives ([], 0, 0) instead, and a blank
    // first line gives ([], 1, 1).
    if (!header) Py_RETURN_NONE;
    PyRef fields = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(header->fields.size())));
    if (!fields) return nullptr;
    for (std::size_t index = 0; index < header->fields.size(); ++index) {
      PyObject* field = decoded(header->fields[index]);
      if (field == nullptr) return nullptr;
      // The list takes over the reference to field, so it is not released here. If a later field
      // fails, dropping the list frees those already stored.
      PyList_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(index), field);
    }
    // The block "id,smiles\n" gives (["id", "smiles"], 10, 1).
    return Py_BuildValue("(OnK)", fields.get(), static_cast<Py_ssize_t>(header->consumed),
                         static_cast<unsigned long long>(header->lines));
  });
}

constexpr auto sniff_delimiter_signature =
    signature("_sniff_delimiter", nullptr, CallableKind::function, Parameter<BytesArgument>{"header"},
              Parameter<TextArgument>{"fallback"});

PyObject* sniff_delimiter_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(sniff_delimiter_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [header, fallback_text] = arguments;
    const std::optional<char> fallback = delimiter_of(fallback_text);
    if (!fallback) return nullptr;
    const auto bytes = header.bytes();
    // For the header "a;b;c,d" and the fallback "," the counts are two semicolons to one comma, so
    // ";" is chosen; a tie would keep the comma.
    const char chosen =
        records::sniff_delimiter(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *fallback);
    return PyUnicode_FromStringAndSize(&chosen, 1);
  });
}

constexpr auto decode_texts_signature =
    signature("_decode_texts", nullptr, CallableKind::function, Parameter<TextColumnArgument>{"texts"});

PyObject* decode_texts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Arguments arguments(decode_texts_signature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    const auto& [texts] = arguments;
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    for (std::size_t index = 0; index < texts.size(); ++index) {
      // Decoding is strict here: bytes that are not UTF-8 raise UnicodeDecodeError. Columns from
      // _split_records already hold U+FFFD in their place.
      PyObject* text = PyUnicode_DecodeUTF8(texts[index].data(), static_cast<Py_ssize_t>(texts[index].size()), nullptr);
      if (text == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(index), text);
    }
    return list.release();
  });
}

}  // namespace

PyMethodDef* split_records_method() {
  // The record is static because Python keeps a pointer to the PyMethodDef for as long as the
  // function object lives. It is built on the first call, and later calls return the same one.
  static MethodRecord record(split_records_signature, split_records_entry,
                             "Up to max_records records from the start of block: (smiles, ids, places, consumed, "
                             "lines),\nsmiles and ids columns of texts (data, ends), places an (N, 3) int64 array of "
                             "each record's\nfirst line and the start and end of its text in block. delimiter \"\" "
                             "reads a SMILES file,\nany other a table's rows.");
  return record.get();
}

PyMethodDef* split_header_method() {
  static MethodRecord record(split_header_signature, split_header_entry,
                             "The header row at the start of block: (fields, consumed, lines), or None while "
                             "block does not\nhold all of it.");
  return record.get();
}

PyMethodDef* sniff_delimiter_method() {
  static MethodRecord record(sniff_delimiter_signature, sniff_delimiter_entry,
                             "Of ',', ';' and tab, the one the header line holds most often outside quotes; "
                             "fallback when\nnone beats it.");
  return record.get();
}

PyMethodDef* decode_texts_method() {
  static MethodRecord record(decode_texts_signature, decode_texts_entry,
                             "The texts of a column (data, ends) as a list of str.");
  return record.get();
}

}  // namespace pirovex
