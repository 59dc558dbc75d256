// The 64-bit checksum of the index file's header and sections. Four lanes
// each fold every fourth little-endian word by xor and an odd multiply, so a
// change of any one word always changes the result, and the lanes run at
// memory speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pirovex {

// checksum(b, checksum(a)) chains sections.
std::uint64_t checksum(std::span<const std::byte> bytes, std::uint64_t seed = 0);

template <class T>
std::uint64_t checksum_of(std::span<const T> values, std::uint64_t seed = 0) {
  return checksum(std::as_bytes(values), seed);
}

}  // namespace pirovex
