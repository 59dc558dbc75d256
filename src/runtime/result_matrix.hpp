// A row-major matrix in memory of our own, built by a kernel and later handed
// to NumPy without a copy. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/result_buffer.hpp"

namespace pirovex {

// Bytes of a rows x columns matrix, with the failures described below.
std::size_t result_matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::size_t element_size);

// Its elements are unspecified when it is made (its buffer may have held an
// earlier result): the kernel that builds it writes every element, the zeros
// of unparsable rows and of one-hot features included.
template <class T>
class ResultMatrix {
 public:
  // Sizes of 2^63 or more cannot be any buffer (NumPy shapes are signed):
  // an internal failure. Anything smaller that cannot be had is
  // std::bad_alloc, which the boundary raises as MemoryError.
  ResultMatrix(std::uint64_t rows, std::uint64_t columns)
      : rows_(rows), columns_(columns), buffer_(result_matrix_bytes(rows, columns, sizeof(T))) {}

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t columns() const noexcept { return columns_; }
  T* data() noexcept { return static_cast<T*>(buffer_.data()); }
  const T* data() const noexcept { return static_cast<const T*>(buffer_.data()); }
  std::span<T> row(std::size_t index) noexcept {
    return {data() + index * columns_, static_cast<std::size_t>(columns_)};
  }
  ResultBuffer& buffer() noexcept { return buffer_; }

 private:
  std::uint64_t rows_;
  std::uint64_t columns_;
  ResultBuffer buffer_;
};

}  // namespace pirovex
