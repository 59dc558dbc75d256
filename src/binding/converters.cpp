// Converting each kind of argument, with its fixed messages.
#include "binding/converters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "binding/boundary.hpp"

namespace pirovex {

std::optional<std::string_view> TextArgument::convert(PyObject* given, const char* parameter) {
  if (!PyUnicode_Check(given)) {
    set_conversion_error(given, string_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(given, &length);
  if (utf8 == nullptr) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(length));
}

namespace {

// Sets `text` to the UTF-8 bytes of one item of a list of texts, valid
// while the item lives; false with the conversion or encoding error set. A
// compact ASCII str is read in place, which costs a few loads; any other str
// is encoded once, and the str keeps the encoding.
bool read_text_of_item(PyObject* item, std::string_view& text) {
  if (PyUnicode_CheckExact(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
    text = {static_cast<const char*>(PyUnicode_DATA(item)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(item))};
    return true;
  }
  if (!PyUnicode_Check(item)) {
    set_conversion_error(item, string_label);
    return false;
  }
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &length);
  if (utf8 == nullptr) return false;
  text = {utf8, static_cast<std::size_t>(length)};
  return true;
}

// An integer argument as a long long with its overflow side (-1, 0, 1), and
// the int object itself for messages; nullopt with the Python error pending.
struct IndexValue {
  PyRef number;
  long long value;
  int overflow;
};

std::optional<IndexValue> index_value(PyObject* given, const char* parameter) {
  PyRef number = PyRef::steal(PyNumber_Index(given));
  if (!number) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return IndexValue{std::move(number), value, overflow};
}

}  // namespace

std::optional<TextList> TextListArgument::convert(PyObject* given, const char* parameter) {
  const auto failed = [parameter]() -> std::optional<TextList> {
    prefix_argument_error(parameter);
    return std::nullopt;
  };
  // A str is a sequence too, but a batch of one-character texts is never meant.
  if (PyUnicode_Check(given)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `std::vector`");
    return failed();
  }
  if (!PySequence_Check(given)) {
    set_conversion_error(given, sequence_label);
    return failed();
  }
  // The items, each kept alive for the list's life: an exact tuple holds
  // them itself; an exact list's items are referenced by a new tuple while
  // they are read, since Python code running later in the call (a later
  // argument's __index__, a signal handler while the batch runs) may change
  // the list;
  // any other sequence is iterated once into a new tuple, each item checked
  // as it comes so that a bad item is reported before a later failure of
  // the iteration.
  PyRef items;
  PyObject* const* sources = nullptr;
  std::size_t count = 0;
  bool reference_while_reading = false;
  if (PyTuple_CheckExact(given) || PyList_CheckExact(given)) {
    count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(given));
    sources = PySequence_Fast_ITEMS(given);
    reference_while_reading = PyList_CheckExact(given);
    items = reference_while_reading ? PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)))
                                    : PyRef::borrow(given);
    if (!items) return failed();
  } else {
    // The length is only a hint, and may be a lie: capped, so that a huge
    // __len__ cannot make the reservation itself fail.
    constexpr Py_ssize_t largest_reservation = Py_ssize_t{1} << 20;
    std::vector<PyRef> iterated;
    const Py_ssize_t size_hint = PySequence_Size(given);
    if (size_hint < 0) {
      if (!pending_error_is_step_failure({PyExc_Exception})) return failed();
      PyErr_Clear();
    } else {
      iterated.reserve(static_cast<std::size_t>(std::min(size_hint, largest_reservation)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(given));
    if (!iterator) return failed();
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
      std::string_view text;
      if (!read_text_of_item(item.get(), text)) return failed();
      iterated.push_back(std::move(item));
    }
    if (PyErr_Occurred()) return failed();
    count = iterated.size();
    items = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!items) return failed();
    for (std::size_t i = 0; i < count; ++i) {
      PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), iterated[i].release());
    }
    sources = PySequence_Fast_ITEMS(items.get());
  }
  // One pass over the items, each read once: nothing in it runs Python code,
  // so the list cannot change under it.
  UninitialisedArray<std::string_view> texts(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* const item = sources[i];
    if (!read_text_of_item(item, texts[i])) return failed();
    if (reference_while_reading) PyTuple_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), Py_NewRef(item));
  }
  return TextList(std::move(items), std::move(texts));
}

std::optional<std::uint64_t> UnsignedArgument::convert(PyObject* given, const char* parameter) {
  PyRef index;
  PyObject* number = given;
  if (!PyLong_Check(given)) {
    index = PyRef::steal(PyNumber_Index(given));
    if (!index) {
      prefix_argument_error(parameter);
      return std::nullopt;
    }
    number = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(number);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}


std::optional<std::uint64_t> CountArgument::convert(PyObject* given, const char* parameter) {
  const std::optional<IndexValue> index = index_value(given, parameter);
  if (!index) return std::nullopt;
  if (index->overflow < 0 || (index->overflow == 0 && index->value < 1)) {
    PyErr_Format(PyExc_ValueError, "%s must be at least 1, got %R", parameter, index->number.get());
    return std::nullopt;
  }
  return index->overflow > 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(index->value);
}

std::optional<std::uint64_t> convert_bounded(PyObject* given, const char* parameter, std::uint64_t low,
                                             std::uint64_t high) {
  const std::optional<IndexValue> index = index_value(given, parameter);
  if (!index) return std::nullopt;
  const auto value = static_cast<std::uint64_t>(index->value);
  if (index->overflow != 0 || index->value < 0 || value < low || value > high) {
    PyErr_Format(PyExc_ValueError, "%s must be between %llu and %llu, got %R", parameter,
                 static_cast<unsigned long long>(low), static_cast<unsigned long long>(high), index->number.get());
    return std::nullopt;
  }
  return value;
}

std::optional<bool> FlagArgument::convert(PyObject* given, const char* parameter) {
  const int truth = PyObject_IsTrue(given);
  if (truth < 0) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return truth == 1;
}

std::optional<double> SimilarityArgument::convert(PyObject* given, const char* parameter) {
  const PyNumberMethods* number = Py_TYPE(given)->tp_as_number;
  if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
    set_conversion_error(given, real_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  const double value = PyFloat_AsDouble(given);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  if (!similarity_in_range(value, parameter)) return std::nullopt;
  return value;
}

bool similarity_in_range(double value, const char* parameter) {
  if (value >= 0.0 && value <= 1.0) return true;
  PyRef shown = PyRef::steal(PyFloat_FromDouble(value));
  if (shown) PyErr_Format(PyExc_ValueError, "%s must be between 0 and 1, got %R", parameter, shown.get());
  return false;
}

std::optional<FileSystemPath> PathArgument::convert(PyObject* given, const char* parameter) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(given, &converted)) {
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return FileSystemPath{PyRef::borrow(given), PyRef::steal(converted)};
}

BytesView::BytesView(std::unique_ptr<Py_buffer> view) noexcept
    : view_(std::move(view)), bytes_(static_cast<const std::byte*>(view_->buf), static_cast<std::size_t>(view_->len)) {}

BytesView::~BytesView() {
  if (view_) PyBuffer_Release(view_.get());
}

std::optional<BytesView> BytesArgument::convert(PyObject* given, const char* parameter) {
  auto view = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(given, view.get(), PyBUF_SIMPLE) < 0) {
    // Only the refusal of the buffer protocol is this conversion's failure.
    if (!pending_error_is_step_failure({PyExc_TypeError, PyExc_BufferError})) return std::nullopt;
    PyErr_Clear();
    set_conversion_error(given, bytes_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  return BytesView(std::move(view));
}

void BytesArgument::write_default(std::string& text, Default value) {
  text += "b\"";
  text += value;
  text += '"';
}

}  // namespace pirovex
