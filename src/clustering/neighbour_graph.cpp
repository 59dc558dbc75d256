// The self-join's pairs, each found once from the row first in the arranged
// order, are counted into row lengths, scattered to both rows' places, and
// each row sorted; rows are cut into items of the pool for every step.
#include "clustering/neighbour_graph.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "runtime/parallel.hpp"
#include "search/index_search.hpp"

namespace pirovex {

namespace {

constexpr std::size_t rows_per_item = 4096;

std::size_t items_of(std::uint64_t rows) { return static_cast<std::size_t>((rows + rows_per_item - 1) / rows_per_item); }

// The rows [begin, end) of item `item`.
template <class Body>
void for_rows_of(std::size_t item, std::uint64_t rows, Body body) {
  const std::uint64_t end = std::min<std::uint64_t>(rows, (item + 1) * rows_per_item);
  for (std::uint64_t row = std::uint64_t{item} * rows_per_item; row < end; ++row) body(row);
}

std::int64_t take_slot(std::int64_t& cursor) { return std::atomic_ref(cursor).fetch_add(1, std::memory_order_relaxed); }

struct Neighbour {
  float score;
  std::int64_t index;
};

}  // namespace

std::variant<NeighbourGraph, CorruptIndex> neighbour_graph(const FingerprintIndex& index, float threshold) {
  const IndexArrays& arrays = index.arrays();
  const std::uint64_t rows = arrays.rows;
  auto joined = threshold_self_join(index, threshold);
  if (auto* corrupt = std::get_if<CorruptIndex>(&joined)) return std::move(*corrupt);
  // Freed once its pairs are in the graph, before the rows are sorted.
  std::optional<ThresholdHits> half(std::move(std::get<ThresholdHits>(joined)));
  const std::int64_t* const half_offsets = half->offsets.data();
  const std::int64_t* const half_indices = half->indices.data();
  const float* const half_scores = half->scores.data();
  // The hits' library indices were checked by the search; the queries'
  // own are checked here, since a file changed in place may name rows that do not exist.
  std::atomic<bool> out_of_range{false};
  ResultMatrix<std::int64_t> offset_matrix(1, rows + 1);
  std::int64_t* const offsets = offset_matrix.data();
  std::fill_n(offsets, rows + 1, std::int64_t{0});
  ordered_parallel_map(items_of(rows), [&](std::size_t item) {
    for_rows_of(item, rows, [&](std::uint64_t position) {
      const std::uint64_t owner = arrays.library_index[position];
      if (owner >= rows) {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      std::atomic_ref(offsets[owner + 1]).fetch_add(half_offsets[position + 1] - half_offsets[position],
                                                    std::memory_order_relaxed);
      for (std::int64_t k = half_offsets[position]; k < half_offsets[position + 1]; ++k) {
        std::atomic_ref(offsets[half_indices[k] + 1]).fetch_add(1, std::memory_order_relaxed);
      }
    });
  });
  if (out_of_range.load()) return CorruptIndex{"the index file is corrupted: a library index is out of range"};
  for (std::uint64_t i = 0; i < rows; ++i) offsets[i + 1] += offsets[i];
  const auto entries = static_cast<std::uint64_t>(offsets[rows]);
  ResultMatrix<std::int64_t> index_matrix(1, entries);
  ResultMatrix<float> score_matrix(1, entries);
  std::int64_t* const indices = index_matrix.data();
  float* const scores = score_matrix.data();
  {
    std::vector<std::int64_t> cursors(offsets, offsets + rows);
    ordered_parallel_map(items_of(rows), [&](std::size_t item) {
      for_rows_of(item, rows, [&](std::uint64_t position) {
        const auto owner = static_cast<std::int64_t>(arrays.library_index[position]);
        for (std::int64_t k = half_offsets[position]; k < half_offsets[position + 1]; ++k) {
          const std::int64_t other = half_indices[k];
          const std::int64_t mine = take_slot(cursors[static_cast<std::size_t>(owner)]);
          indices[mine] = other;
          scores[mine] = half_scores[k];
          const std::int64_t theirs = take_slot(cursors[static_cast<std::size_t>(other)]);
          indices[theirs] = owner;
          scores[theirs] = half_scores[k];
        }
      });
    });
  }
  half.reset();
  // Slots were taken in any order: each row is put in its one order.
  ordered_parallel_map(items_of(rows), [&](std::size_t item) {
    std::vector<Neighbour> row;
    for_rows_of(item, rows, [&](std::uint64_t i) {
      row.clear();
      for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) row.push_back({scores[k], indices[k]});
      std::sort(row.begin(), row.end(), [](const Neighbour& x, const Neighbour& y) {
        return x.score > y.score || (x.score == y.score && x.index < y.index);
      });
      for (std::size_t k = 0; k < row.size(); ++k) {
        indices[offsets[i] + static_cast<std::int64_t>(k)] = row[k].index;
        scores[offsets[i] + static_cast<std::int64_t>(k)] = row[k].score;
      }
    });
  });
  return NeighbourGraph{std::move(offset_matrix), std::move(index_matrix), std::move(score_matrix)};
}

}  // namespace pirovex
