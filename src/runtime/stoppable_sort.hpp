// Sorting that a stopped map interrupts: long sorts in map items (millions
// of search hits) run in steps of a few milliseconds, checking
// map_stopped() between them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/parallel.hpp"

namespace pirovex {

namespace detail {
// About 10 ms of sorting or merging.
inline constexpr std::size_t stoppable_step_items = std::size_t{1} << 18;

// std::merge of [a, a_end) and [b, b_end) into `out` in steps, checking
// map_stopped() between them: false, with `out` partly written, when the map
// was stopped first. Equal items keep their order, the first run's first.
template <class In, class Out, class Compare>
bool merge_in_steps(In a, In a_end, In b, In b_end, Out out, Compare before) {
  while (a != a_end && b != b_end) {
    if (map_stopped()) return false;
    for (std::size_t n = 0; n < stoppable_step_items && a != a_end && b != b_end; ++n) {
      if (before(*b, *a)) {
        *out++ = *b++;
      } else {
        *out++ = *a++;
      }
    }
  }
  std::copy(b, b_end, std::copy(a, a_end, out));
  return true;
}

}  // namespace detail

// Merges the consecutive sorted runs of `items` that start at `run_starts`
// (ascending, the first 0) into one sorted sequence, pairwise. False, with
// the order unspecified, when the map was stopped first.
template <class T, class Compare>
bool merge_sorted_runs(std::vector<T>& items, std::vector<std::size_t> run_starts, Compare before) {
  if (run_starts.size() <= 1) return true;
  std::vector<T> merged(items.size());
  while (run_starts.size() > 1) {
    std::vector<std::size_t> next_starts;
    for (std::size_t r = 0; r < run_starts.size(); r += 2) {
      const std::size_t begin = run_starts[r];
      const std::size_t middle = r + 1 < run_starts.size() ? run_starts[r + 1] : items.size();
      const std::size_t end = r + 2 < run_starts.size() ? run_starts[r + 2] : items.size();
      const auto at = [&items](std::size_t position) { return items.begin() + static_cast<std::ptrdiff_t>(position); };
      if (!detail::merge_in_steps(at(begin), at(middle), at(middle), at(end),
                                  merged.begin() + static_cast<std::ptrdiff_t>(begin), before)) {
        return false;
      }
      next_starts.push_back(begin);
    }
    items.swap(merged);
    run_starts = std::move(next_starts);
  }
  return true;
}

// std::sort in steps: runs of a few milliseconds each, then their merge.
template <class T, class Compare>
bool stoppable_sort(std::vector<T>& items, Compare before) {
  std::vector<std::size_t> run_starts;
  for (std::size_t begin = 0; begin < items.size(); begin += detail::stoppable_step_items) {
    if (map_stopped()) return false;
    const std::size_t end = std::min(items.size(), begin + detail::stoppable_step_items);
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end),
              before);
    run_starts.push_back(begin);
  }
  return merge_sorted_runs(items, std::move(run_starts), before);
}

}  // namespace pirovex
