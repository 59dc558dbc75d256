// A column of texts (records/text_column.hpp) given as the tuple
// (data, ends): the bytes of any object with the buffer protocol and a 1-D
// C-contiguous int64 array of ends, held while the call lasts, so workers
// read the texts in place without the interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/converters.hpp"
#include "binding/numpy_exchange.hpp"
#include "records/text_column.hpp"

namespace pirovex {

struct TextColumnBorrow {
  BytesView data;
  VectorBorrow<std::int64_t> ends;
  records::TextColumnView texts;

  std::size_t size() const noexcept { return texts.size(); }
  std::string_view operator[](std::size_t index) const noexcept { return texts[index]; }
};

inline constexpr const char* text_column_label = "tuple[bytes, numpy.ndarray[int64, ndim=1]]";

// TypeError for another object; ValueError, from the column's one rule, for
// ends that do not fit the data.
struct TextColumnArgument {
  using Value = TextColumnBorrow;
  using Default = NoDefault;
  static std::optional<Value> convert(PyObject* given, const char* parameter);
};

}  // namespace pirovex
