// Bit counts of words and rows in plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pirovex::similarity {

// Portable popcount: baseline x86-64 has no popcnt instruction.
inline std::uint32_t count_bits(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555);
  word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
  word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<std::uint32_t>((word * 0x0101010101010101) >> 56);
}

// Counts wrap modulo 2^32, like the 32-bit counters they stand for.
inline std::uint32_t count_bits(const std::uint64_t* words, std::size_t count) {
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < count; ++w) total += count_bits(words[w]);
  return total;
}

}  // namespace pirovex::similarity
