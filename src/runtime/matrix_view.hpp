// The byte matrix view that the NumPy exchange fills and bit packing reads.
// Plain C++.
#pragma once

#include <cstdint>

namespace pirovex {

// A read-only view of a 2-D uint8 matrix of any strides (in elements, may be
// negative or zero). Element (i, j) is data[i * row_stride + j * column_stride].
struct ByteMatrixView {
  const std::uint8_t* data = nullptr;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
};

}  // namespace pirovex
