/*
 * Inverts the index's library_index in one serial pass, [2, 0, 1] becoming [1, 2, 0], and gives up
 * at the first row that is out of range or met twice.
 */
#include "clustering/library_positions.hpp"

#include "runtime/parallel.hpp"

namespace pirovex {

std::optional<std::vector<std::uint64_t>> library_positions(const IndexArrays& arrays) {
  constexpr std::uint64_t none = ~std::uint64_t{0};
  std::vector<std::uint64_t> positions(arrays.rows, none);
  bool permutation = true;
  // Scattered writes over a large library take a while: stoppable.
  run_stoppable([&] {
    for (std::uint64_t position = 0; position < arrays.rows; ++position) {
      if (position % stop_check_items == 0 && map_stopped()) return;
      const std::uint64_t row = arrays.library_index[position];
      if (row >= arrays.rows || positions[row] != none) {
        permutation = false;
        return;
      }
      positions[row] = position;
    }
  });
  // A finished walk needs no search for gaps: that many distinct rows in range fill every entry.
  if (!permutation) return std::nullopt;
  return positions;
}

}  // namespace pirovex
