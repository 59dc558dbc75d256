// The neighbour graph of a library: every pair of its rows scoring at least
// a threshold, both ways, as compressed sparse rows.
#pragma once

#include <cstdint>
#include <variant>

#include "runtime/result_matrix.hpp"
#include "search/fingerprint_index.hpp"

namespace pirovex {

// Row i (library order) is entries offsets[i] up to offsets[i + 1] of
// indices and scores: the rows j != i scoring at least the threshold
// against it, by score descending, then index ascending. All three are
// single-row matrices; offsets has rows + 1 entries.
struct NeighbourGraph {
  ResultMatrix<std::int64_t> offsets;
  ResultMatrix<std::int64_t> indices;
  ResultMatrix<float> scores;
};

// Each pair is scored once, by the index's self-join, and mirrored; besides
// the graph it holds the self-join's copy of the rows while it searches, and
// the pairs found once (half the graph's entries) while it mirrors them.
std::variant<NeighbourGraph, CorruptIndex> neighbour_graph(const FingerprintIndex& index, float threshold);

}  // namespace pirovex
