// Bit packing and Tanimoto similarities. The pair loop runs in a popcount
// kernel chosen once per process from what the CPU offers; the code is built
// for baseline x86-64, so faster kernels carry their own target attribute.
#include "similarity/tanimoto.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "binding/internal_failure.hpp"
#include "binding/parallel.hpp"

namespace pirovex {
namespace {

// Portable popcount: baseline x86-64 has no popcnt instruction.
std::uint32_t count_bits(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555);
  word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
  word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<std::uint32_t>((word * 0x0101010101010101) >> 56);
}

// Counts wrap modulo 2^32, like the 32-bit counters they stand for.
std::uint32_t count_bits(const std::uint64_t* words, std::size_t count) {
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < count; ++w) total += count_bits(words[w]);
  return total;
}

float similarity_from_counts(std::uint32_t common, std::uint32_t either) {
  if (either == 0) return 0.0f;
  return static_cast<float>(common) / static_cast<float>(either);
}

// 64 contiguous bytes to one word: SSE2 is part of baseline x86-64.
std::uint64_t pack_contiguous_word(const std::uint8_t* bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zero_bytes = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
    zero_bytes |= std::uint64_t{mask} << (16 * part);
  }
  return ~zero_bytes;
}

std::uint64_t pack_strided_word(const std::uint8_t* first, unsigned bit_count, std::int64_t step) {
  std::uint64_t word = 0;
  for (unsigned bit = 0; bit < bit_count; ++bit) {
    const std::uint64_t is_set = first[static_cast<std::ptrdiff_t>(bit) * step] != 0 ? 1 : 0;
    word |= is_set << bit;
  }
  return word;
}

// Word `word` of a row: its bits 64 * word up to 64 * word + 63 or nbits - 1.
std::uint64_t pack_word(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step,
                        std::uint64_t word) {
  const std::uint8_t* const first = row + static_cast<std::ptrdiff_t>(word * 64) * step;
  const std::uint64_t bit_count = std::min<std::uint64_t>(64, nbits - 64 * word);
  if (step == 1 && bit_count == 64) return pack_contiguous_word(first);
  return pack_strided_word(first, static_cast<unsigned>(bit_count), step);
}

std::size_t blocks_of(std::size_t count, std::size_t block) { return (count + block - 1) / block; }

// |stride| without overflow for the most negative value.
std::uint64_t stride_length(std::int64_t stride) {
  const auto bits = static_cast<std::uint64_t>(stride);
  return stride < 0 ? 0 - bits : bits;
}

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

void compare_run_serial(const RowRun& run) {
  const std::uint64_t* library_row = run.library_rows;
  for (std::size_t j = 0; j < run.library_count; ++j, library_row += run.words) {
    std::uint32_t common = 0;
    for (std::size_t w = 0; w < run.words; ++w) common += count_bits(run.query_row[w] & library_row[w]);
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

[[gnu::target("popcnt")]] void compare_run_popcnt(const RowRun& run) {
  const std::uint64_t* library_row = run.library_rows;
  for (std::size_t j = 0; j < run.library_count; ++j, library_row += run.words) {
    // Four running counts keep four popcounts in flight.
    std::array<std::uint32_t, 4> counts{};
    std::size_t w = 0;
    for (; w + 4 <= run.words; w += 4) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint64_t common = run.query_row[w + k] & library_row[w + k];
        counts[k] += static_cast<std::uint32_t>(__builtin_popcountll(common));
      }
    }
    for (; w < run.words; ++w) {
      counts[0] += static_cast<std::uint32_t>(__builtin_popcountll(run.query_row[w] & library_row[w]));
    }
    const std::uint32_t common = counts[0] + counts[1] + counts[2] + counts[3];
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

// Bit count of every byte, by looking up both nibbles.
[[gnu::target("avx2")]] inline __m256i count_bits_per_byte(__m256i bytes) {
  const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(bytes, low_nibbles);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibbles);
  return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low),
                         _mm256_shuffle_epi8(nibble_counts, high));
}

// Correctly rounded like a scalar conversion, also for counts of 2^31 and up:
// both 16-bit halves convert exactly, so only the final sum rounds.
[[gnu::target("avx2")]] inline __m128 unsigned_to_float(__m128i values) {
  const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(values, 16));
  const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(values, _mm_set1_epi32(0xffff)));
  return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
}

[[gnu::target("avx2")]] inline __m256 unsigned_to_float(__m256i values) {
  const __m256 high = _mm256_cvtepi32_ps(_mm256_srli_epi32(values, 16));
  const __m256 low = _mm256_cvtepi32_ps(_mm256_and_si256(values, _mm256_set1_epi32(0xffff)));
  return _mm256_add_ps(_mm256_mul_ps(high, _mm256_set1_ps(65536.0f)), low);
}

[[gnu::target("avx2")]] inline __m256i vector_at(const std::uint64_t* row, std::size_t index) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * index));
}

// The words after the last full vector; the mask keeps the loads inside the row.
[[gnu::target("avx2")]] inline __m256i tail_at(const std::uint64_t* row, std::size_t index,
                                               __m256i mask) {
  return _mm256_maskload_epi64(reinterpret_cast<const long long*>(row + 4 * index), mask);
}

constexpr std::size_t avx2_group = 4;

// Similarities of the query row against four library rows: the query vector
// is loaded once for four pairs, and the four counts are reduced and divided
// together.
[[gnu::target("avx2")]] inline __m128 compare_group_avx2(const RowRun& run,
                                                         const std::uint64_t* const (&rows)[avx2_group],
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

[[gnu::target("avx2")]] void compare_run_avx2(const RowRun& run) {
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

// The sliced kernel. A sparse query row with set bits P has
// common(q, l) = sum over p in P of bit p of l, so with the library stored
// bit-transposed (for each bit position a plane: that bit of 256 library rows
// in one vector) the counts of 256 pairs are |P| plane additions into
// bit-sliced counters, a few logic operations per plane. Dense query rows keep
// the avx2 pair loop; both give the same counts, so the same floats.

constexpr std::size_t lane_block_rows = 256;
constexpr std::uint32_t sliced_query_bits_limit = detail::sliced_query_bits_limit;
// The counters hold every count up to the limit.
constexpr int sliced_counter_bits = std::bit_width(sliced_query_bits_limit);
static_assert(sliced_counter_bits <= 8, "counts are expanded to bytes");

// One bit position of a lane block: row r of the block in bit r % 64 of word r / 64.
struct alignas(32) BitPlane {
  std::uint64_t words[lane_block_rows / 64];
};

// The library bit-transposed, lane block after lane block. Rows past the end
// of the library are zero and have popcount 0.
struct BitPlanes {
  std::size_t planes_per_block = 0;
  std::size_t lane_blocks = 0;
  std::unique_ptr<BitPlane[]> planes;
  std::vector<std::uint32_t> popcounts;
  const BitPlane* block(std::size_t index) const { return planes.get() + index * planes_per_block; }
};

// One step of a 16 x 16 byte transpose within each 128-bit lane: pairs of
// vectors interleave their elements of element_bytes bytes. After the steps
// at 1, 2, 4 and 8 bytes, byte i of vector n is byte reverse_4_bits(n) of
// input vector i.
template <int element_bytes>
[[gnu::target("avx2")]] inline void interleave_pairs(__m256i (&vectors)[16]) {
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
[[gnu::target("avx2")]] inline void transpose_lanes(__m256i (&vectors)[16]) {
  interleave_pairs<1>(vectors);
  interleave_pairs<2>(vectors);
  interleave_pairs<4>(vectors);
  interleave_pairs<8>(vectors);
}

// Four words of a row at first_word, or zero for a row past the end of the
// library; the mask keeps the load inside the row.
[[gnu::target("avx2")]] inline __m256i load_chunk(const std::uint64_t* row, std::size_t first_word,
                                                  __m256i word_mask) {
  if (row == nullptr) return _mm256_setzero_si256();
  return _mm256_maskload_epi64(reinterpret_cast<const long long*>(row + first_word), word_mask);
}

constexpr int reverse_4_bits(int value) {
  return ((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) | ((value & 8) >> 3);
}

// Dword `dword` (32 lanes) of planes 256 chunk up to 256 chunk + 255, from
// those bits of 32 library rows (null past the end of the library); planes
// past the end of the row are left alone.
[[gnu::target("avx2")]] void transpose_chunk(const std::uint64_t* const (&rows)[32], std::size_t chunk,
                                             std::size_t words, int dword, BitPlane* planes) {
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
    BitPlane* const byte_planes = planes + 256 * chunk + 8 * static_cast<std::size_t>(byte);
    for (int bit = 7; bit >= 0; --bit) {
      const auto lanes = static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
      std::memcpy(reinterpret_cast<unsigned char*>(byte_planes[bit].words) + 4 * dword, &lanes, 4);
      bytes = _mm256_add_epi8(bytes, bytes);
    }
  }
}

// Every plane of every lane block is written, the zero rows past the end of
// the library included.
BitPlanes transpose_library(const PackedMatrix& library) {
  BitPlanes transposed;
  transposed.planes_per_block = library.words_per_row * 64;
  transposed.lane_blocks = blocks_of(library.rows, lane_block_rows);
  transposed.planes =
      std::make_unique_for_overwrite<BitPlane[]>(transposed.lane_blocks * transposed.planes_per_block);
  transposed.popcounts.assign(transposed.lane_blocks * lane_block_rows, 0);
  std::copy(library.popcounts.begin(), library.popcounts.end(), transposed.popcounts.begin());
  const std::size_t words = library.words_per_row;
  ordered_parallel_map(transposed.lane_blocks, [&](std::size_t block) {
    BitPlane* const planes = transposed.planes.get() + block * transposed.planes_per_block;
    for (int dword = 0; dword < 8; ++dword) {
      const std::size_t first_row = block * lane_block_rows + 32 * static_cast<std::size_t>(dword);
      const std::uint64_t* rows[32];
      for (std::size_t i = 0; i < 32; ++i) {
        rows[i] = first_row + i < library.rows ? library.row(first_row + i) : nullptr;
      }
      for (std::size_t chunk = 0; chunk < blocks_of(words, 4); ++chunk) {
        transpose_chunk(rows, chunk, words, dword, planes);
      }
    }
  });
  return transposed;
}

// A query row of the sliced path: its set bit positions, ascending.
struct SparseRow {
  std::size_t index;
  std::uint32_t count;
  std::array<std::uint32_t, sliced_query_bits_limit> positions;
};

// False (positions unspecified) when the row has more set bits than the limit.
bool find_sparse_positions(const std::uint64_t* row, std::size_t words, SparseRow& sparse) {
  sparse.count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
      if (sparse.count == sliced_query_bits_limit) return false;
      const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
      sparse.positions[sparse.count++] = static_cast<std::uint32_t>(w * 64 + bit);
    }
  }
  return true;
}

// Bit i of the count of every lane is in bits[i].
struct SlicedCounter {
  __m256i bits[sliced_counter_bits];
};

// sum, carry := the two bits of sum + a + b.
[[gnu::target("avx2")]] inline void carry_save_add(__m256i& sum, __m256i& carry, __m256i a, __m256i b) {
  const __m256i a_xor_b = _mm256_xor_si256(a, b);
  carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(sum, a_xor_b));
  sum = _mm256_xor_si256(sum, a_xor_b);
}

// Adds addend * 2^bit; the counter is wide enough that nothing carries out.
[[gnu::target("avx2")]] inline void ripple_add(SlicedCounter& counter, int bit, __m256i addend) {
#pragma GCC unroll 8
  for (int i = bit; i < sliced_counter_bits; ++i) {
    const __m256i carry = _mm256_and_si256(counter.bits[i], addend);
    counter.bits[i] = _mm256_xor_si256(counter.bits[i], addend);
    addend = carry;
  }
}

[[gnu::target("avx2")]] inline __m256i plane_at(const BitPlane* planes, std::uint32_t position) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(planes[position].words));
}

// The common counts of one query row with the 256 rows of a lane block.
// Eight planes at a time go through a carry-save tree into the three low
// counter bits, so only their carry of weight 8 ripples further.
[[gnu::target("avx2")]] inline SlicedCounter count_common(const BitPlane* planes,
                                                          const std::uint32_t* positions,
                                                          std::uint32_t count) {
  SlicedCounter counter;
  for (__m256i& bit : counter.bits) bit = _mm256_setzero_si256();
  std::uint32_t next = 0;
  for (; next + 8 <= count; next += 8) {
    const std::uint32_t* const group = positions + next;
    __m256i twos_a, twos_b, fours_a, fours_b, eights;
    carry_save_add(counter.bits[0], twos_a, plane_at(planes, group[0]), plane_at(planes, group[1]));
    carry_save_add(counter.bits[0], twos_b, plane_at(planes, group[2]), plane_at(planes, group[3]));
    carry_save_add(counter.bits[1], fours_a, twos_a, twos_b);
    carry_save_add(counter.bits[0], twos_a, plane_at(planes, group[4]), plane_at(planes, group[5]));
    carry_save_add(counter.bits[0], twos_b, plane_at(planes, group[6]), plane_at(planes, group[7]));
    carry_save_add(counter.bits[1], fours_b, twos_a, twos_b);
    carry_save_add(counter.bits[2], eights, fours_a, fours_b);
    ripple_add(counter, 3, eights);
  }
  for (; next < count; ++next) ripple_add(counter, 0, plane_at(planes, positions[next]));
  return counter;
}

// Byte k of the result is 0xff where bit k of dword `dword` of the plane is set.
[[gnu::target("avx2")]] inline __m256i expand_bits_to_bytes(__m256i plane, __m256i dword) {
  const __m256i byte_of_bit = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                               2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit_in_byte = _mm256_set1_epi64x(0x8040201008040201);
  const __m256i spread = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(plane, dword), byte_of_bit);
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit_in_byte), bit_in_byte);
}

// The counts of the 256 lanes as bytes, high counter bit first: doubling and
// subtracting the 0xff (-1) masks adds each bit at its weight.
[[gnu::target("avx2")]] inline void counts_to_bytes(const SlicedCounter& counter,
                                                    std::uint8_t (&counts)[lane_block_rows]) {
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

// One sparse query row against one lane block, written to similarities[0, row_count).
[[gnu::target("avx2")]] void compare_lane_block(const BitPlanes& library, std::size_t block,
                                                const std::uint32_t* positions, std::uint32_t count,
                                                std::uint32_t query_popcount, float* similarities,
                                                std::size_t row_count) {
  alignas(32) std::uint8_t counts[lane_block_rows];
  counts_to_bytes(count_common(library.block(block), positions, count), counts);
  alignas(32) float block_similarities[lane_block_rows];
  // A full block goes straight to the result; the last one only up to the library's end.
  float* const out = row_count == lane_block_rows ? similarities : block_similarities;
  const std::uint32_t* const library_popcounts = library.popcounts.data() + block * lane_block_rows;
  const __m256i query = _mm256_set1_epi32(static_cast<int>(query_popcount));
  // The result is written once and not read back here: streaming stores
  // spare reading its lines into the cache first.
  const bool aligned = reinterpret_cast<std::uintptr_t>(out) % 32 == 0;
  for (std::size_t first = 0; first < lane_block_rows; first += 8) {
    const __m256i common =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(counts + first)));
    const __m256i popcounts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(library_popcounts + first));
    const __m256i either = _mm256_sub_epi32(_mm256_add_epi32(query, popcounts), common);
    const __m256 quotients = _mm256_div_ps(_mm256_cvtepi32_ps(common), unsigned_to_float(either));
    const __m256 empty_union = _mm256_castsi256_ps(_mm256_cmpeq_epi32(either, _mm256_setzero_si256()));
    const __m256 values = _mm256_andnot_ps(empty_union, quotients);
    if (aligned) {
      _mm256_stream_ps(out + first, values);
    } else {
      _mm256_storeu_ps(out + first, values);
    }
  }
  if (out == block_similarities) std::copy(block_similarities, block_similarities + row_count, similarities);
}

struct Kernel {
  std::string_view name;
  bool (*runnable)();
  RunKernel compare_run;
  // Sparse query rows run against the bit-transposed library instead.
  bool slices_sparse_rows;
};

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2") != 0; }

// Slowest first; the automatic choice is the last runnable one.
constexpr std::array<Kernel, 4> kernels{{
    {"serial", [] { return true; }, compare_run_serial, false},
    {"popcnt", [] { return __builtin_cpu_supports("popcnt") != 0; }, compare_run_popcnt, false},
    {"avx2", cpu_has_avx2, compare_run_avx2, false},
    {"sliced", cpu_has_avx2, compare_run_avx2, true},
}};

const Kernel* runnable_kernel(std::string_view name) {
  for (const Kernel& kernel : kernels) {
    if (kernel.name == name) return kernel.runnable() ? &kernel : nullptr;
  }
  return nullptr;
}

const Kernel& chosen_kernel() {
  static const Kernel& kernel =
      *runnable_kernel(detail::choose_kernel_name(std::getenv("PIROVEX_KERNEL")));
  return kernel;
}

// Tiles of (a block of query rows) x (a block of library rows): the library
// block stays in L2 while every query row of the tile runs over it.
struct TileGrid {
  std::size_t query_block;
  std::size_t library_block;
  std::size_t query_blocks;
  std::size_t library_blocks;
  std::size_t tile_count() const { return query_blocks * library_blocks; }
};

TileGrid plan_tiles(std::size_t query_rows, std::size_t library_rows, std::size_t words,
                    std::size_t workers) {
  // Well inside the L2 cache of current cores, leaving room for the query rows.
  constexpr std::size_t library_block_bytes = 256 * 1024;
  constexpr std::size_t query_block_rows = 32;
  // Tiles of less work (in pairs of words; some 0.1 ms) would cost more in
  // scheduling than they gain in balance.
  constexpr std::size_t minimum_tile_words = std::size_t{1} << 19;
  const std::size_t words_per_pair = std::max<std::size_t>(words, 1);
  const std::size_t minimum_tile_pairs = std::max<std::size_t>(minimum_tile_words / words_per_pair, 1);
  const std::size_t row_bytes = words_per_pair * sizeof(std::uint64_t);
  std::size_t library_block = std::clamp<std::size_t>(library_block_bytes / row_bytes, 1, library_rows);
  // Short library blocks (few or wide library rows) get more query rows per tile.
  std::size_t query_block =
      std::min(query_rows, std::max(query_block_rows, minimum_tile_pairs / library_block));
  // Enough tiles for the halving of the pool to keep every worker busy.
  const std::size_t wanted_tiles = 4 * workers;
  while (blocks_of(query_rows, query_block) * blocks_of(library_rows, library_block) < wanted_tiles &&
         query_block * library_block >= 2 * minimum_tile_pairs) {
    if (library_block >= query_block * 64) {
      library_block = (library_block + 1) / 2;
    } else {
      query_block = (query_block + 1) / 2;
    }
  }
  return {query_block, library_block, blocks_of(query_rows, query_block),
          blocks_of(library_rows, library_block)};
}

void compare_dense(const Kernel& kernel, const PackedMatrix& query, const PackedMatrix& library,
                   float* similarities) {
  const std::size_t words = query.words_per_row;
  const std::size_t library_rows = library.rows;
  const TileGrid grid = plan_tiles(query.rows, library_rows, words, pool_worker_count());
  // Neighbouring tiles share their library block, so a worker taking a run of
  // tiles finds it in cache.
  ordered_parallel_map(grid.tile_count(), [&](std::size_t tile) {
    const std::size_t query_begin = (tile % grid.query_blocks) * grid.query_block;
    const std::size_t query_end = std::min<std::size_t>(query_begin + grid.query_block, query.rows);
    const std::size_t library_begin = (tile / grid.query_blocks) * grid.library_block;
    const std::size_t library_count = std::min(grid.library_block, library_rows - library_begin);
    for (std::size_t i = query_begin; i < query_end; ++i) {
      kernel.compare_run({query.row(i), query.popcounts[i], library.row(library_begin),
                          library.popcounts.data() + library_begin, library_count, words,
                          similarities + i * library_rows + library_begin});
    }
  });
}

// Transposing the library costs about as much as comparing it with a few
// query rows, and the zero rows padding its last lane block must not cost
// much more memory than the library itself.
bool slicing_pays(const PackedMatrix& query, const PackedMatrix& library) {
  constexpr std::uint64_t small_planes_bytes = 1 << 20;
  // Bit positions are 32-bit; rows of no words have nothing to count.
  if (library.words_per_row == 0 || library.words_per_row >= (std::uint64_t{1} << 26)) return false;
  const std::uint64_t padded_rows = blocks_of(library.rows, lane_block_rows) * lane_block_rows;
  if (padded_rows > 2 * library.rows &&
      padded_rows * library.words_per_row * sizeof(std::uint64_t) > small_planes_bytes) {
    return false;
  }
  const auto sparse_rows = std::count_if(query.popcounts.begin(), query.popcounts.end(),
                                         [](std::uint32_t bits) { return bits <= sliced_query_bits_limit; });
  return static_cast<std::size_t>(sparse_rows) >= detail::sliced_minimum_query_rows;
}

// Tiles of whole lane blocks. Within a tile the lane blocks run one after
// another, each staying in L2 while every sparse query row of the tile runs
// over it.
TileGrid plan_sliced_tiles(std::size_t query_rows, const BitPlanes& library, std::size_t workers) {
  constexpr std::size_t tile_plane_bytes = 256 * 1024;
  constexpr std::size_t query_block_rows = 64;
  // Smaller tiles would cost more in scheduling than they gain in balance.
  constexpr std::size_t minimum_tile_pairs = std::size_t{1} << 14;
  const std::size_t block_bytes = library.planes_per_block * sizeof(BitPlane);
  std::size_t lane_blocks = std::clamp<std::size_t>(tile_plane_bytes / block_bytes, 1, library.lane_blocks);
  std::size_t query_block = std::min(query_rows, query_block_rows);
  // Enough tiles for the halving of the pool to keep every worker busy.
  const std::size_t wanted_tiles = 4 * workers;
  while (blocks_of(query_rows, query_block) * blocks_of(library.lane_blocks, lane_blocks) < wanted_tiles &&
         query_block * lane_blocks * lane_block_rows >= 2 * minimum_tile_pairs) {
    if (lane_blocks > 1) {
      lane_blocks = (lane_blocks + 1) / 2;
    } else {
      query_block = (query_block + 1) / 2;
    }
  }
  return {query_block, lane_blocks * lane_block_rows, blocks_of(query_rows, query_block),
          blocks_of(library.lane_blocks, lane_blocks)};
}

void compare_sliced(const Kernel& kernel, const PackedMatrix& query, const PackedMatrix& library,
                    float* similarities) {
  const BitPlanes planes = transpose_library(library);
  const std::size_t words = query.words_per_row;
  const std::size_t library_rows = library.rows;
  const TileGrid grid = plan_sliced_tiles(query.rows, planes, pool_worker_count());
  ordered_parallel_map(grid.tile_count(), [&](std::size_t tile) {
    const std::size_t query_begin = (tile % grid.query_blocks) * grid.query_block;
    const std::size_t query_end = std::min<std::size_t>(query_begin + grid.query_block, query.rows);
    const std::size_t library_begin = (tile / grid.query_blocks) * grid.library_block;
    const std::size_t library_end = std::min(library_begin + grid.library_block, library_rows);
    std::vector<SparseRow> sparse_rows(query_end - query_begin);
    std::size_t sparse_count = 0;
    for (std::size_t i = query_begin; i < query_end; ++i) {
      SparseRow& sparse = sparse_rows[sparse_count];
      if (find_sparse_positions(query.row(i), words, sparse)) {
        sparse.index = i;
        ++sparse_count;
      } else {
        kernel.compare_run({query.row(i), query.popcounts[i], library.row(library_begin),
                            library.popcounts.data() + library_begin, library_end - library_begin, words,
                            similarities + i * library_rows + library_begin});
      }
    }
    for (std::size_t first_row = library_begin; first_row < library_end; first_row += lane_block_rows) {
      const std::size_t row_count = std::min(lane_block_rows, library_end - first_row);
      for (std::size_t s = 0; s < sparse_count; ++s) {
        const SparseRow& sparse = sparse_rows[s];
        compare_lane_block(planes, first_row / lane_block_rows, sparse.positions.data(), sparse.count,
                           query.popcounts[sparse.index],
                           similarities + sparse.index * library_rows + first_row, row_count);
      }
    }
    // Streaming stores are weakly ordered: make them visible before the tile counts as done.
    _mm_sfence();
  });
}

ResultMatrix<float> tanimoto_matrix_using(const Kernel& kernel, const PackedMatrix& query,
                                          const PackedMatrix& library) {
  PIROVEX_CHECK(query.words_per_row == library.words_per_row);
  ResultMatrix<float> result(query.rows, library.rows);
  if (query.rows == 0 || library.rows == 0) return result;
  if (kernel.slices_sparse_rows && slicing_pays(query, library)) {
    compare_sliced(kernel, query, library, result.data());
  } else {
    compare_dense(kernel, query, library, result.data());
  }
  return result;
}

}  // namespace

void pack(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step, std::uint64_t* words) {
  const std::uint64_t word_count = packed_word_count(nbits);
  for (std::uint64_t w = 0; w < word_count; ++w) words[w] = pack_word(row, nbits, step, w);
}

PackedMatrix pack_matrix(const ByteMatrixView& matrix) {
  PackedMatrix packed;
  packed.rows = matrix.rows;
  packed.words_per_row = packed_word_count(matrix.columns);
  // Zero strides let a small array stand for a huge matrix; refuse what no
  // allocation could hold instead of overflowing the size.
  if (matrix.rows > packed.popcounts.max_size() ||
      (packed.words_per_row != 0 && matrix.rows > packed.words.max_size() / packed.words_per_row)) {
    throw std::bad_alloc();
  }
  packed.words.resize(matrix.rows * packed.words_per_row);
  packed.popcounts.resize(matrix.rows);
  const std::size_t words_per_row = packed.words_per_row;
  const auto row_start = [&](std::size_t row) {
    return matrix.data + static_cast<std::ptrdiff_t>(row) * matrix.row_stride;
  };
  // When rows lie closer together in memory than the elements of one row (a
  // transposed matrix), a block of rows is packed one word at a time across
  // the block, so that each cache line read serves every row of the block.
  constexpr std::size_t rows_per_block = 64;
  const bool rows_interleaved = stride_length(matrix.row_stride) < stride_length(matrix.column_stride);
  ordered_parallel_map(blocks_of(matrix.rows, rows_per_block), [&](std::size_t block) {
    const std::size_t first_row = block * rows_per_block;
    const std::size_t end_row = std::min<std::size_t>(first_row + rows_per_block, matrix.rows);
    if (rows_interleaved) {
      for (std::size_t w = 0; w < words_per_row; ++w) {
        for (std::size_t i = first_row; i < end_row; ++i) {
          packed.words[i * words_per_row + w] =
              pack_word(row_start(i), matrix.columns, matrix.column_stride, w);
        }
      }
    } else {
      for (std::size_t i = first_row; i < end_row; ++i) {
        pack(row_start(i), matrix.columns, matrix.column_stride, packed.words.data() + i * words_per_row);
      }
    }
    for (std::size_t i = first_row; i < end_row; ++i) {
      packed.popcounts[i] = count_bits(packed.row(i), words_per_row);
    }
  });
  return packed;
}

float tanimoto_packed(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t words) {
  const std::uint32_t popcount_b = count_bits(b, words);
  float similarity = 0.0f;
  chosen_kernel().compare_run({a, count_bits(a, words), b, &popcount_b, 1, words, &similarity});
  return similarity;
}

ResultMatrix<float> tanimoto_matrix(const PackedMatrix& query, const PackedMatrix& library) {
  return tanimoto_matrix_using(chosen_kernel(), query, library);
}

std::string_view tanimoto_kernel_name() { return chosen_kernel().name; }

namespace detail {

std::vector<std::string_view> runnable_kernel_names() {
  std::vector<std::string_view> names;
  for (const Kernel& kernel : kernels) {
    if (kernel.runnable()) names.push_back(kernel.name);
  }
  return names;
}

std::string_view choose_kernel_name(const char* requested) {
  if (requested != nullptr) {
    if (const Kernel* kernel = runnable_kernel(requested)) return kernel->name;
  }
  return runnable_kernel_names().back();
}

ResultMatrix<float> tanimoto_matrix_with_kernel(std::string_view kernel_name, const PackedMatrix& query,
                                                const PackedMatrix& library) {
  const Kernel* kernel = runnable_kernel(kernel_name);
  if (kernel == nullptr) fail("no runnable similarity kernel named " + std::string(kernel_name));
  return tanimoto_matrix_using(*kernel, query, library);
}

}  // namespace detail

}  // namespace pirovex
