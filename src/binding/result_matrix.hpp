// A zero-filled row-major matrix in memory of our own, built by a kernel and
// later handed to NumPy without a copy. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "binding/internal_failure.hpp"

namespace pirovex {

struct FreeWithStdFree {
  void operator()(void* data) const noexcept { std::free(data); }
};

template <class T>
class ResultMatrix {
 public:
  // Sizes of 2^63 or more cannot be any buffer (NumPy shapes are signed):
  // an internal failure. Anything smaller that the allocator refuses is
  // std::bad_alloc, which the boundary raises as MemoryError.
  ResultMatrix(std::uint64_t rows, std::uint64_t columns) : rows_(rows), columns_(columns) {
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (rows >= limit || columns >= limit) {
      fail("matrix of " + std::to_string(rows) + " x " + std::to_string(columns) +
           " elements is larger than any buffer can be");
    }
    const std::uint64_t elements = rows * columns;
    if (columns != 0 && elements / columns != rows) throw std::bad_alloc();
    // The row stride in bytes must fit NumPy's signed sizes too.
    constexpr std::uint64_t byte_limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T);
    if (elements > byte_limit || columns > byte_limit) throw std::bad_alloc();
    // calloc: the zero pages come from the kernel, no separate fill pass.
    void* data = std::calloc(elements == 0 ? 1 : elements, sizeof(T));
    if (data == nullptr) throw std::bad_alloc();
    data_.reset(data);
  }

  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t columns() const noexcept { return columns_; }
  T* data() noexcept { return static_cast<T*>(data_.get()); }
  const T* data() const noexcept { return static_cast<const T*>(data_.get()); }
  std::span<T> row(std::size_t index) noexcept {
    return {data() + index * columns_, static_cast<std::size_t>(columns_)};
  }

  // Gives up ownership; the caller frees the buffer with std::free.
  void* release() noexcept { return data_.release(); }

 private:
  std::uint64_t rows_;
  std::uint64_t columns_;
  std::unique_ptr<void, FreeWithStdFree> data_;
};

}  // namespace pirovex
