// The sliced kernel in 64-bit words, for any x86-64: a plane in eight words,
// each counted on its own.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "similarity/sliced_kernel.hpp"

#include "similarity/sliced_counter.hpp"

namespace pirovex::similarity {
namespace {

// Counts and scores a lane block with plain 64-bit arithmetic, giving the same results as the
// vector code. One word serves as the vector, so each pass over the planes covers 64 rows and the
// callers loop over the words of a plane. Scoring unpacks the sliced counters to numbers first;
// counting stores them as they are.
struct WordLanes {
  using Vector = std::uint64_t;
  // Where a and b agree they decide the bit; where they differ, c does.
  static Vector majority(Vector a, Vector b, Vector c) { return (a & b) | (c & (a ^ b)); }
  static Vector parity(Vector a, Vector b, Vector c) { return a ^ b ^ c; }
  static Vector load(const std::uint64_t* words) { return *words; }
};

// At most the counters' limit of positions.
void count_bytes(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                 std::uint8_t (&counts)[lane_block_rows]) {
  for (std::size_t word = 0; word < plane_words; ++word) {
    // Shifting the base by one word makes the same offsets pick the matching word of every plane,
    // so word 3 counts rows 192 to 255.
    const SlicedCounter<WordLanes> counter = count_common<WordLanes>(planes + word, plane_offsets, count);
    for (std::size_t lane = 0; lane < 64; ++lane) {
      unsigned value = 0;
      // Gathers one lane's bits across the counter: bits 0 and 2 set give 1 | 4 = 5.
      for (int i = 0; i < sliced_counter_bits; ++i) value |= static_cast<unsigned>((counter.bits[i] >> lane) & 1) << i;
      counts[64 * word + lane] = static_cast<std::uint8_t>(value);
    }
  }
}

template <class Count>
void write_similarities(const Count* counts, std::uint32_t query_popcount, const std::uint32_t* library_popcounts,
                        float* similarities, std::size_t row_count) {
  for (std::size_t row = 0; row < row_count; ++row) {
    // The sum comes before the subtraction, and the common count exceeds neither popcount, so the
    // unsigned result cannot wrap.
    similarities[row] = similarity_from_counts(counts[row], query_popcount + library_popcounts[row] - counts[row]);
  }
}

}  // namespace

void count_lane_block_serial(const std::uint64_t* planes, const std::size_t* plane_offsets, std::uint32_t count,
                             std::uint32_t minimum, LaneBlockCounts& counts,
                             std::uint64_t (&reaching)[plane_words]) {
  for (std::size_t word = 0; word < plane_words; ++word) {
    const SlicedCounter<WordLanes> counter = count_common<WordLanes>(planes + word, plane_offsets, count);
    for (int i = 0; i < sliced_counter_bits; ++i) counts.bits[i][word] = counter.bits[i];
    // Bit k of this word stands for row 64 * word + k of the block.
    reaching[word] = lanes_reaching(counter, minimum);
  }
}

// The store hint is ignored: results are written with ordinary stores, and just for row_count
// rows, so no spare buffer is needed.
void score_lane_block_serial(const std::uint64_t* planes, const LaneBlockQuery& query,
                             const std::uint32_t* library_popcounts, float* similarities, std::size_t row_count,
                             ScoreStores) {
  with_common_counts(count_bytes, planes, query, [&](const auto* counts) {
    write_similarities(counts, query.popcount, library_popcounts, similarities, row_count);
  });
}

}  // namespace pirovex::similarity
