// Bounds on the scores that rows of a given popcount can reach against a
// query, through the score function itself, so that rounding agrees with
// the scores the kernels give.
#pragma once

#include <algorithm>
#include <cstdint>

#include "similarity/tanimoto.hpp"

namespace pirovex {

// The highest score any row of popcount b can reach against a query of
// popcount a (all of the smaller row in common). Rounding is monotone, so no
// row's score exceeds it.
inline float reachable(std::uint32_t a, std::uint32_t b) {
  return similarity_from_counts(std::min(a, b), std::max(a, b));
}

// The least common count at which a row of popcount `lowest` or more can
// score `floor` or more against a query of popcount a: rows counting less
// cannot reach the floor, since for a given count the score falls as the row's
// popcount rises. 0 when every row can (a floor of 0 or below), a + 1 when
// none can.
inline std::uint32_t least_reaching_count(std::uint32_t a, std::uint32_t lowest, float floor) {
  if (!(floor > 0.0f)) return 0;
  // A row of popcount 0 scores 0: with a positive floor the bound is that of popcount 1.
  const std::uint32_t b = std::max<std::uint32_t>(lowest, 1);
  // Scores rise with the count: the first count in [1, a] that reaches the floor.
  std::uint32_t low = 1;
  std::uint32_t high = a + 1;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (similarity_from_counts(middle, a + b - middle) >= floor) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

}  // namespace pirovex
