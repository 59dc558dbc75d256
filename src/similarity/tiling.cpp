// The tile planners: tile sizes from the cache, the least work a tile is worth
// and the number of workers.
#include "similarity/tiling.hpp"

#include <algorithm>
#include <cstdint>

#include "similarity/block_count.hpp"

namespace pirovex::similarity {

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

TileGrid plan_sliced_tiles(std::size_t query_rows, const BitPlanes& library, std::size_t workers) {
  constexpr std::size_t tile_plane_bytes = 256 * 1024;
  constexpr std::size_t query_block_rows = 64;
  // Smaller tiles would cost more in scheduling than they gain in balance.
  constexpr std::size_t minimum_tile_pairs = std::size_t{1} << 14;
  std::size_t lane_blocks =
      std::clamp<std::size_t>(tile_plane_bytes / library.block_bytes(), 1, library.lane_blocks);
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

}  // namespace pirovex::similarity
