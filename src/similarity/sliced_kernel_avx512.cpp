// The sliced kernel's 512-bit steps: carry-save counters over lane blocks of
// 512 rows, with three-input logic in one instruction each. The transpose and
// the sparse positions are the AVX2 ones, which every AVX-512 CPU runs.
#include "similarity/sliced_kernel.hpp"

#include "similarity/target_region.hpp"

PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_BEGIN
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

PIROVEX_TARGET_REGION_BEGIN("avx512f,avx512vl,avx512bw")

#include "similarity/sliced_counter.hpp"

namespace pirovex::similarity {
namespace {

struct Avx512Lanes {
  using Vector = __m512i;
  static Vector majority(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi64(a, b, c, 0xe8); }
  static Vector parity(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  static Vector plane_at(const std::uint64_t* planes, std::uint32_t position) {
    return _mm512_load_si512(planes + 8 * std::size_t{position});
  }
};

constexpr std::size_t lane_block_rows = avx512_lane_block_rows;

// The counts of the 512 lanes as bytes: each word of a counter bit is a mask
// of 64 lanes, and its weight is added to the bytes of those lanes.
inline void counts_to_bytes(const SlicedCounter<Avx512Lanes>& counter,
                            std::uint8_t (&counts)[lane_block_rows]) {
  alignas(64) std::uint64_t lane_masks[sliced_counter_bits][lane_block_rows / 64];
  for (int i = 0; i < sliced_counter_bits; ++i) _mm512_store_si512(lane_masks[i], counter.bits[i]);
#pragma GCC unroll 8
  for (std::size_t word = 0; word < lane_block_rows / 64; ++word) {
    __m512i bytes = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int i = 0; i < sliced_counter_bits; ++i) {
      const __m512i weight = _mm512_set1_epi8(static_cast<char>(1 << i));
      bytes = _mm512_mask_add_epi8(bytes, lane_masks[i][word], bytes, weight);
    }
    _mm512_store_si512(counts + 64 * word, bytes);
  }
}

}  // namespace

void compare_lane_block_avx512(const BitPlanes& library, std::size_t block, const std::uint32_t* positions,
                               std::uint32_t count, std::uint32_t query_popcount, float* similarities,
                               std::size_t row_count) {
  alignas(64) std::uint8_t counts[lane_block_rows];
  counts_to_bytes(count_common<Avx512Lanes>(library.block(block), positions, count), counts);
  alignas(64) float block_similarities[lane_block_rows];
  // A full block goes straight to the result; the last one only up to the library's end.
  float* const out = row_count == lane_block_rows ? similarities : block_similarities;
  const std::uint32_t* const library_popcounts = library.popcounts.data() + block * lane_block_rows;
  const __m512i query = _mm512_set1_epi32(static_cast<int>(query_popcount));
  // The result is written once and not read back here: streaming stores
  // spare reading its lines into the cache first.
  const bool aligned = reinterpret_cast<std::uintptr_t>(out) % 64 == 0;
  for (std::size_t first = 0; first < lane_block_rows; first += 16) {
    const __m512i common =
        _mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(counts + first)));
    const __m512i popcounts = _mm512_loadu_si512(library_popcounts + first);
    const __m512i either = _mm512_sub_epi32(_mm512_add_epi32(query, popcounts), common);
    // Unsigned conversions round like scalar ones.
    const __m512 quotients = _mm512_div_ps(_mm512_cvtepi32_ps(common), _mm512_cvtepu32_ps(either));
    const __m512 values = _mm512_maskz_mov_ps(_mm512_test_epi32_mask(either, either), quotients);
    if (aligned) {
      _mm512_stream_ps(out + first, values);
    } else {
      _mm512_storeu_ps(out + first, values);
    }
  }
  if (out == block_similarities) std::copy(block_similarities, block_similarities + row_count, similarities);
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_END
