// The process-wide worker pool and ordered_parallel_map. Plain C++: workers
// never touch Python objects.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/worker_count.hpp"

namespace pirovex {

// Number of workers of the pool, creating the pool if needed: the worker
// count chosen, or fewer if not all of them could be started (even 0).
std::size_t pool_worker_count();

// The worker count, with its origin, that the pool was created with or will
// be when first used; the first call here or to the pool decides it.
WorkerCountChoice pool_worker_count_choice();

// Makes the pool start with choose_program_worker_count(count) workers;
// false, changing nothing, once it has started.
bool choose_pool_worker_count(std::size_t count);

// ---- Stopping a map --------------------------------------------------------

// What the thread that starts a map tests, at least every 10 ms while it
// waits for the workers and at every map_stopped() of the items it runs
// itself: true stops the map. The binding layer supplies one that runs
// Python's signal handlers; the pool itself stays free of Python.
struct StopPoll {
  bool (*should_stop)(void* context);
  void* context;
};

// Thrown by ordered_parallel_map, once every item has ended, when its poll
// stopped it: the items' results are incomplete and must be discarded.
class MapStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "map stopped by its poll"; }
};

// Sets the poll of the maps this thread starts while the scope lasts.
class StopPollScope {
 public:
  explicit StopPollScope(const StopPoll& poll) noexcept;
  StopPollScope(const StopPollScope&) = delete;
  StopPollScope& operator=(const StopPollScope&) = delete;
  ~StopPollScope();

 private:
  const StopPoll* previous_;
};

// For items that can run long (a layer loop, a large tile): true once the
// map running this item was stopped, when the item may return at once with
// its result unfinished. Cheap: one relaxed atomic load on a worker; on the
// thread that started the map also its poll, and the moment when the map,
// having run a few microseconds, wakes sleeping workers for its other items.
bool map_stopped() noexcept;

namespace detail {

// Runs the items from position up to end, advancing position past each
// finished item, so that when an item throws, position is that item's index.
using RangeBody = void (*)(void* context, std::size_t& position, std::size_t end);
void run_ordered(std::size_t count, void* context, RangeBody body);

}  // namespace detail

// Calls range(position, end) on the pool for pieces that together cover
// [0, count), for items that share their setup (per-thread buffers, a store
// fence) across a piece: the call runs the items from position up to end,
// advancing position past each finished item, so that when an item throws,
// position is that item's index. Otherwise as ordered_parallel_map.
template <class Range>
void ordered_parallel_map_ranges(std::size_t count, Range&& range) {
  using RangeType = std::remove_reference_t<Range>;
  detail::run_ordered(count, const_cast<void*>(static_cast<const void*>(std::addressof(range))),
                      [](void* context, std::size_t& position, std::size_t end) {
                        (*static_cast<RangeType*>(context))(position, end);
                      });
}

// Calls item(i) for every i in [0, count) on the calling thread and the
// pool; each call writes its own result slot, so results are in input order
// whatever the scheduling. The calling thread starts alone and wakes
// sleeping workers only once the map has run a few microseconds, so that a
// short map costs little more than its items; count 0 and 1 run on the
// calling thread without the pool. If items throw, the exception of
// the lowest-indexed failing item is rethrown here after all work stopped;
// MapStopped if the thread's poll stopped the map.
// A stopped map ends each piece before its next item.
template <class Item>
void ordered_parallel_map(std::size_t count, Item&& item) {
  ordered_parallel_map_ranges(count, [&item](std::size_t& position, std::size_t end) {
    for (; position < end && !map_stopped(); ++position) item(position);
  });
}

// Runs `work` on the calling thread as a map of one item, so that long work
// outside the pool (writing a file) stops the way maps do: map_stopped()
// polls inside it, and a stop ends in MapStopped.
template <class Work>
void run_stoppable(Work&& work) {
  ordered_parallel_map(1, [&work](std::size_t) { work(); });
}

}  // namespace pirovex
