/*
 * Turns a Python (data, ends) pair into a borrowed text column, checking tuple shape, bytes, ends
 * and their fit in that order and returning nullopt at the first failure.
 */
#include "binding/text_column_argument.hpp"

#include <utility>

#include "binding/boundary.hpp"

namespace pirovex {

std::optional<TextColumnBorrow> TextColumnArgument::convert(PyObject* given, const char* parameter) {
  // PyTuple_GET_ITEM below checks neither type nor bounds, so this test must come first; a
  // two-item list is refused.
  if (!PyTuple_Check(given) || PyTuple_GET_SIZE(given) != 2) {
    set_conversion_error(given, text_column_label);
    prefix_argument_error(parameter);
    return std::nullopt;
  }
  std::optional<BytesView> data = BytesArgument::convert(PyTuple_GET_ITEM(given, 0), parameter);
  if (!data) return std::nullopt;
  std::optional<VectorBorrow<std::int64_t>> ends = VectorArgument<std::int64_t>::convert(PyTuple_GET_ITEM(given, 1),
                                                                                           parameter);
  if (!ends) return std::nullopt;
  const std::string_view bytes(reinterpret_cast<const char*>(data->bytes().data()), data->bytes().size());
  if (const std::optional<std::string> refusal = records::column_refusal(bytes.size(), ends->values)) {
    set_error_message(PyExc_ValueError, std::string(parameter) + ": " + *refusal);
    return std::nullopt;
  }
  const records::TextColumnView texts{bytes, ends->values};
  // texts only points into memory owned by the two Python objects, so their holders must travel
  // with it.
  return TextColumnBorrow{std::move(*data), std::move(*ends), texts};
}

}  // namespace pirovex
