// The sliced kernels. A query row with set bits P has
// common(q, l) = sum over p in P of bit p of l, so with the library stored
// bit-transposed (for each bit position a plane: that bit of the 512 library
// rows of a lane block) the counts of a lane block are |P| plane additions
// into bit-sliced counters, a few logic operations per plane, and a query
// reads only the planes of its own bits. One layout serves every vector
// width: a 512-bit vector holds a whole plane, a 256-bit one half of it, a
// word an eighth.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "similarity/pair_kernels.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex::similarity {

inline constexpr std::uint32_t sliced_query_bits_limit = detail::sliced_query_bits_limit;
// The counters hold every count up to the limit.
inline constexpr int sliced_counter_bits = std::bit_width(sliced_query_bits_limit);
inline constexpr std::size_t lane_block_rows = 512;
inline constexpr std::size_t plane_words = lane_block_rows / 64;
// Planes start on cache lines: a plane is one.
inline constexpr std::size_t plane_alignment = plane_words * sizeof(std::uint64_t);

// Lane block layout: plane p of a block holds bit p of its rows, row r in bit
// r % 64 of word r / 64; a block of rows words_per_row wide has
// 64 * words_per_row planes, those past the row's width zero. Where a block's
// planes lie is up to its owner: the kernels read plane p at a word offset
// the caller gives (plane_words * p when they follow one another).
inline std::size_t lane_block_words(std::size_t words_per_row) { return words_per_row * 64 * plane_words; }

// The library bit-transposed for tanimoto_matrix, lane block after lane
// block; rows past the end of the library are zero and have popcount 0.
struct BitPlanes {
  std::size_t planes_per_block = 0;
  std::size_t lane_blocks = 0;
  std::unique_ptr<std::uint64_t[]> storage;
  // The first plane: the first cache line in storage.
  std::uint64_t* words = nullptr;
  std::vector<std::uint32_t> popcounts;
  std::size_t block_bytes() const { return planes_per_block * plane_words * sizeof(std::uint64_t); }
  const std::uint64_t* block(std::size_t index) const { return words + index * planes_per_block * plane_words; }
};

// Every plane of every lane block is written, the zero rows past the end of
// the library included. Needs AVX2.
BitPlanes transpose_library(const PackedMatrix& library);

// Portable moves between rows and one lane block whose planes lie
// plane_stride words apart, by the rows' set bits (few in a fingerprint).
// `rows` gives the block's 512 rows (null for a row past the end); every
// plane_words words of every plane are written.
void rows_to_lane_block(const std::uint64_t* const* rows, std::size_t words_per_row, std::uint64_t* planes,
                        std::size_t plane_stride);
// The inverse: row r of the block into rows[r] (words_per_row words, written whole).
void lane_block_to_rows(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row,
                        std::uint64_t* const* rows);
// Row r of the block alone into `row` (words_per_row words, written whole),
// for a few rows of a large library.
void lane_block_row(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row, std::size_t r,
                    std::uint64_t* row);
// The popcount of each row of a block, and whether no bit from nbits on is set.
bool lane_block_popcounts(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row,
                          std::uint64_t nbits, std::uint32_t (&popcounts)[lane_block_rows]);

// The set bit positions of a row, ascending.
void set_bit_positions(const std::uint64_t* row, std::size_t words, std::vector<std::uint32_t>& positions);
// The word offsets of the planes at those positions, plane_stride words apart.
void plane_offsets_of(const std::vector<std::uint32_t>& positions, std::size_t plane_stride,
                      std::vector<std::size_t>& offsets);

// One query row, by the offsets of the planes of its set bits (any number
// of them), against the first row_count rows of a lane block:
// similarities[0, row_count).
struct LaneBlockQuery {
  const std::size_t* plane_offsets;
  std::uint32_t count;
  std::uint32_t popcount;
};

// Streaming stores for results written once and not read soon (a matrix);
// cached ones for results read at once (a search's block of scores).
enum class ScoreStores { cached, streaming };

using ScoreLaneBlock = void (*)(const std::uint64_t* planes, const LaneBlockQuery& query,
                                const std::uint32_t* library_popcounts, float* similarities,
                                std::size_t row_count, ScoreStores stores);

// The common counts of a lane block with a query of at most the counters'
// limit of set bits, as the counters hold them: bit i of row r's count is bit
// r % 64 of bits[i][r / 64]. A search reads the counts of only the rows that
// can reach its floor.
struct LaneBlockCounts {
  std::uint64_t bits[sliced_counter_bits][plane_words];
  std::uint32_t count_of(std::size_t row) const {
    std::uint32_t count = 0;
    for (int i = 0; i < sliced_counter_bits; ++i) {
      count |= static_cast<std::uint32_t>((bits[i][row / 64] >> (row % 64)) & 1) << i;
    }
    return count;
  }
};

// Counts a lane block and sets reaching to the rows (bit r % 64 of word
// r / 64) whose count is at least `minimum`.
using CountLaneBlock = void (*)(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                                std::uint32_t minimum, LaneBlockCounts& counts,
                                std::uint64_t (&reaching)[plane_words]);

// 64-bit words, for any x86-64.
void count_lane_block_serial(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                           std::uint32_t minimum, LaneBlockCounts& counts, std::uint64_t (&reaching)[plane_words]);
void score_lane_block_serial(const std::uint64_t* planes, const LaneBlockQuery& query,
                             const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                             ScoreStores stores);
// 256-bit vectors, a plane in two halves.
void count_lane_block_avx2(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                           std::uint32_t minimum, LaneBlockCounts& counts, std::uint64_t (&reaching)[plane_words]);
void score_lane_block_avx2(const std::uint64_t* planes, const LaneBlockQuery& query,
                           const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                           ScoreStores stores);
// 512-bit vectors with three-input logic.
void count_lane_block_avx512(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                           std::uint32_t minimum, LaneBlockCounts& counts, std::uint64_t (&reaching)[plane_words]);
void score_lane_block_avx512(const std::uint64_t* planes, const LaneBlockQuery& query,
                             const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                             ScoreStores stores);

// Both loops of a kernel of the table, named as detail::runnable_kernel_names()
// names them: an index scores its lane blocks and the rows after them with
// these, so its scores are those of tanimoto_matrix.
struct KernelLoops {
  RunKernel compare_run;
  ScoreLaneBlock score_lane_block;
  CountLaneBlock count_lane_block;
};
KernelLoops kernel_loops_of(std::string_view kernel_name);

}  // namespace pirovex::similarity
