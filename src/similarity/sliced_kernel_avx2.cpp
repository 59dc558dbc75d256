// The sliced kernels' AVX2 steps: the bit-plane transpose of a library for
// tanimoto_matrix, and 256-bit carry-save counters over half planes.
#include "similarity/sliced_kernel.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/parallel.hpp"
#include "similarity/block_count.hpp"
#include "similarity/unsigned_to_float_avx2.hpp"

PIROVEX_TARGET_REGION_BEGIN("avx2")

#include "similarity/sliced_counter.hpp"
#include "similarity/target_region.hpp"

namespace pirovex::similarity {
namespace {

// One step of a 16 x 16 byte transpose within each 128-bit lane: pairs of
// vectors interleave their elements of element_bytes bytes. After the steps
// at 1, 2, 4 and 8 bytes, byte i of vector n is byte reverse_4_bits(n) of
// input vector i.
template <int element_bytes>
inline void interleave_pairs(__m256i (&vectors)[16]) {
  __m256i interleaved[16];
  for (int k = 0; k < 8; ++k) {
    const __m256i first = vectors[2 * k];
    const __m256i second = vectors[2 * k + 1];
    if constexpr (element_bytes == 1) {
      interleaved[k] = _mm256_unpacklo_epi8(first, second);
      interleaved[k + 8] = _mm256_unpackhi_epi8(first, second);
    } else if constexpr (element_bytes == 2) {
      interleaved[k] = _mm256_unpacklo_epi16(first, second);
      interleaved[k + 8] = _mm256_unpackhi_epi16(first, second);
    } else if constexpr (element_bytes == 4) {
      interleaved[k] = _mm256_unpacklo_epi32(first, second);
      interleaved[k + 8] = _mm256_unpackhi_epi32(first, second);
    } else {
      interleaved[k] = _mm256_unpacklo_epi64(first, second);
      interleaved[k + 8] = _mm256_unpackhi_epi64(first, second);
    }
  }
  std::copy(interleaved, interleaved + 16, vectors);
}

// The 16 x 16 byte transpose of each lane.
inline void transpose_lanes(__m256i (&vectors)[16]) {
  interleave_pairs<1>(vectors);
  interleave_pairs<2>(vectors);
  interleave_pairs<4>(vectors);
  interleave_pairs<8>(vectors);
}

// Four words of a row at first_word, or zero for a row past the end of the
// library; the mask keeps the load inside the row.
inline __m256i load_chunk(const std::uint64_t* row, std::size_t first_word, __m256i word_mask) {
  if (row == nullptr) return _mm256_setzero_si256();
  return _mm256_maskload_epi64(reinterpret_cast<const long long*>(row + first_word), word_mask);
}

constexpr int reverse_4_bits(int value) {
  return ((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) | ((value & 8) >> 3);
}

// Dword `dword` (32 lanes) of planes 256 chunk up to 256 chunk + 255, each
// plane_words long, from those bits of 32 library rows (null past the end of
// the library); planes past the end of the row are left alone.
void transpose_chunk(const std::uint64_t* const (&rows)[32], std::size_t chunk, std::size_t words,
                     std::size_t dword, std::size_t plane_words, std::uint64_t* planes) {
  const std::size_t first_word = 4 * chunk;
  const auto chunk_words = static_cast<long long>(std::min<std::size_t>(4, words - first_word));
  const __m256i word_mask =
      _mm256_cmpgt_epi64(_mm256_set1_epi64x(chunk_words), _mm256_setr_epi64x(0, 1, 2, 3));
  // Lane 0 of low[i] holds bytes 0-15 of row i and lane 1 those of row i + 16;
  // high[i] the same for bytes 16-31. Then each lane is transposed on its own.
  __m256i low[16];
  __m256i high[16];
  for (int i = 0; i < 16; ++i) {
    const __m256i top = load_chunk(rows[i], first_word, word_mask);
    const __m256i bottom = load_chunk(rows[i + 16], first_word, word_mask);
    low[i] = _mm256_permute2x128_si256(top, bottom, 0x20);
    high[i] = _mm256_permute2x128_si256(top, bottom, 0x31);
  }
  transpose_lanes(low);
  transpose_lanes(high);
  // Vector n now holds byte reverse_4_bits(n) of the 32 rows; bit 7 of each
  // byte goes first, then doubling brings up the lower bits.
  const int chunk_bytes = static_cast<int>(8 * chunk_words);
  for (int n = 0; n < 32; ++n) {
    const int byte = 16 * (n / 16) + reverse_4_bits(n % 16);
    if (byte >= chunk_bytes) continue;
    __m256i bytes = n < 16 ? low[n] : high[n - 16];
    const std::size_t first_plane = 256 * chunk + 8 * static_cast<std::size_t>(byte);
    std::uint64_t* const byte_planes = planes + first_plane * plane_words;
    for (int bit = 7; bit >= 0; --bit) {
      const auto lanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
      std::memcpy(reinterpret_cast<unsigned char*>(byte_planes + bit * plane_words) + 4 * dword, &lanes, 4);
      bytes = _mm256_add_epi8(bytes, bytes);
    }
  }
}

}  // namespace

BitPlanes transpose_library(const PackedMatrix& library) {
  BitPlanes transposed;
  transposed.planes_per_block = library.words_per_row * 64;
  transposed.lane_blocks = blocks_of(library.rows, lane_block_rows);
  const std::size_t block_words = lane_block_words(library.words_per_row);
  constexpr std::size_t line_words = plane_words;
  transposed.storage =
      std::make_unique_for_overwrite<std::uint64_t[]>(transposed.lane_blocks * block_words + line_words - 1);
  const auto misalignment = reinterpret_cast<std::uintptr_t>(transposed.storage.get()) / 8 % line_words;
  transposed.words = transposed.storage.get() + (line_words - misalignment) % line_words;
  transposed.popcounts.assign(transposed.lane_blocks * lane_block_rows, 0);
  std::copy(library.popcounts.begin(), library.popcounts.end(), transposed.popcounts.begin());
  const std::size_t words = library.words_per_row;
  ordered_parallel_map(transposed.lane_blocks, [&](std::size_t block) {
    std::uint64_t* const planes = transposed.words + block * block_words;
    for (std::size_t dword = 0; dword < lane_block_rows / 32; ++dword) {
      const std::size_t first_row = block * lane_block_rows + 32 * dword;
      const std::uint64_t* rows[32];
      for (std::size_t i = 0; i < 32; ++i) {
        rows[i] = first_row + i < library.rows ? library.row(first_row + i) : nullptr;
      }
      for (std::size_t chunk = 0; chunk < blocks_of(words, 4); ++chunk) {
        transpose_chunk(rows, chunk, words, dword, plane_words, planes);
      }
    }
  });
  return transposed;
}

namespace {

struct Avx2Lanes {
  using Vector = __m256i;
  static Vector majority(Vector a, Vector b, Vector c) {
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_xor_si256(a, b)));
  }
  static Vector parity(Vector a, Vector b, Vector c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static Vector load(const std::uint64_t* words) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
  }
};

constexpr std::size_t half_rows = lane_block_rows / 2;

// Byte k of the result is 0xff where bit k of dword `dword` of the plane is set.
inline __m256i expand_bits_to_bytes(__m256i plane, __m256i dword) {
  const __m256i byte_of_bit = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                               2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit_in_byte = _mm256_set1_epi64x(0x8040201008040201);
  const __m256i spread = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(plane, dword), byte_of_bit);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit_in_byte), bit_in_byte);
}

// The counts of 256 lanes as bytes, high counter bit first: doubling and
// subtracting the 0xff (-1) masks adds each bit at its weight.
inline void counts_to_bytes(const SlicedCounter<Avx2Lanes>& counter, std::uint8_t* counts) {
#pragma GCC unroll 8
  for (int dword = 0; dword < 8; ++dword) {
    const __m256i dword_index = _mm256_set1_epi32(dword);
    __m256i bytes = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int i = sliced_counter_bits - 1; i >= 0; --i) {
      bytes = _mm256_add_epi8(bytes, bytes);
      bytes = _mm256_sub_epi8(bytes, expand_bits_to_bytes(counter.bits[i], dword_index));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts + 32 * dword), bytes);
  }
}

// At most the counters' limit of positions; a plane is two vectors, the
// first half of its rows, then the second.
void count_bytes(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                 std::uint8_t (&counts)[lane_block_rows]) {
  for (std::size_t half = 0; half < 2; ++half) {
    counts_to_bytes(count_common<Avx2Lanes>(planes + 4 * half, plane_offsets, count), counts + half_rows * half);
  }
}

inline __m256i load_eight(const std::uint8_t* counts) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(counts)));
}
inline __m256i load_eight(const std::uint32_t* counts) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(counts));
}

template <class Count>
void write_similarities(const Count* counts, std::uint32_t query_popcount, const std::uint32_t* library_popcounts,
                        float* similarities, std::size_t row_count, ScoreStores stores) {
  alignas(32) float block_similarities[lane_block_rows];
  // A full block goes straight to the result; a partial one only up to its row count.
  float* const out = row_count == lane_block_rows ? similarities : block_similarities;
  const __m256i query = _mm256_set1_epi32(static_cast<int>(query_popcount));
  const bool streaming = stores == ScoreStores::streaming && reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
  for (std::size_t first = 0; first < lane_block_rows; first += 8) {
    const __m256i common = load_eight(counts + first);
    const __m256i popcounts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(library_popcounts + first));
    const __m256i either = _mm256_sub_epi32(_mm256_add_epi32(query, popcounts), common);
    const __m256 quotients = _mm256_div_ps(unsigned_to_float(common), unsigned_to_float(either));
    const __m256 empty_union = _mm256_castsi256_ps(_mm256_cmpeq_epi32(either, _mm256_setzero_si256()));
    const __m256 values = _mm256_andnot_ps(empty_union, quotients);
    if (streaming) {
      _mm256_stream_ps(out + first, values);
    } else {
      _mm256_storeu_ps(out + first, values);
    }
  }
  if (out == block_similarities) std::copy(block_similarities, block_similarities + row_count, similarities);
}

}  // namespace

void count_lane_block_avx2(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                           std::uint32_t minimum, LaneBlockCounts& counts, std::uint64_t (&reaching)[plane_words]) {
  for (std::size_t half = 0; half < 2; ++half) {
    const SlicedCounter<Avx2Lanes> counter = count_common<Avx2Lanes>(planes + 4 * half, plane_offsets, count);
    for (int i = 0; i < sliced_counter_bits; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts.bits[i] + 4 * half), counter.bits[i]);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(reaching + 4 * half), lanes_reaching(counter, minimum));
  }
}

void score_lane_block_avx2(const std::uint64_t* planes, const LaneBlockQuery& query,
                           const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                           ScoreStores stores) {
  with_common_counts(count_bytes, planes, query, [&](const auto* counts) {
    write_similarities(counts, query.popcount, library_popcounts, similarities, row_count, stores);
  });
}

}  // namespace pirovex::similarity

PIROVEX_TARGET_REGION_END
