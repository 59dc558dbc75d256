// The tensor view of one molecule graph for graph neural networks.
#pragma once

#include <cstdint>

#include "molecule/mol_graph.hpp"
#include "runtime/result_matrix.hpp"

namespace pirovex {

inline constexpr std::uint64_t node_feature_count = 9;
inline constexpr std::uint64_t edge_feature_count = 4;

struct GraphArrays {
  ResultMatrix<float> node_feats;         // (N, 9)
  ResultMatrix<std::int64_t> edge_index;  // (2, 2B): column 2k is bond k forward, 2k+1 reversed
  ResultMatrix<float> edge_feats;         // (2B, 4): one-hot single, double, triple, aromatic
};

GraphArrays graph_arrays(const MolGraph& graph);

}  // namespace pirovex
