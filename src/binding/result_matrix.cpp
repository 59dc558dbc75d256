// Result buffers: zero-filled memory, on huge pages when large.
#include "binding/result_matrix.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "binding/internal_failure.hpp"

namespace pirovex {

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// Below this a huge page would mostly hold zeros that nobody asked for.
constexpr std::size_t mapping_threshold = std::size_t{8} << 20;

void free_with_std_free(void* start, std::size_t) { std::free(start); }

void free_mapping(void* start, std::size_t bytes) { ::munmap(start, bytes); }

// Maps bytes (a multiple of the huge page size) at a huge-page boundary, so
// that the kernel can back it with huge pages; fresh mappings read as zero.
void* map_aligned(std::size_t bytes) {
  const std::size_t padded = bytes + huge_page_bytes;
  void* mapping = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto address = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (address + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
  if (aligned > address) ::munmap(mapping, aligned - address);
  const std::uintptr_t tail = aligned + bytes;
  if (address + padded > tail) ::munmap(reinterpret_cast<void*>(tail), address + padded - tail);
  void* start = reinterpret_cast<void*>(aligned);
  ::madvise(start, bytes, MADV_HUGEPAGE);  // advice only: a refusal costs speed, not correctness
  return start;
}

}  // namespace

ZeroedBuffer::ZeroedBuffer(std::size_t bytes) : start_(nullptr), bytes_(bytes), free_(free_with_std_free) {
  if (bytes >= mapping_threshold && bytes <= std::numeric_limits<std::size_t>::max() - 2 * huge_page_bytes) {
    bytes_ = (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    start_ = map_aligned(bytes_);
    free_ = free_mapping;
    return;
  }
  // calloc: small buffers come zeroed from the allocator, no separate pass.
  start_ = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (start_ == nullptr) throw std::bad_alloc();
}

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
