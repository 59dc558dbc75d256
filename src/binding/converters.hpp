// The converters of the kinds of argument the package takes, for
// Parameter<...> declarations (see arguments.hpp). Each range rule is
// checked here, once, with one message. NumPy matrices are converted in
// numpy_exchange.hpp, molecules beside their class.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/py_ref.hpp"
#include "runtime/result_buffer.hpp"

namespace pirovex {

// A str: its UTF-8 bytes, read in place (valid while the object lives).
struct TextArgument {
  using Value = std::string_view;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// The UTF-8 bytes of every text of a sequence, read in place by workers
// without the interpreter. Every item is referenced for the list's whole
// life, so nothing Python code does meanwhile (a __index__ of a later
// argument or a signal handler emptying the list, items made on access)
// frees a text.
// An ASCII str is its own UTF-8; any other str keeps the UTF-8 made by the
// first conversion until it dies. Destroy with the interpreter lock held.
class TextList {
 public:
  TextList(PyRef items, UninitialisedArray<std::string_view> texts)
      : items_(std::move(items)), texts_(std::move(texts)) {}

  std::size_t size() const noexcept { return texts_.size(); }
  std::string_view operator[](std::size_t index) const noexcept { return texts_[index]; }

 private:
  PyRef items_;  // the given list or tuple, or a tuple of the items
  UninitialisedArray<std::string_view> texts_;
};

// Any sequence of str but a str itself.
struct TextListArgument {
  using Value = TextList;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// What the unsigned kinds share: their values and defaults, written in decimal.
struct UnsignedDefault {
  using Value = std::uint64_t;
  using Default = std::uint64_t;
  static Value from_default(Default value) { return value; }
  static void write_default(std::string& text, Default value) { text += std::to_string(value); }
};

// An int or any object with __index__, from 0 to 2^64 - 1; outside that
// range the interpreter's OverflowError.
struct UnsignedArgument : UnsignedDefault {
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// A count of at least 1 (a k of best hits): any object with __index__;
// ValueError "{parameter} must be at least 1, got {value}" below 1; counts
// beyond 2^64 - 1 mean as many as there are.
struct CountArgument : UnsignedDefault {
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// An int or any object with __index__, from `low` to `high`: ValueError
// "{parameter} must be between {low} and {high}, got {value}" outside.
std::optional<std::uint64_t> convert_bounded(PyObject* given, const char* parameter, std::uint64_t low,
                                             std::uint64_t high);

template <std::uint64_t low, std::uint64_t high>
struct BoundedArgument : UnsignedDefault {
  static_assert(low <= high && high <= std::uint64_t{1} << 62);
  static std::optional<Value> convert(PyObject* given, const char* parameter) {
    return convert_bounded(given, parameter, low, high);
  }
};

// A yes-or-no option: any object, by its truth value.
struct FlagArgument {
  using Value = bool;
  using Default = bool;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
  static Value from_default(Default value) { return value; }
  static void write_default(std::string& text, Default value) { text += value ? "True" : "False"; }
};

// A similarity from 0 to 1: any real number with __float__ or __index__
// (NumPy's float and integer scalars included); ValueError
// "{parameter} must be between 0 and 1, got {value}" outside, NaN included.
struct SimilarityArgument {
  using Value = double;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// Its range rule: false, with that ValueError set, outside.
bool similarity_in_range(double value, const char* parameter);

// A file-system path: a str, bytes or any os.PathLike, as the bytes the
// system calls take, with the object given for messages naming it.
struct FileSystemPath {
  PyRef given;
  PyRef encoded;  // bytes, NUL-terminated

  const char* c_str() const noexcept { return PyBytes_AS_STRING(encoded.get()); }
  std::string_view text() const noexcept {
    return {c_str(), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
  }
};

struct PathArgument {
  using Value = FileSystemPath;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

// The bytes of any object with the buffer protocol (bytes, bytearray, a
// contiguous memoryview), read in place while the view is held, or of the
// declared default.
class BytesView {
 public:
  explicit BytesView(std::string_view fixed) noexcept : bytes_(std::as_bytes(std::span(fixed))) {}
  // Takes over a view that was filled in place (exporters may keep its address).
  explicit BytesView(std::unique_ptr<Py_buffer> view) noexcept;
  BytesView(BytesView&&) noexcept = default;
  BytesView& operator=(BytesView&&) = delete;
  ~BytesView();

  std::span<const std::byte> bytes() const noexcept { return bytes_; }

 private:
  std::unique_ptr<Py_buffer> view_;
  std::span<const std::byte> bytes_;
};

struct BytesArgument {
  using Value = BytesView;
  using Default = std::string_view;  // printable ASCII without quotes or backslashes
  static std::optional<Value> convert(PyObject* given, const char* parameter);
  static Value from_default(Default value) { return BytesView(value); }
  static void write_default(std::string& text, Default value);
};

}  // namespace pirovex
