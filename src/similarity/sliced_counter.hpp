// The bit-sliced counters of the sliced kernels, for any vector width.
// Included inside each kernel's target region, after the standard headers,
// with Lanes giving the vector type and its three-input logic:
//   using Vector; Vector Lanes::majority(a, b, c); Vector Lanes::parity(a, b, c);
//   Vector Lanes::load(const std::uint64_t* words)
// (the lanes of a plane that this vector holds, from its first word). Two and
// one-input steps use the vector operators, which every width has.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "similarity/sliced_kernel.hpp"

namespace pirovex::similarity {

static_assert(sliced_counter_bits <= 8, "counts are expanded to bytes");

// Bit i of the count of every lane is in bits[i].
template <typename Lanes>
struct SlicedCounter {
  typename Lanes::Vector bits[sliced_counter_bits];
};

// sum, carry := the two bits of sum + a + b.
template <typename Lanes>
inline void carry_save_add(typename Lanes::Vector& sum, typename Lanes::Vector& carry,
                           typename Lanes::Vector a, typename Lanes::Vector b) {
  carry = Lanes::majority(sum, a, b);
  sum = Lanes::parity(sum, a, b);
}

// Adds addend * 2^bit; the counter is wide enough that nothing carries out.
template <typename Lanes>
inline void ripple_add(SlicedCounter<Lanes>& counter, int bit, typename Lanes::Vector addend) {
#pragma GCC unroll 8
  for (int i = bit; i < sliced_counter_bits; ++i) {
    const typename Lanes::Vector carry = counter.bits[i] & addend;
    counter.bits[i] ^= addend;
    addend = carry;
  }
}

// The common counts of one query row with the rows of a lane block. Eight
// planes at a time go through a carry-save tree into the three low counter
// bits, so only their carry of weight 8 ripples further.
template <typename Lanes>
inline SlicedCounter<Lanes> count_common(const std::uint64_t* planes, const std::size_t* plane_offsets,
                                         std::uint32_t count) {
  using Vector = typename Lanes::Vector;
  SlicedCounter<Lanes> counter;
  for (Vector& bit : counter.bits) bit = Vector{};
  const auto plane = [planes](std::size_t offset) { return Lanes::load(planes + offset); };
  std::uint32_t next = 0;
  for (; next + 8 <= count; next += 8) {
    const std::size_t* const group = plane_offsets + next;
    Vector twos_a, twos_b, fours_a, fours_b, eights;
    carry_save_add<Lanes>(counter.bits[0], twos_a, plane(group[0]), plane(group[1]));
    carry_save_add<Lanes>(counter.bits[0], twos_b, plane(group[2]), plane(group[3]));
    carry_save_add<Lanes>(counter.bits[1], fours_a, twos_a, twos_b);
    carry_save_add<Lanes>(counter.bits[0], twos_a, plane(group[4]), plane(group[5]));
    carry_save_add<Lanes>(counter.bits[0], twos_b, plane(group[6]), plane(group[7]));
    carry_save_add<Lanes>(counter.bits[1], fours_b, twos_a, twos_b);
    carry_save_add<Lanes>(counter.bits[2], eights, fours_a, fours_b);
    ripple_add(counter, 3, eights);
  }
  for (; next < count; ++next) ripple_add(counter, 0, plane(plane_offsets[next]));
  return counter;
}

// The lanes whose count is at least `minimum`, compared bit by bit from the
// top: a lane is above once it has a 1 where the minimum has a 0 and agreed
// on every higher bit.
template <typename Lanes>
inline typename Lanes::Vector lanes_reaching(const SlicedCounter<Lanes>& counter, std::uint32_t minimum) {
  using Vector = typename Lanes::Vector;
  Vector above{};
  Vector equal = ~Vector{};
  if ((minimum >> sliced_counter_bits) != 0) return above;
  for (int i = sliced_counter_bits - 1; i >= 0; --i) {
    const Vector bit = counter.bits[i];
    if (((minimum >> i) & 1) != 0) {
      equal &= bit;
    } else {
      above |= equal & bit;
      equal &= ~bit;
    }
  }
  return above | equal;
}

// The common counts of a lane block for any number of positions: groups of
// at most the counters' limit, each counted to bytes by
// count_bytes(planes, plane_offsets, count, bytes), added up in 32 bits.
template <typename CountBytes>
inline void count_common_words(CountBytes count_bytes, const std::uint64_t* planes, const std::size_t* plane_offsets,
                               std::uint32_t count, std::uint32_t (&common)[lane_block_rows]) {
  alignas(64) std::uint8_t bytes[lane_block_rows];
  std::fill(std::begin(common), std::end(common), 0u);
  for (std::uint32_t first = 0; first < count; first += sliced_query_bits_limit) {
    count_bytes(planes, plane_offsets + first, std::min(sliced_query_bits_limit, count - first), bytes);
    for (std::size_t row = 0; row < lane_block_rows; ++row) common[row] += bytes[row];
  }
}

// The common counts of a query with a lane block, as bytes when the counters
// hold them and in 32 bits otherwise, handed to write(counts).
template <typename CountBytes, typename Write>
inline void with_common_counts(CountBytes count_bytes, const std::uint64_t* planes, const LaneBlockQuery& query,
                               Write write) {
  if (query.count <= sliced_query_bits_limit) {
    alignas(64) std::uint8_t counts[lane_block_rows];
    count_bytes(planes, query.plane_offsets, query.count, counts);
    write(counts);
  } else {
    alignas(64) std::uint32_t counts[lane_block_rows];
    count_common_words(count_bytes, planes, query.plane_offsets, query.count, counts);
    write(counts);
  }
}

}  // namespace pirovex::similarity
