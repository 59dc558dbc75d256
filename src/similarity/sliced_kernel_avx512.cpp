// The sliced kernel's 512-bit steps: carry-save counters over whole planes,
// with three-input logic in one instruction each.
#include "similarity/sliced_kernel.hpp"

#include "similarity/target_region.hpp"

// Counts the set bits a query shares with 512 library rows at once and turns the counts into
// similarities. Both entry points add bit planes with count_common over Avx512Lanes.
// count_lane_block_avx512 keeps the sliced counts and a lane mask, while score_lane_block_avx512
// widens them to numbers and divides. The counter header is included inside the target region so
// that its templates are compiled for these instructions too, and the standard headers stay
// outside it.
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
  // Bit n of the constant is the result for inputs a, b, c read as the binary number n. 0xe8 has
  // bits 3, 5, 6 and 7 set, the cases with two or more ones: the carry of a full adder.
  static Vector majority(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi64(a, b, c, 0xe8); }
  // 0x96 has bits 1, 2, 4 and 7 set, the cases with an odd number of ones: the sum bit of the same
  // adder.
  static Vector parity(Vector a, Vector b, Vector c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
  // An aligned load: planes must start on a 64-byte boundary and offsets must keep to it, or the
  // load faults.
  static Vector load(const std::uint64_t* words) { return _mm512_load_si512(words); }
};

// The counts of the 512 lanes as bytes: each word of a counter bit is a mask
// of 64 lanes, and its weight is added to the bytes of those lanes.
inline void counts_to_bytes(const SlicedCounter<Avx512Lanes>& counter,
                            std::uint8_t (&counts)[lane_block_rows]) {
  alignas(64) std::uint64_t lane_masks[sliced_counter_bits][plane_words];
  for (int i = 0; i < sliced_counter_bits; ++i) _mm512_store_si512(lane_masks[i], counter.bits[i]);
#pragma GCC unroll 8
  for (std::size_t word = 0; word < plane_words; ++word) {
    __m512i bytes = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int i = 0; i < sliced_counter_bits; ++i) {
      // A lane with counter bits 0 and 2 set gains 1 and then 4, giving 5; lanes whose mask bit is
      // clear keep their byte.
      const __m512i weight = _mm512_set1_epi8(static_cast<char>(1 << i));
      bytes = _mm512_mask_add_epi8(bytes, lane_masks[i][word], bytes, weight);
    }
    // Also an aligned store, so the caller's count array needs 64-byte alignment.
    _mm512_store_si512(counts + 64 * word, bytes);
  }
}

// At most the counters' limit of positions.
void count_bytes(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                 std::uint8_t (&counts)[lane_block_rows]) {
  counts_to_bytes(count_common<Avx512Lanes>(planes, plane_offsets, count), counts);
}

// Sixteen counts per step, widened to 32 bits so that both count types share the arithmetic below.
inline __m512i load_sixteen(const std::uint8_t* counts) {
  return _mm512_cvtepu8_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(counts)));
}
inline __m512i load_sixteen(const std::uint32_t* counts) { return _mm512_load_si512(counts); }

template <class Count>
void write_similarities(const Count* counts, std::uint32_t query_popcount, const std::uint32_t* library_popcounts,
                        float* similarities, std::size_t row_count, ScoreStores stores) {
  alignas(64) float block_similarities[lane_block_rows];
  // A full block goes straight to the result; a partial one only up to its row count.
  float* const out = row_count == lane_block_rows ? similarities : block_similarities;
  const __m512i query = _mm512_set1_epi32(static_cast<int>(query_popcount));
  // Streaming stores fault on unaligned addresses, so an unaligned result falls back to ordinary
  // ones. Steps of 16 floats are 64 bytes, so checking the start covers the whole block. The fence
  // is left to the caller, as in compare_sliced.
  const bool streaming = stores == ScoreStores::streaming && reinterpret_cast<std::uintptr_t>(out) % 64 == 0;
  for (std::size_t first = 0; first < lane_block_rows; first += 16) {
    const __m512i common = load_sixteen(counts + first);
    // All 512 popcounts are read even for a partial block, so the array must be padded to a whole
    // lane block.
    const __m512i popcounts = _mm512_loadu_si512(library_popcounts + first);
    // Popcounts 40 and 50 with 30 bits in common give a union of 60, hence 0.5.
    const __m512i either = _mm512_sub_epi32(_mm512_add_epi32(query, popcounts), common);
    // Unsigned conversions round like scalar ones.
    const __m512 quotients = _mm512_div_ps(_mm512_cvtepu32_ps(common), _mm512_cvtepu32_ps(either));
    // An empty union would give 0/0, a NaN; the mask turns it into 0.0, as similarity_from_counts
    // does.
    const __m512 values = _mm512_maskz_mov_ps(_mm512_test_epi32_mask(either, either), quotients);
    if (streaming) {
      _mm512_stream_ps(out + first, values);
    } else {
      _mm512_storeu_ps(out + first, values);
    }
  }
  // Copying just row_count values keeps the padding lanes from overwriting whatever follows the
  // row's results.
  if (out == block_similarities) std::copy(block_similarities, block_similarities + row_count, similarities);
}

}  // namespace

void count_lane_block_avx512(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                             std::uint32_t minimum, LaneBlockCounts& counts,
                             std::uint64_t (&reaching)[plane_words]) {
  const SlicedCounter<Avx512Lanes> counter = count_common<Avx512Lanes>(planes, plane_offsets, count);
  // Unaligned stores, so neither output array has to be aligned, unlike the planes.
  for (int i = 0; i < sliced_counter_bits; ++i) _mm512_storeu_si512(counts.bits[i], counter.bits[i]);
  _mm512_storeu_si512(reaching, lanes_reaching(counter, minimum));
}

void score_lane_block_avx512(const std::uint64_t* planes, const LaneBlockQuery& query,
                             const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                             ScoreStores stores) {
  with_common_counts(count_bytes, planes, query, [&](const auto* counts) {
    write_similarities(counts, query.popcount, library_popcounts, similarities, row_count, stores);
  });
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
PIROVEX_IGNORE_UNDEFINED_PASS_THROUGH_END
