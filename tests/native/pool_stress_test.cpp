// The worker pool under contention: several threads mapping at once, one of
// them forking while the others are mid-map, and more maps at once than the
// pool offers its workers. Built with the thread sanitizer in CI, where a
// data race in the pool fails the run.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "native_test.hpp"
#include "runtime/parallel.hpp"

namespace {

using pirovex::ordered_parallel_map;

// Sizes from the single-item shortcut to many pieces per worker.
constexpr std::size_t map_sizes[] = {1, 2, 5, 64, 1000, 20000};

// One round of maps of every size, each item written by its own index, and
// some items mapping again inside (which run on the worker itself).
bool map_round(std::uint64_t seed) {
  for (const std::size_t count : map_sizes) {
    std::vector<std::uint64_t> values(count, 0);
    ordered_parallel_map(count, [&](std::size_t i) {
      std::uint64_t value = seed ^ i;
      if (i % 97 == 0) {
        std::vector<std::uint64_t> parts(8, 0);
        ordered_parallel_map(parts.size(), [&](std::size_t j) { parts[j] = j; });
        for (const std::uint64_t part : parts) value += part;
      }
      values[i] = value;
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (values[i] != (seed ^ i) + (i % 97 == 0 ? 28 : 0)) return false;
    }
  }
  return true;
}

}  // namespace

NATIVE_TEST(pool_serves_concurrent_callers_across_a_fork) {
  constexpr int caller_count = 6;
  constexpr int rounds_per_caller = 40;
  std::atomic<int> failed_rounds{0};
  std::atomic<int> finished_rounds{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < caller_count; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < rounds_per_caller; ++round) {
        if (!map_round(static_cast<std::uint64_t>(caller) * 1000 + round)) failed_rounds.fetch_add(1);
        finished_rounds.fetch_add(1);
      }
    });
  }
  // Fork only once the callers are well into their maps.
  while (finished_rounds.load() < caller_count * 2) std::this_thread::yield();
  // The child maps on a pool of its own and must finish in time, whatever
  // the parent's other threads held at the moment of the fork.
  EXPECT(native_test::passes_in_child([] { return map_round(7) && map_round(8); }, std::chrono::seconds(60)));
  for (std::thread& caller : callers) caller.join();
  EXPECT(failed_rounds.load() == 0);
  EXPECT(map_round(99));
}

NATIVE_TEST(pool_runs_more_maps_at_once_than_it_offers_its_workers) {
  // The pool offers its workers 64 maps at once; the callers of the others
  // run them alone. Every map's first item waits until all maps have one
  // running, so that all of them are in progress together.
  constexpr std::size_t caller_count = 72;
  constexpr std::size_t items_per_map = 4;
  std::atomic<std::size_t> first_items_running{0};
  std::atomic<bool> gave_up{false};
  std::atomic<int> wrong_maps{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> callers;
  for (std::size_t caller = 0; caller < caller_count; ++caller) {
    callers.emplace_back([&, caller] {
      std::vector<std::size_t> values(items_per_map, 0);
      ordered_parallel_map(values.size(), [&](std::size_t i) {
        if (i == 0) {
          first_items_running.fetch_add(1);
          while (first_items_running.load() < caller_count && !gave_up.load()) {
            if (std::chrono::steady_clock::now() > give_up) gave_up = true;
            pirovex::map_stopped();
            std::this_thread::yield();
          }
        }
        values[i] = caller * items_per_map + i;
      });
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != caller * items_per_map + i) wrong_maps.fetch_add(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT(!gave_up.load());
  EXPECT(wrong_maps.load() == 0);
}
