// Tanimoto similarities of packed rows and the choice of their popcount kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/result_matrix.hpp"
#include "similarity/packing.hpp"

namespace pirovex {

// common / union in float32, 0.0 when the union is empty: the one formula
// of every similarity the system reports.
inline float similarity_from_counts(std::uint32_t common, std::uint32_t either) {
  if (either == 0) return 0.0f;
  return static_cast<float>(common) / static_cast<float>(either);
}

// common / union in float32, 0.0 when the union is empty.
float tanimoto_packed(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t words);

// Fills the (query.rows, library.rows) matrix `similarities` on the pool; the
// caller has it before packing, so that a size no buffer can hold fails
// before any work. Both matrices have the same words_per_row.
void tanimoto_matrix(const PackedMatrix& query, const PackedMatrix& library, ResultMatrix<float>& similarities);

// Name of the popcount kernel chosen for this machine ("serial", "popcnt",
// "avx2", "avx512", "sliced", "sliced_avx512"); PIROVEX_KERNEL forces one by name if the CPU can run it,
// and any other nonempty value is reported on standard error.
std::string_view tanimoto_kernel_name();

namespace detail {

// The sliced kernels compare query rows with at most this many set bits
// against a bit-transposed copy of the library, and the others as the pair
// kernel of their width does; it transposes the library only for at least this many such rows.
inline constexpr std::uint32_t sliced_query_bits_limit = 127;
inline constexpr std::size_t sliced_minimum_query_rows = 16;

// Every kernel, fastest first, and those this CPU can run.
std::vector<std::string_view> kernel_names();
std::vector<std::string_view> runnable_kernel_names();

// The kernel used when PIROVEX_KERNEL has the value `requested` (null when
// unset): that one if it exists and this CPU can run it, else the fastest.
std::string_view choose_kernel_name(const char* requested);

// tanimoto_matrix with the named kernel, which must be runnable here.
ResultMatrix<float> tanimoto_matrix_with_kernel(std::string_view kernel_name,
                                                const PackedMatrix& query,
                                                const PackedMatrix& library);

}  // namespace detail

}  // namespace pirovex
