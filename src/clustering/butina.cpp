// Both variants walk the graph once to count, then claim; the recount keeps
// a heap of (count, row) entries, a row pushed again at each new count and
// its stale entries skipped, so it costs one push per claimed edge.
#include "clustering/butina.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/parallel.hpp"
#include "runtime/stoppable_sort.hpp"

namespace pirovex {

namespace {

// Entries between checks for a stop while the graph is checked.
constexpr std::size_t stop_check_entries = std::size_t{1} << 20;

// What is wrong with the graph's shape, found before any memory is sized by it.
std::string check_shape(const GraphView& graph) {
  if (graph.offsets.empty()) return "offsets must have at least one entry";
  if (graph.indices.size() != graph.scores.size()) {
    return "indices and scores differ in length: " + std::to_string(graph.indices.size()) + " and " +
           std::to_string(graph.scores.size());
  }
  if (graph.offsets.front() != 0 || graph.offsets.back() != static_cast<std::int64_t>(graph.indices.size())) {
    return "offsets must run from 0 to the number of entries, " + std::to_string(graph.indices.size());
  }
  return {};
}

// What is wrong with its entries: a walk over all of them, so it checks for
// a stop as it goes (and then returns early, its answer unused).
std::string check_entries(const GraphView& graph) {
  const std::size_t rows = graph.offsets.size() - 1;
  for (std::size_t i = 0; i < rows; ++i) {
    if (i % stop_check_entries == 0 && map_stopped()) return {};
    if (graph.offsets[i + 1] < graph.offsets[i]) return "offsets must not decrease";
  }
  for (std::size_t k = 0; k < graph.indices.size(); ++k) {
    if (k % stop_check_entries == 0 && map_stopped()) return {};
    const std::int64_t index = graph.indices[k];
    if (index < 0 || static_cast<std::uint64_t>(index) >= rows) {
      return "indices must name rows 0 to " + std::to_string(rows) + " - 1, got " + std::to_string(index);
    }
  }
  return {};
}

// The neighbours of row i (not i itself) at the threshold or above.
template <class Visit>
void for_neighbours(const GraphView& graph, float threshold, std::size_t i, Visit visit) {
  for (auto k = static_cast<std::size_t>(graph.offsets[i]); k < static_cast<std::size_t>(graph.offsets[i + 1]); ++k) {
    const auto j = static_cast<std::size_t>(graph.indices[k]);
    if (j != i && graph.scores[k] >= threshold) visit(j);
  }
}

constexpr std::int64_t unclaimed = -1;
// Centres between checks for a stop: well under a millisecond of claims.
constexpr std::size_t stop_check_centres = 1024;
constexpr std::size_t stop_check_rows = 16384;

class Claims {
 public:
  explicit Claims(std::size_t rows) : labels_(rows, unclaimed) {}
  bool claimed(std::size_t row) const { return labels_[row] != unclaimed; }
  // Makes `centre` a new cluster's centre and calls newly(row) for each row it claims, itself first.
  template <class Newly>
  void open(const GraphView& graph, float threshold, std::size_t centre, Newly newly) {
    const auto label = static_cast<std::int64_t>(centres_.size());
    centres_.push_back(static_cast<std::int64_t>(centre));
    labels_[centre] = label;
    newly(centre);
    for_neighbours(graph, threshold, centre, [&](std::size_t j) {
      if (claimed(j)) return;
      labels_[j] = label;
      newly(j);
    });
  }
  std::size_t cluster_count() const { return centres_.size(); }
  Clusters result() const {
    Clusters clusters{ResultMatrix<std::int64_t>(1, labels_.size()), ResultMatrix<std::int64_t>(1, centres_.size())};
    std::copy(labels_.begin(), labels_.end(), clusters.labels.data());
    std::copy(centres_.begin(), centres_.end(), clusters.centres.data());
    return clusters;
  }

 private:
  std::vector<std::int64_t> labels_;
  std::vector<std::int64_t> centres_;
};

}  // namespace

std::variant<Clusters, InvalidInput> butina(const GraphView& graph, float threshold, bool recount) {
  if (std::string problem = check_shape(graph); !problem.empty()) return InvalidInput{std::move(problem)};
  const std::size_t rows = graph.offsets.size() - 1;
  std::vector<std::int64_t> counts(rows, 1);  // each row is in its own neighbourhood
  Claims claims(rows);
  std::string problem;
  // Checked on a map of one item, so that map_stopped() polls for signals.
  run_stoppable([&] {
    problem = check_entries(graph);
    if (!problem.empty() || map_stopped()) return;
    for (std::size_t i = 0; i < rows; ++i) {
      if (i % stop_check_rows == 0 && map_stopped()) return;
      for_neighbours(graph, threshold, i, [&](std::size_t) { ++counts[i]; });
    }
    const auto stop_due = [&] { return claims.cluster_count() % stop_check_centres == 0 && map_stopped(); };
    if (!recount) {
      std::vector<std::size_t> order(rows);
      std::iota(order.begin(), order.end(), std::size_t{0});
      const bool sorted = stoppable_sort(
          order, [&](std::size_t x, std::size_t y) { return counts[x] > counts[y] || (counts[x] == counts[y] && x < y); });
      if (!sorted) return;
      for (const std::size_t centre : order) {
        if (claims.claimed(centre)) continue;
        claims.open(graph, threshold, centre, [](std::size_t) {});
        if (stop_due()) return;
      }
      return;
    }
    struct Entry {
      std::int64_t count;
      std::size_t row;
    };
    // The top is the largest count, ties the lowest row.
    const auto below = [](const Entry& x, const Entry& y) {
      return x.count < y.count || (x.count == y.count && x.row > y.row);
    };
    // Built a push at a time, not heapified at once, so that a stop is seen
    // while it grows: no two entries are equal, so the order they come off
    // in is the same however the heap was built.
    std::vector<Entry> heap;
    heap.reserve(rows);
    const auto push = [&](Entry entry) {
      heap.push_back(entry);
      std::push_heap(heap.begin(), heap.end(), below);
    };
    for (std::size_t i = 0; i < rows; ++i) {
      if (i % stop_check_rows == 0 && map_stopped()) return;
      push({counts[i], i});
    }
    std::vector<std::size_t> newly;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), below);
      const Entry top = heap.back();
      heap.pop_back();
      if (claims.claimed(top.row) || top.count != counts[top.row]) continue;
      newly.clear();
      claims.open(graph, threshold, top.row, [&](std::size_t row) { newly.push_back(row); });
      // Each newly claimed row leaves the neighbourhoods of its unclaimed neighbours.
      for (const std::size_t row : newly) {
        for_neighbours(graph, threshold, row, [&](std::size_t j) {
          if (claims.claimed(j)) return;
          push({--counts[j], j});
        });
      }
      if (stop_due()) return;
    }
  });
  if (!problem.empty()) return InvalidInput{std::move(problem)};
  return claims.result();
}

}  // namespace pirovex
