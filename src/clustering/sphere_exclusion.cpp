// Leaders are searched in batches: the next unclaimed rows of the order are
// searched at once on the pool, as if each were a leader, then taken in
// order, a candidate that an earlier one of its batch claimed being dropped
// with its search. The batch doubles while few are dropped and halves when
// many are, so that a leader claiming much costs few wasted searches.
#include "clustering/sphere_exclusion.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "clustering/library_positions.hpp"
#include "runtime/parallel.hpp"
#include "search/index_search.hpp"

namespace pirovex {

namespace {

// Labels are indices into the leaders and start at 0, so -1 can never be mistaken for one.
constexpr std::int64_t unclaimed = -1;
constexpr std::size_t largest_batch = 1024;

// Returns an empty string for a permutation. The length check, the range check and the duplicate
// check together prove that each row occurs once: with 3 rows, {0, 2, 2} has the right length and
// range but fails at its last entry as naming row 2 twice.
std::string check_order(std::span<const std::int64_t> order, std::size_t rows) {
  if (order.size() != rows) {
    return "order must hold each of the " + std::to_string(rows) + " rows once, got " + std::to_string(order.size()) +
           " entries";
  }
  std::vector<bool> seen(rows, false);
  std::string problem;
  run_stoppable([&] {
    for (std::size_t i = 0; i < rows; ++i) {
      if (i % stop_check_items == 0 && map_stopped()) return;
      const std::int64_t row = order[i];
      // The sign is tested first, so the cast to unsigned only sees values it leaves unchanged.
      if (row < 0 || static_cast<std::uint64_t>(row) >= rows) {
        problem = "order must name rows 0 to " + std::to_string(rows) + " - 1, got " + std::to_string(row);
        return;
      }
      if (seen[static_cast<std::size_t>(row)]) {
        problem = "order names row " + std::to_string(row) + " twice";
        return;
      }
      seen[static_cast<std::size_t>(row)] = true;
    }
  });
  return problem;
}

}  // namespace

std::variant<Clusters, InvalidInput, CorruptIndex> sphere_exclusion(const FingerprintIndex& index, float threshold,
                                                                    std::span<const std::int64_t> order) {
  const IndexArrays& arrays = index.arrays();
  if (std::string problem = check_order(order, arrays.rows); !problem.empty()) return InvalidInput{std::move(problem)};
  // The order, the labels and the hits use library row numbers, while the index's stored rows and
  // popcounts are addressed by position; this table leads from the first to the second.
  const auto positions = library_positions(arrays);
  if (!positions) return CorruptIndex{corrupt_library_index};
  std::vector<std::int64_t> labels(arrays.rows, unclaimed);
  std::vector<std::int64_t> leaders;
  std::vector<std::size_t> candidates;
  std::size_t batch = 1;
  std::size_t next = 0;
  while (next < order.size()) {
    candidates.clear();
    // Rows already claimed are passed over without using up the batch. `next` never moves back, so
    // each entry of the order is looked at once, and no candidate is left only when the order has
    // run out.
    for (; next < order.size() && candidates.size() < batch; ++next) {
      const auto row = static_cast<std::size_t>(order[next]);
      if (labels[row] == unclaimed) candidates.push_back(row);
    }
    if (candidates.empty()) break;
    PackedMatrix queries{candidates.size(), arrays.words_per_row,
                         UninitialisedArray<std::uint64_t>(candidates.size() * arrays.words_per_row),
                         UninitialisedArray<std::uint32_t>(candidates.size())};
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::uint64_t position = (*positions)[candidates[c]];
      arrays.arranged_row(position, queries.words.data() + c * arrays.words_per_row);
      queries.popcounts[c] = arrays.popcounts[position];
    }
    auto searched = threshold_search(index, queries, threshold);
    if (auto* corrupt = std::get_if<CorruptIndex>(&searched)) return std::move(*corrupt);
    const ThresholdHits& hits = std::get<ThresholdHits>(searched);
    std::size_t dropped = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      // Claims of earlier batches were filtered out on collection, so this claim came from an
      // earlier leader of the same batch. Dropping the candidate here gives the same clusters as
      // searching one leader at a time.
      if (labels[candidates[c]] != unclaimed) {
        ++dropped;
        continue;
      }
      const auto label = static_cast<std::int64_t>(leaders.size());
      leaders.push_back(static_cast<std::int64_t>(candidates[c]));
      // The leader labels itself, so the result does not depend on its own row being among its
      // hits.
      labels[candidates[c]] = label;
      for (std::int64_t k = hits.offsets.data()[c]; k < hits.offsets.data()[c + 1]; ++k) {
        std::int64_t& claimed = labels[static_cast<std::size_t>(hits.indices.data()[k])];
        // The earliest leader keeps a row; overwriting the label would hand it to a later one and
        // make the result differ from a single pass in order.
        if (claimed == unclaimed) claimed = label;
      }
    }
    // More than a quarter dropped halves the batch: of 8 candidates, 3 dropped give 12 > 8 and a
    // batch of 4, while 2 dropped give 16. The floor of 1 keeps the outer loop advancing.
    batch = 4 * dropped > candidates.size() ? std::max<std::size_t>(1, batch / 2) : std::min(largest_batch, 2 * batch);
  }
  Clusters clusters{ResultMatrix<std::int64_t>(1, labels.size()), ResultMatrix<std::int64_t>(1, leaders.size())};
  std::copy(labels.begin(), labels.end(), clusters.labels.data());
  std::copy(leaders.begin(), leaders.end(), clusters.centres.data());
  return clusters;
}

}  // namespace pirovex
