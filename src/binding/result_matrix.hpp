// A zero-filled row-major matrix in memory of our own, built by a kernel and
// later handed to NumPy without a copy. Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace pirovex {

// A zero-filled buffer and the routine that frees it. Large buffers are
// mapped on huge pages: a fingerprint matrix of a million rows is 2 GB, and
// workers writing it through 4 KiB page faults spend more time in the
// kernel's fault path (and its per-process lock) than in fingerprinting.
class ZeroedBuffer {
 public:
  using FreeRoutine = void (*)(void* start, std::size_t bytes);

  // std::bad_alloc when the memory cannot be had.
  explicit ZeroedBuffer(std::size_t bytes);
  ZeroedBuffer(ZeroedBuffer&& other) noexcept
      : start_(std::exchange(other.start_, nullptr)), bytes_(other.bytes_), free_(other.free_) {}
  ZeroedBuffer& operator=(ZeroedBuffer&&) = delete;
  ~ZeroedBuffer() {
    if (start_ != nullptr) free_(start_, bytes_);
  }

  void* data() const noexcept { return start_; }
  std::size_t bytes() const noexcept { return bytes_; }
  FreeRoutine free_routine() const noexcept { return free_; }
  // Gives up ownership; the new owner calls free_routine()(start, bytes()).
  void* release() noexcept { return std::exchange(start_, nullptr); }

 private:
  void* start_;
  std::size_t bytes_;
  FreeRoutine free_;
};

// Bytes of a rows x columns matrix, with the failures described below.
std::size_t result_matrix_bytes(std::uint64_t rows, std::uint64_t columns, std::size_t element_size);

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
  ZeroedBuffer& buffer() noexcept { return buffer_; }

 private:
  std::uint64_t rows_;
  std::uint64_t columns_;
  ZeroedBuffer buffer_;
};

}  // namespace pirovex
