// The sliced kernels. A sparse query row with set bits P has
// common(q, l) = sum over p in P of bit p of l, so with the library stored
// bit-transposed (for each bit position a plane: that bit of the 256 or 512
// library rows of a lane block in one vector) the counts of a lane block are
// |P| plane additions into bit-sliced counters, a few logic operations per
// plane. Dense query rows keep the pair loop of the same width; both give the
// same counts, so the same floats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "similarity/tanimoto.hpp"

namespace pirovex::similarity {

inline constexpr std::uint32_t sliced_query_bits_limit = detail::sliced_query_bits_limit;
// Lane blocks of the 256-bit and the 512-bit kernel.
inline constexpr std::size_t avx2_lane_block_rows = 256;
inline constexpr std::size_t avx512_lane_block_rows = 512;

// The library bit-transposed, lane block after lane block. Plane p of a block
// holds bit p of its rows, row r in bit r % 64 of word r / 64, and starts on a
// 64-byte boundary when it is 64 bytes long (32 otherwise). Rows past the end
// of the library are zero and have popcount 0.
struct BitPlanes {
  std::size_t block_rows = 0;
  std::size_t planes_per_block = 0;
  std::size_t lane_blocks = 0;
  std::unique_ptr<std::uint64_t[]> storage;
  // The first plane: the first 64-byte boundary in storage.
  std::uint64_t* words = nullptr;
  std::vector<std::uint32_t> popcounts;
  std::size_t plane_words() const { return block_rows / 64; }
  std::size_t block_bytes() const { return planes_per_block * plane_words() * sizeof(std::uint64_t); }
  const std::uint64_t* block(std::size_t index) const {
    return words + index * planes_per_block * plane_words();
  }
};

// Lane blocks of block_rows (256 or 512) rows; every plane of every lane block
// is written, the zero rows past the end of the library included. Needs AVX2.
BitPlanes transpose_library(const PackedMatrix& library, std::size_t block_rows);

// A query row of the sliced path: its set bit positions, ascending.
struct SparseRow {
  std::size_t index;
  std::uint32_t count;
  std::array<std::uint32_t, sliced_query_bits_limit> positions;
};

// False (positions unspecified) when the row has more set bits than the limit.
bool find_sparse_positions(const std::uint64_t* row, std::size_t words, SparseRow& sparse);

// One sparse query row against one lane block, written to similarities[0, row_count).
using CompareLaneBlock = void (*)(const BitPlanes& library, std::size_t block, const std::uint32_t* positions,
                                  std::uint32_t count, std::uint32_t query_popcount, float* similarities,
                                  std::size_t row_count);

// Lane blocks of avx2_lane_block_rows in 256-bit vectors.
void compare_lane_block_avx2(const BitPlanes& library, std::size_t block, const std::uint32_t* positions,
                             std::uint32_t count, std::uint32_t query_popcount, float* similarities,
                             std::size_t row_count);
// Lane blocks of avx512_lane_block_rows in 512-bit vectors.
void compare_lane_block_avx512(const BitPlanes& library, std::size_t block, const std::uint32_t* positions,
                               std::uint32_t count, std::uint32_t query_popcount, float* similarities,
                               std::size_t row_count);

}  // namespace pirovex::similarity
