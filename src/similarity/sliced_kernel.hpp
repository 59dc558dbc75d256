// The sliced kernel. A sparse query row with set bits P has
// common(q, l) = sum over p in P of bit p of l, so with the library stored
// bit-transposed (for each bit position a plane: that bit of 256 library rows
// in one vector) the counts of 256 pairs are |P| plane additions into
// bit-sliced counters, a few logic operations per plane. Dense query rows keep
// the avx2 pair loop; both give the same counts, so the same floats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "similarity/tanimoto.hpp"

namespace pirovex::similarity {

inline constexpr std::size_t lane_block_rows = 256;
inline constexpr std::uint32_t sliced_query_bits_limit = detail::sliced_query_bits_limit;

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

// Every plane of every lane block is written, the zero rows past the end of
// the library included.
BitPlanes transpose_library(const PackedMatrix& library);

// A query row of the sliced path: its set bit positions, ascending.
struct SparseRow {
  std::size_t index;
  std::uint32_t count;
  std::array<std::uint32_t, sliced_query_bits_limit> positions;
};

// False (positions unspecified) when the row has more set bits than the limit.
bool find_sparse_positions(const std::uint64_t* row, std::size_t words, SparseRow& sparse);

// One sparse query row against one lane block, written to similarities[0, row_count).
void compare_lane_block(const BitPlanes& library, std::size_t block, const std::uint32_t* positions,
                        std::uint32_t count, std::uint32_t query_popcount, float* similarities,
                        std::size_t row_count);

}  // namespace pirovex::similarity
