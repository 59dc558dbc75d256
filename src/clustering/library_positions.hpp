// Where each library row lies in an index's arranged order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "search/fingerprint_index.hpp"

namespace pirovex {

// positions[i] is the arranged position of library row i; nullopt when the
// index names a row that does not exist or one row twice (a file changed in
// place).
std::optional<std::vector<std::uint64_t>> library_positions(const IndexArrays& arrays);

// Items of a serial loop between checks for a stop: about a millisecond.
inline constexpr std::uint64_t stop_check_items = std::uint64_t{1} << 16;

inline constexpr const char* corrupt_library_index =
    "the index file is corrupted: its library indices are not a permutation";

}  // namespace pirovex
