// MaxMin diversity picking over an index's rows.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "clustering/clusters.hpp"
#include "runtime/result_matrix.hpp"
#include "search/fingerprint_index.hpp"

namespace pirovex {

// n library rows (a single-row matrix): the rows of `first` in their order,
// or row 0 when `first` is empty and n > 0, then each time the unpicked row
// whose most similar picked row is least similar to it, ties by the lowest
// row. InvalidInput for n beyond the rows, or a `first` longer than n, naming
// a row that does not exist or one row twice.
std::variant<ResultMatrix<std::int64_t>, InvalidInput, CorruptIndex> maxmin(const FingerprintIndex& index,
                                                                            std::uint64_t n,
                                                                            std::span<const std::int64_t> first);

}  // namespace pirovex
