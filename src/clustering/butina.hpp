// Taylor-Butina clustering of a neighbour graph.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "clustering/clusters.hpp"

namespace pirovex {

// A graph in compressed sparse rows as neighbour_graph() makes it: row i is
// entries offsets[i] up to offsets[i + 1]. Entries naming the row itself
// are ignored; the rows need not be sorted.
struct GraphView {
  std::span<const std::int64_t> offsets;
  std::span<const std::int64_t> indices;
  std::span<const float> scores;
};

// A molecule's neighbourhood is itself and the rows it has an entry of at
// least `threshold` for; its count is the neighbourhood's size. Centres are
// taken by count descending, ties by row ascending, each claiming the rows
// of its neighbourhood that no earlier centre claimed; a row claimed is no
// longer a centre. With `recount`, the counts are those of the unclaimed
// rows in the neighbourhoods of unclaimed rows, renewed after each cluster.
// InvalidInput for offsets or indices out of range.
std::variant<Clusters, InvalidInput> butina(const GraphView& graph, float threshold, bool recount);

}  // namespace pirovex
