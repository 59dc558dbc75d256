// Bit packing and the Tanimoto kernel over packed rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "binding/result_matrix.hpp"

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

inline std::uint64_t packed_word_count(std::uint64_t nbits) { return (nbits + 63) / 64; }

// Bit k of the row is bit k % 64 of word k / 64; a nonzero byte is a set bit.
// Element k of the row is row[k * step]. Writes all packed_word_count(nbits)
// entries of `words`, with the bits beyond nbits zero.
void pack(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step, std::uint64_t* words);

// Packed rows of a whole matrix, one after another, with the popcount of each
// (so a pair needs only popcount(a AND b): union = |a| + |b| - common).
struct PackedMatrix {
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> popcounts;
  const std::uint64_t* row(std::size_t index) const { return words.data() + index * words_per_row; }
};

// Packs the rows in parallel on the pool.
PackedMatrix pack_matrix(const ByteMatrixView& matrix);

// common / union in float32, 0.0 when the union is empty.
float tanimoto_packed(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t words);

// The full (query.rows, library.rows) similarity matrix, computed on the pool.
// Both matrices have the same words_per_row.
ResultMatrix<float> tanimoto_matrix(const PackedMatrix& query, const PackedMatrix& library);

// Name of the popcount kernel chosen for this machine ("serial", "popcnt",
// "avx2", "sliced"); PIROVEX_KERNEL forces one by name if the CPU can run it.
std::string_view tanimoto_kernel_name();

namespace detail {

// The "sliced" kernel compares query rows with at most this many set bits
// against a bit-transposed copy of the library, and the others as "avx2"
// does; it transposes the library only for at least this many such rows.
inline constexpr std::uint32_t sliced_query_bits_limit = 127;
inline constexpr std::size_t sliced_minimum_query_rows = 16;

// The kernels this CPU can run, slowest first.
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
