// The pair kernels: one query row against a run of library rows, counting
// popcount(a AND b) per pair. The kernel table names the CPU support each needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pirovex::similarity {

// One query row against a run of consecutive library rows.
struct RowRun {
  const std::uint64_t* query_row;
  std::uint32_t query_popcount;
  const std::uint64_t* library_rows;
  const std::uint32_t* library_popcounts;
  std::size_t library_count;
  std::size_t words;
  float* similarities;
};

using RunKernel = void (*)(const RowRun& run);

// The portable popcount, for any x86-64.
void compare_run_serial(const RowRun& run);
// The popcnt instruction.
void compare_run_popcnt(const RowRun& run);
// Four pairs at a time in 256-bit vectors.
void compare_run_avx2(const RowRun& run);
// Eight pairs at a time in 512-bit vectors with the vpopcntq instruction.
void compare_run_avx512(const RowRun& run);

}  // namespace pirovex::similarity
