// Portable moves between rows and lane blocks, by set bits: a fingerprint
// row has few, so this costs about one pass over the block.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "similarity/sliced_kernel.hpp"

namespace pirovex::similarity {

void rows_to_lane_block(const std::uint64_t* const* rows, std::size_t words_per_row, std::uint64_t* planes,
                        std::size_t plane_stride) {
  // The bits go to the planes packed side by side, which stay in cache, and
  // each plane then to its place: the planes of a band lie a stride apart,
  // where every set bit would touch a line of its own. Row words 32 at a
  // time keep the packed planes at 128 KB.
  constexpr std::size_t words_at_once = 32;
  thread_local std::vector<std::uint64_t> packed(words_at_once * 64 * plane_words);
  for (std::size_t first_word = 0; first_word < words_per_row; first_word += words_at_once) {
    const std::size_t words = std::min(words_at_once, words_per_row - first_word);
    std::fill_n(packed.data(), words * 64 * plane_words, std::uint64_t{0});
    for (std::size_t row = 0; row < lane_block_rows; ++row) {
      if (rows[row] == nullptr) continue;
      const std::uint64_t lane = std::uint64_t{1} << (row % 64);
      for (std::size_t w = 0; w < words; ++w) {
        for (std::uint64_t bits = rows[row][first_word + w]; bits != 0; bits &= bits - 1) {
          const std::size_t plane = 64 * w + static_cast<std::size_t>(std::countr_zero(bits));
          packed[plane * plane_words + row / 64] |= lane;
        }
      }
    }
    for (std::size_t plane = 0; plane < 64 * words; ++plane) {
      std::copy_n(packed.data() + plane * plane_words, plane_words, planes + (64 * first_word + plane) * plane_stride);
    }
  }
}

void lane_block_to_rows(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row,
                        std::uint64_t* const* rows) {
  for (std::size_t row = 0; row < lane_block_rows; ++row) std::fill_n(rows[row], words_per_row, std::uint64_t{0});
  for (std::size_t plane = 0; plane < 64 * words_per_row; ++plane) {
    const std::uint64_t bit = std::uint64_t{1} << (plane % 64);
    for (std::size_t word = 0; word < plane_words; ++word) {
      for (std::uint64_t lanes = planes[plane * plane_stride + word]; lanes != 0; lanes &= lanes - 1) {
        const std::size_t row = 64 * word + static_cast<std::size_t>(std::countr_zero(lanes));
        rows[row][plane / 64] |= bit;
      }
    }
  }
}

void lane_block_row(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row, std::size_t r,
                    std::uint64_t* row) {
  std::fill_n(row, words_per_row, std::uint64_t{0});
  for (std::size_t plane = 0; plane < 64 * words_per_row; ++plane) {
    row[plane / 64] |= ((planes[plane * plane_stride + r / 64] >> (r % 64)) & 1) << (plane % 64);
  }
}

bool lane_block_popcounts(const std::uint64_t* planes, std::size_t plane_stride, std::size_t words_per_row,
                          std::uint64_t nbits, std::uint32_t (&popcounts)[lane_block_rows]) {
  std::fill(std::begin(popcounts), std::end(popcounts), 0u);
  bool within_width = true;
  for (std::size_t plane = 0; plane < 64 * words_per_row; ++plane) {
    for (std::size_t word = 0; word < plane_words; ++word) {
      const std::uint64_t lanes = planes[plane * plane_stride + word];
      if (lanes != 0 && plane >= nbits) within_width = false;
      for (std::uint64_t rest = lanes; rest != 0; rest &= rest - 1) {
        ++popcounts[64 * word + static_cast<std::size_t>(std::countr_zero(rest))];
      }
    }
  }
  return within_width;
}

void set_bit_positions(const std::uint64_t* row, std::size_t words, std::vector<std::uint32_t>& positions) {
  positions.clear();
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = row[w]; bits != 0; bits &= bits - 1) {
      positions.push_back(static_cast<std::uint32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
}

void plane_offsets_of(const std::vector<std::uint32_t>& positions, std::size_t plane_stride,
                      std::vector<std::size_t>& offsets) {
  offsets.resize(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) offsets[i] = positions[i] * plane_stride;
}

}  // namespace pirovex::similarity
