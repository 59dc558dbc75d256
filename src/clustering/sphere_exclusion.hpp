// Sphere exclusion (leader) clustering of an index's rows.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "clustering/clusters.hpp"
#include "search/fingerprint_index.hpp"

namespace pirovex {

// One pass over the rows in `order` (a permutation of the library rows):
// each row no leader has claimed becomes a leader and claims every unclaimed
// row scoring at least the threshold against it. The centres are the
// leaders. InvalidInput for an order that is not a permutation.
std::variant<Clusters, InvalidInput, CorruptIndex> sphere_exclusion(const FingerprintIndex& index, float threshold,
                                                                    std::span<const std::int64_t> order);

}  // namespace pirovex
