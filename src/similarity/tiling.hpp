// The tile planners: how the similarity matrix is cut into tiles for the pool,
// for the pair kernels and for the sliced kernel.
#pragma once

#include <cstddef>

#include "similarity/sliced_kernel.hpp"

namespace pirovex::similarity {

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
                    std::size_t workers);

// Tiles of whole lane blocks. Within a tile the lane blocks run one after
// another, each staying in L2 while every sparse query row of the tile runs
// over it.
TileGrid plan_sliced_tiles(std::size_t query_rows, const BitPlanes& library, std::size_t workers);

}  // namespace pirovex::similarity
