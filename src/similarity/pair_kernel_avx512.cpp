// The "avx512" pair kernel: each query vector is loaded once for eight library
// rows, and vpopcntq counts the bits of each word.
#include "similarity/pair_kernels.hpp"

#include "similarity/target_region.hpp"

PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_BEGIN
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

PIROVEX_TARGET_REGION_BEGIN("avx512f,avx512vl,avx512bw,avx512vpopcntdq")

namespace pirovex::similarity {
namespace {

constexpr std::size_t avx512_group = 8;

// Lane k of the result is the sum of the lanes of sums[k].
inline __m512i sum_each(const __m512i (&sums)[avx512_group]) {
  // Pairs of inputs first, within each 128-bit lane; then 128-bit lanes.
  __m512i pairs[avx512_group / 2];
  for (std::size_t k = 0; k < avx512_group / 2; ++k) {
    pairs[k] = _mm512_add_epi64(_mm512_unpacklo_epi64(sums[2 * k], sums[2 * k + 1]),
                                _mm512_unpackhi_epi64(sums[2 * k], sums[2 * k + 1]));
  }
  const __m512i quads01 = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[0], pairs[1], 0x88),
                                           _mm512_shuffle_i64x2(pairs[0], pairs[1], 0xdd));
  const __m512i quads23 = _mm512_add_epi64(_mm512_shuffle_i64x2(pairs[2], pairs[3], 0x88),
                                           _mm512_shuffle_i64x2(pairs[2], pairs[3], 0xdd));
  return _mm512_add_epi64(_mm512_shuffle_i64x2(quads01, quads23, 0x88),
                          _mm512_shuffle_i64x2(quads01, quads23, 0xdd));
}

// Similarities of the query row against eight library rows: the query vector
// is loaded once for eight pairs, and the eight counts are reduced and
// divided together.
inline __m256 compare_group_avx512(const RowRun& run, const std::uint64_t* const (&rows)[avx512_group],
                                   __m256i library_popcounts) {
  const std::size_t full_vectors = run.words / 8;
  __m512i sums[avx512_group];
  for (__m512i& sum : sums) sum = _mm512_setzero_si512();
  for (std::size_t v = 0; v < full_vectors; ++v) {
    const __m512i query = _mm512_loadu_si512(run.query_row + 8 * v);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < avx512_group; ++k) {
      const __m512i common = _mm512_and_si512(query, _mm512_loadu_si512(rows[k] + 8 * v));
      sums[k] = _mm512_add_epi64(sums[k], _mm512_popcnt_epi64(common));
    }
  }
  if (run.words % 8 != 0) {
    // Masked-off words are not read, so the loads stay inside the rows.
    const auto tail = static_cast<__mmask8>((1u << (run.words % 8)) - 1);
    const __m512i query = _mm512_maskz_loadu_epi64(tail, run.query_row + 8 * full_vectors);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < avx512_group; ++k) {
      const __m512i row_tail = _mm512_maskz_loadu_epi64(tail, rows[k] + 8 * full_vectors);
      const __m512i common = _mm512_and_si512(query, row_tail);
      sums[k] = _mm512_add_epi64(sums[k], _mm512_popcnt_epi64(common));
    }
  }
  // Truncating to 32 bits gives the wrapping 32-bit counts.
  const __m256i common = _mm512_cvtepi64_epi32(sum_each(sums));
  const __m256i either = _mm256_sub_epi32(
      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(run.query_popcount)), library_popcounts), common);
  // Unsigned conversions round like scalar ones.
  const __m256 quotients = _mm256_div_ps(_mm256_cvtepu32_ps(common), _mm256_cvtepu32_ps(either));
  return _mm256_maskz_mov_ps(_mm256_test_epi32_mask(either, either), quotients);
}

}  // namespace

void compare_run_avx512(const RowRun& run) {
  std::size_t first = 0;
  for (; first + avx512_group <= run.library_count; first += avx512_group) {
    const std::uint64_t* const row = run.library_rows + first * run.words;
    const std::uint64_t* rows[avx512_group];
    for (std::size_t k = 0; k < avx512_group; ++k) rows[k] = row + k * run.words;
    const __m256i popcounts =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run.library_popcounts + first));
    _mm256_storeu_ps(run.similarities + first, compare_group_avx512(run, rows, popcounts));
  }
  if (first == run.library_count) return;
  // A short last group repeats its last row and keeps only the real results.
  const std::uint64_t* rows[avx512_group];
  alignas(32) std::uint32_t popcounts[avx512_group];
  for (std::size_t k = 0; k < avx512_group; ++k) {
    const std::size_t index = std::min(first + k, run.library_count - 1);
    rows[k] = run.library_rows + index * run.words;
    popcounts[k] = run.library_popcounts[index];
  }
  const __m256i popcount_vector = _mm256_load_si256(reinterpret_cast<const __m256i*>(popcounts));
  const auto kept = static_cast<__mmask8>((1u << (run.library_count - first)) - 1);
  _mm256_mask_storeu_ps(run.similarities + first, kept, compare_group_avx512(run, rows, popcount_vector));
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_END
