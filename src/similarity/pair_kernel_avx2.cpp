// The "avx2" pair kernel: each query vector is loaded once for four library
// rows, and bits are counted per byte by nibble lookup.
#include "similarity/pair_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "similarity/unsigned_to_float_avx2.hpp"
#include "similarity/target_region.hpp"

PIROVEX_TARGET_REGION_BEGIN("avx2")

namespace pirovex::similarity {
namespace {

// Bit count of every byte, by looking up both nibbles.
inline __m256i count_bits_per_byte(__m256i bytes) {
  const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(bytes, low_nibbles);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibbles);
  return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low),
                         _mm256_shuffle_epi8(nibble_counts, high));
}

inline __m256i vector_at(const std::uint64_t* row, std::size_t index) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * index));
}

// The words after the last full vector; the mask keeps the loads inside the row.
inline __m256i tail_at(const std::uint64_t* row, std::size_t index, __m256i mask) {
  return _mm256_maskload_epi64(reinterpret_cast<const long long*>(row + 4 * index), mask);
}

constexpr std::size_t avx2_group = 4;

// Similarities of the query row against four library rows: the query vector
// is loaded once for four pairs, and the four counts are reduced and divided
// together.
inline __m128 compare_group_avx2(const RowRun& run, const std::uint64_t* const (&rows)[avx2_group],
                                 __m128i library_popcounts) {
  // A byte counter gains at most 8 per vector, so it holds 31 vectors.
  constexpr std::size_t vectors_per_flush = 31;
  const std::size_t full_vectors = run.words / 4;
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums[avx2_group] = {zero, zero, zero, zero};
  for (std::size_t begin = 0; begin < full_vectors; begin += vectors_per_flush) {
    const std::size_t end = std::min(full_vectors, begin + vectors_per_flush);
    __m256i byte_counts[avx2_group] = {zero, zero, zero, zero};
    for (std::size_t v = begin; v < end; ++v) {
      const __m256i query = vector_at(run.query_row, v);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < avx2_group; ++k) {
        const __m256i common = _mm256_and_si256(query, vector_at(rows[k], v));
        byte_counts[k] = _mm256_add_epi8(byte_counts[k], count_bits_per_byte(common));
      }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < avx2_group; ++k) {
      sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(byte_counts[k], zero));
    }
  }
  if (run.words % 4 != 0) {
    const auto tail_words = static_cast<long long>(run.words % 4);
    const __m256i tail_mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(tail_words), _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256i query = tail_at(run.query_row, full_vectors, tail_mask);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < avx2_group; ++k) {
      const __m256i common = _mm256_and_si256(query, tail_at(rows[k], full_vectors, tail_mask));
      sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(count_bits_per_byte(common), zero));
    }
  }
  // The lanes of sums[k] add up to common count k: fold the four into one vector.
  const __m256i pairs01 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[0], sums[1]),
                                           _mm256_unpackhi_epi64(sums[0], sums[1]));
  const __m256i pairs23 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[2], sums[3]),
                                           _mm256_unpackhi_epi64(sums[2], sums[3]));
  const __m256i totals = _mm256_add_epi64(_mm256_permute2x128_si256(pairs01, pairs23, 0x20),
                                          _mm256_permute2x128_si256(pairs01, pairs23, 0x31));
  // Truncating to 32 bits gives the wrapping 32-bit counts.
  const __m128i common = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(totals, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  const __m128i either = _mm_sub_epi32(
      _mm_add_epi32(_mm_set1_epi32(static_cast<int>(run.query_popcount)), library_popcounts), common);
  const __m128 quotients = _mm_div_ps(unsigned_to_float(common), unsigned_to_float(either));
  const __m128 empty_union = _mm_castsi128_ps(_mm_cmpeq_epi32(either, _mm_setzero_si128()));
  return _mm_andnot_ps(empty_union, quotients);
}

}  // namespace

void compare_run_avx2(const RowRun& run) {
  std::size_t first = 0;
  for (; first + avx2_group <= run.library_count; first += avx2_group) {
    const std::uint64_t* const row = run.library_rows + first * run.words;
    const std::uint64_t* const rows[avx2_group] = {row, row + run.words, row + 2 * run.words,
                                                   row + 3 * run.words};
    const __m128i popcounts =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.library_popcounts + first));
    _mm_storeu_ps(run.similarities + first, compare_group_avx2(run, rows, popcounts));
  }
  if (first == run.library_count) return;
  // A short last group repeats its last row and keeps only the real results.
  const std::uint64_t* rows[avx2_group];
  alignas(16) std::uint32_t popcounts[avx2_group];
  for (std::size_t k = 0; k < avx2_group; ++k) {
    const std::size_t index = std::min(first + k, run.library_count - 1);
    rows[k] = run.library_rows + index * run.words;
    popcounts[k] = run.library_popcounts[index];
  }
  alignas(16) float similarities[avx2_group];
  const __m128i popcount_vector = _mm_load_si128(reinterpret_cast<const __m128i*>(popcounts));
  _mm_store_ps(similarities, compare_group_avx2(run, rows, popcount_vector));
  std::copy(similarities, similarities + (run.library_count - first), run.similarities + first);
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
