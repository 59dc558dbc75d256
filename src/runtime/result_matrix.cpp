// The sizes a result matrix may have.
#include "runtime/result_matrix.hpp"

#include <limits>
#include <new>
#include <string>

#include "runtime/internal_failure.hpp"

namespace pirovex {

std::size_t result_matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::size_t element_size) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (rows >= limit || columns >= limit) {
    fail("matrix of " + std::to_string(rows) + " x " + std::to_string(columns) +
         " elements is larger than any buffer can be");
  }
  // The row stride in bytes must fit NumPy's signed sizes too.
  const std::uint64_t byte_limit = std::numeric_limits<std::ptrdiff_t>::max() / element_size;
  if (columns > byte_limit || (columns != 0 && rows > byte_limit / columns)) throw std::bad_alloc();
  return static_cast<std::size_t>(rows * columns * element_size);
}

}  // namespace pirovex
