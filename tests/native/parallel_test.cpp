// The worker pool: ordered results, lowest-index failure, the worker-count
// choice it is made with, and survival across fork and failed thread starts.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "native_test.hpp"
#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "runtime/worker_count.hpp"

#if defined(__SANITIZE_THREAD__)
// The fork tests start a pool in the child, which the thread sanitizer
// refuses unless told otherwise. Visible, or the runtime never finds it.
extern "C" [[gnu::visibility("default")]] const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#endif

namespace {

using native_test::passes_in_child;
using pirovex::ordered_parallel_map;

// Squares in order, with every index visited exactly once.
bool maps_correctly(std::size_t count) {
  std::vector<std::size_t> squares(count, 0);
  std::vector<std::atomic<int>> visits(count);
  ordered_parallel_map(count, [&](std::size_t i) {
    visits[i].fetch_add(1, std::memory_order_relaxed);
    squares[i] = i * i;
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (squares[i] != i * i || visits[i].load() != 1) return false;
  }
  return true;
}

std::string failure_text(std::size_t count, const std::set<std::size_t>& failing) {
  try {
    ordered_parallel_map(count, [&](std::size_t i) {
      if (failing.count(i) != 0) throw std::runtime_error("item " + std::to_string(i));
    });
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "no failure";
}

// Range by range: the ranges are non-empty and together visit every index
// once; a range that throws midway, with position at the failing item, loses
// to a lower failing item of another range and beats a higher one.
bool maps_ranges_correctly(std::size_t count) {
  std::vector<std::atomic<int>> visits(count);
  std::atomic<bool> empty_range{false};
  pirovex::ordered_parallel_map_ranges(count, [&](std::size_t& position, std::size_t end) {
    if (position >= end) empty_range = true;
    for (; position < end; ++position) visits[position].fetch_add(1, std::memory_order_relaxed);
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (visits[i].load() != 1) return false;
  }
  if (empty_range) return false;
  const std::set<std::size_t> failing = {count / 2, count / 3, count - 1};
  try {
    pirovex::ordered_parallel_map_ranges(count, [&](std::size_t& position, std::size_t end) {
      for (; position < end; ++position) {
        if (failing.count(position) != 0) throw std::runtime_error(std::to_string(position));
      }
    });
  } catch (const std::runtime_error& error) {
    return error.what() == std::to_string(*failing.begin());
  }
  return false;
}

// Long enough for any thread to get its turn in a loaded sanitized build;
// it only ends a test that would otherwise hang.
constexpr auto give_up_after = std::chrono::seconds(20);

// A flag that a wait loop raises once it has waited give_up_after.
class Patience {
 public:
  bool exhausted() {
    if (std::chrono::steady_clock::now() > give_up_) exhausted_ = true;
    return exhausted_.load();
  }
  bool was_exhausted() const { return exhausted_.load(); }

 private:
  const std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + give_up_after;
  std::atomic<bool> exhausted_{false};
};

// Whether all `count` items of a map ran at once: each waits until all have
// started, calling map_stopped() meanwhile as long items do.
bool all_run_at_once(std::size_t count) {
  std::atomic<std::size_t> started{0};
  Patience patience;
  ordered_parallel_map(count, [&](std::size_t) {
    started.fetch_add(1);
    while (started.load() < count && !patience.exhausted()) {
      pirovex::map_stopped();
      std::this_thread::yield();
    }
  });
  return !patience.was_exhausted();
}

}  // namespace

NATIVE_TEST(parallel_ranges_cover_every_index_once_and_report_the_lowest_failure) {
  for (const std::size_t count : {1, 2, 3, 7, 257, 100000}) EXPECT(maps_ranges_correctly(count));
}

NATIVE_TEST(parallel_results_are_in_order_and_each_index_runs_once) {
  EXPECT(pirovex::pool_worker_count() >= 1);
  for (const std::size_t count : {0, 1, 2, 3, 7, 31, 257, 1000, 100000}) EXPECT(maps_correctly(count));
}

NATIVE_TEST(parallel_small_maps_stay_on_the_calling_thread) {
  bool called = false;
  ordered_parallel_map(0, [&](std::size_t) { called = true; });
  EXPECT(!called);
  std::thread::id runner;
  ordered_parallel_map(1, [&](std::size_t) { runner = std::this_thread::get_id(); });
  EXPECT(runner == std::this_thread::get_id());
}

NATIVE_TEST(parallel_lowest_failing_item_wins) {
  struct Case {
    std::size_t count;
    std::set<std::size_t> failing;
    const char* expected;
  };
  const Case cases[] = {
      {2, {1}, "item 1"},
      {1000, {0}, "item 0"},
      {1000, {999}, "item 999"},
      {1000, {999, 500, 17, 900}, "item 17"},
      {1000, {3, 4}, "item 3"},
      {100000, {99999, 50000, 77777}, "item 50000"},
  };
  for (int repetition = 0; repetition < 100; ++repetition) {
    for (const Case& each : cases) EXPECT(failure_text(each.count, each.failing) == each.expected);
  }
  EXPECT(failure_text(1, {0}) == "item 0");
  EXPECT(maps_correctly(1000));
}

NATIVE_TEST(parallel_failure_keeps_its_type) {
  bool caught = false;
  try {
    ordered_parallel_map(100, [](std::size_t i) {
      if (i == 42) throw std::out_of_range("slot");
    });
  } catch (const std::out_of_range&) {
    caught = true;
  }
  EXPECT(caught);
}

NATIVE_TEST(parallel_map_inside_an_item_completes) {
  EXPECT(passes_in_child([] {
    std::vector<std::size_t> sums(64, 0);
    ordered_parallel_map(sums.size(), [&](std::size_t i) {
      std::vector<std::size_t> parts(i + 2, 0);
      ordered_parallel_map(parts.size(), [&](std::size_t j) { parts[j] = j; });
      for (const std::size_t part : parts) sums[i] += part;
    });
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (sums[i] != (i + 1) * (i + 2) / 2) return false;
    }
    return true;
  }));
}

NATIVE_TEST(parallel_items_run_at_once_on_the_caller_and_every_worker) {
  using std::chrono::milliseconds;
  const std::size_t workers = pirovex::pool_worker_count();
  struct Case {
    const char* label;
    std::size_t count;
    milliseconds pause;  // workers fall asleep in a pause, stay awake back to back
  };
  const Case cases[] = {
      {"two items after a pause", 2, milliseconds(2)},
      {"two items back to back", 2, milliseconds(0)},
      {"one item per worker after a pause", workers, milliseconds(2)},
      {"one item per worker back to back", workers, milliseconds(0)},
      {"the caller's item and one per worker after a pause", workers + 1, milliseconds(2)},
      {"the caller's item and one per worker back to back", workers + 1, milliseconds(0)},
  };
  for (const Case& each : cases) {
    bool all_at_once = true;
    for (int repetition = 0; repetition < 20 && all_at_once; ++repetition) {
      std::this_thread::sleep_for(each.pause);
      all_at_once = all_run_at_once(each.count);
    }
    EXPECT_CASE(each.label, all_at_once);
  }
}

NATIVE_TEST(parallel_forked_child_gets_a_working_pool) {
  EXPECT(maps_correctly(1000));
  EXPECT(passes_in_child([] { return maps_correctly(1000) && maps_correctly(5); }));
  EXPECT(maps_correctly(1000));
}

NATIVE_TEST(parallel_pool_is_made_with_the_choice_it_reports) {
  using pirovex::pool_worker_count;
  using pirovex::pool_worker_count_choice;
  using pirovex::detail::primary_worker_count_variable;
  EXPECT(passes_in_child([] {
    setenv(primary_worker_count_variable, "3", 1);
    const auto decided = pool_worker_count_choice();
    // Decided before the pool exists, so a later change does not reach it.
    setenv(primary_worker_count_variable, "5", 1);
    const bool made_with_it = pool_worker_count() == 3 && pool_worker_count_choice().count == 3;
    // A forked child decides anew.
    const bool child_decides = passes_in_child([] {
      const auto choice = pool_worker_count_choice();
      return choice.count == 5 && choice.origin == "PIROVEX_NUM_THREADS" && pool_worker_count() == 5;
    });
    return decided.count == 3 && decided.origin == "PIROVEX_NUM_THREADS" && made_with_it && child_decides;
  }));
  EXPECT(passes_in_child([] {
    unsetenv(primary_worker_count_variable);
    unsetenv(pirovex::detail::secondary_worker_count_variable);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t single;
    CPU_ZERO(&single);
    CPU_SET(first, &single);
    if (sched_setaffinity(0, sizeof single, &single) != 0) return false;
    const auto choice = pool_worker_count_choice();
    return choice.count == 1 && choice.origin == "cpu affinity" && pool_worker_count() == 1;
  }));
}

// Address and thread sanitizers need unlimited address space of their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
NATIVE_TEST(parallel_pool_runs_with_the_workers_that_started) {
  EXPECT(passes_in_child([] {
    setenv(pirovex::detail::primary_worker_count_variable, "512", 1);
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    // Room for some hundred worker stacks, not for 512. (A forked child
    // reuses the stacks of the parent's workers, so no limit here leaves the
    // pool without any; the Python tests show that case.)
    limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
    const std::size_t started = pirovex::pool_worker_count();
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
    // The pool keeps its size once the limit is gone.
    return started > 1 && started < 512 && pirovex::pool_worker_count() == started && maps_correctly(10000) &&
           failure_text(1000, {999, 500}) == "item 500";
  }));
}
#endif

namespace {

// A poll that stops the map at its third call, and notes a call from any
// thread but the map's caller, the only one that may poll.
struct CountingPoll {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> calls{0};
  std::atomic<bool> called_elsewhere{false};
};

bool third_call_stops(void* context) {
  auto& poll = *static_cast<CountingPoll*>(context);
  if (std::this_thread::get_id() != poll.caller) poll.called_elsewhere = true;
  return ++poll.calls >= 3;
}

// Whether a map of items that run until stopped ends in MapStopped.
bool stops_in_map_stopped(std::size_t count) {
  CountingPoll counting;
  const pirovex::StopPoll poll{&third_call_stops, &counting};
  const pirovex::StopPollScope scope(poll);
  try {
    ordered_parallel_map(count, [](std::size_t) {
      while (!pirovex::map_stopped()) std::this_thread::yield();
    });
  } catch (const pirovex::MapStopped&) {
    return counting.calls == 3 && !counting.called_elsewhere;
  }
  return false;
}

// Whether the caller, once its own item has ended, stops the item that runs
// until stopped on a worker: by its poll, while it waits.
bool waiting_caller_stops_the_workers() {
  struct Shared {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> worker_item_started{false};
    std::atomic<bool> caller_in_item{false};
    std::atomic<bool> called_elsewhere{false};
  } shared;
  // Stops the map once a worker runs an item, but not from the caller's item.
  const auto stop_once_waiting = [](void* context) {
    auto& shared = *static_cast<Shared*>(context);
    if (std::this_thread::get_id() != shared.caller) shared.called_elsewhere = true;
    return shared.worker_item_started.load() && !shared.caller_in_item.load();
  };
  const pirovex::StopPoll poll{stop_once_waiting, &shared};
  const pirovex::StopPollScope scope(poll);
  Patience patience;
  try {
    // Of two items, the caller runs one at most, and waits for the other.
    ordered_parallel_map(2, [&](std::size_t) {
      if (std::this_thread::get_id() == shared.caller) {
        shared.caller_in_item = true;
        while (!shared.worker_item_started.load() && !patience.exhausted()) {
          pirovex::map_stopped();
          std::this_thread::yield();
        }
        shared.caller_in_item = false;
      } else {
        shared.worker_item_started = true;
        while (!pirovex::map_stopped() && !patience.exhausted()) std::this_thread::yield();
      }
    });
  } catch (const pirovex::MapStopped&) {
    return !patience.was_exhausted() && !shared.called_elsewhere;
  }
  return false;
}

}  // namespace

NATIVE_TEST(parallel_poll_stops_items_on_the_pool_and_on_the_calling_thread) {
  for (const std::size_t count : {1, 2, 1000}) EXPECT_CASE(std::to_string(count), stops_in_map_stopped(count));
  bool stopped_while_waiting = true;
  for (int repetition = 0; repetition < 20 && stopped_while_waiting; ++repetition) {
    stopped_while_waiting = waiting_caller_stops_the_workers();
  }
  EXPECT(stopped_while_waiting);
  // The next maps, and those without a poll, run as usual.
  EXPECT(maps_correctly(1000));
  EXPECT(!pirovex::map_stopped());
  int calls = 0;
  const pirovex::StopPoll never{[](void* counted) { return ++*static_cast<int*>(counted) < 0; }, &calls};
  const pirovex::StopPollScope scope(never);
  EXPECT(maps_correctly(100000) && failure_text(1000, {999, 500}) == "item 500");
}
