/*
 * Folds a byte span into 64 bits. Whole little-endian words go to four lanes in turn, a shorter
 * tail goes to the lane whose turn is next, and the lanes are then mixed one after another into a
 * hash of the length and seed, so the order of the lanes matters too.
 */
#include "search/checksum.hpp"

#include <array>
#include <cstring>

namespace pirovex {

namespace {

constexpr std::uint64_t lane_multiplier = 0x9e3779b97f4a7c15;
constexpr std::array<std::uint64_t, 4> lane_starts{0x243f6a8885a308d3, 0x13198a2e03707344,
                                                   0xa4093822299f31d0, 0x082efa98ec4e6c89};

// A bijective finaliser, so that it loses nothing of what the lanes hold.
std::uint64_t mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccd;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53;
  value ^= value >> 33;
  return value;
}

std::uint64_t little_endian_word(const std::byte* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{std::to_integer<std::uint8_t>(bytes[i])} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t checksum(std::span<const std::byte> bytes, std::uint64_t seed) {
  std::array<std::uint64_t, 4> lanes;
  for (std::size_t lane = 0; lane < 4; ++lane) lanes[lane] = lane_starts[lane] ^ seed;
  const std::size_t words = bytes.size() / 8;
  std::size_t w = 0;
  for (; w + 4 <= words; w += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      lanes[lane] = (lanes[lane] ^ little_endian_word(bytes.data() + 8 * (w + lane), 8)) * lane_multiplier;
    }
  }
  for (; w < words; ++w) lanes[w % 4] = (lanes[w % 4] ^ little_endian_word(bytes.data() + 8 * w, 8)) * lane_multiplier;
  // The 1 to 7 tail bytes are zero-extended to a word, so the bytes {1} and {1, 0} leave the lanes
  // equal; only the length mixed into the result below tells them apart.
  if (const std::size_t tail = bytes.size() % 8; tail != 0) {
    lanes[words % 4] = (lanes[words % 4] ^ little_endian_word(bytes.data() + 8 * words, tail)) * lane_multiplier;
  }
  std::uint64_t result = mix(bytes.size() ^ seed);
  for (const std::uint64_t lane : lanes) result = mix(result ^ lane);
  return result;
}

}  // namespace pirovex
