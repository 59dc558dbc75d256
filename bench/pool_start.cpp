// What starting a map costs the calling thread: the caller-side time of
// ordered_parallel_map over N trivial items (N = 1, 2, the worker count and
// four times it), back to back and after 1 ms of idle (workers asleep); and
// the time of maps of real work, which shows how soon the workers take part.
// Prints figures, asserts nothing. Built with the native tests:
//
//   cmake -S . -B build/pool -G Ninja -DPIROVEX_BUILD_NATIVE_TESTS=ON
//   ninja -C build/pool pool_start_bench && ./build/pool/pool_start_bench
//
// PIROVEX_NUM_THREADS sets the worker count as for the module.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int back_to_back_maps = 10000;
constexpr int idle_maps = 1000;
constexpr auto idle_pause = std::chrono::milliseconds(1);

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

struct Summary {
  double median, p90, p99, mean;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double total = 0;
  for (const double sample : samples) total += sample;
  const auto at = [&](double share) { return samples[static_cast<std::size_t>(share * (samples.size() - 1))]; };
  return {at(0.5), at(0.9), at(0.99), total / samples.size()};
}

void print_row(const char* label, std::size_t count, const Summary& summary) {
  std::printf("%-40s %6zu %9.2f %9.2f %9.2f %9.2f\n", label, count, summary.median, summary.p90, summary.p99,
              summary.mean);
}

// The samples of `times` calls of `measure`, each after `pause`.
template <class Measure>
std::vector<double> sample(int times, Clock::duration pause, Measure measure) {
  std::vector<double> samples;
  samples.reserve(times);
  for (int i = 0; i < times; ++i) {
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
    samples.push_back(measure());
  }
  return samples;
}

// One map of `count` items that each write their own slot, timed on the caller.
double timed_map(std::vector<std::size_t>& slots, std::size_t count) {
  const auto start = Clock::now();
  pirovex::ordered_parallel_map(count, [&slots](std::size_t i) { slots[i] = i; });
  return microseconds(Clock::now() - start);
}

// The same items in a plain loop: what the items cost without the pool.
double timed_loop(std::vector<std::size_t>& slots, std::size_t count) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    slots[i] = i;
    // Keeps the loop a loop of separate stores, as the map's items are.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  return microseconds(Clock::now() - start);
}

// Arithmetic that the compiler cannot drop, `rounds` rounds of it.
std::uint64_t busy_work(std::uint64_t rounds) {
  std::uint64_t value = rounds;
  for (std::uint64_t round = 0; round < rounds; ++round) value = value * 6364136223846793005u + 1442695040888963407u;
  return value;
}

// Rounds of busy_work that take about `target` on this thread.
std::uint64_t rounds_for(Clock::duration target) {
  constexpr std::uint64_t probe = 1u << 22;
  const auto start = Clock::now();
  volatile std::uint64_t sink = busy_work(probe);
  static_cast<void>(sink);
  const double share = std::chrono::duration<double>(target) / std::chrono::duration<double>(Clock::now() - start);
  return static_cast<std::uint64_t>(probe * share);
}

// A map of `count` items of busy work, each in `stretches` stretches of
// `rounds` rounds with map_stopped() called before each, as long items do.
double timed_work_map(std::vector<std::uint64_t>& results, std::size_t count, int stretches, std::uint64_t rounds) {
  const auto start = Clock::now();
  pirovex::ordered_parallel_map(count, [&](std::size_t i) {
    std::uint64_t value = 0;
    for (int stretch = 0; stretch < stretches && !pirovex::map_stopped(); ++stretch) value ^= busy_work(rounds);
    results[i] = value;
  });
  return microseconds(Clock::now() - start);
}

}  // namespace

int main() {
  const std::size_t workers = pirovex::pool_worker_count();
  std::printf("%s, %u processors, %zu workers\n", cpu_model().c_str(), std::thread::hardware_concurrency(), workers);
  std::printf("\ncaller-side time per map of trivial items, microseconds\n");
  std::printf("%-40s %6s %9s %9s %9s %9s\n", "", "items", "median", "p90", "p99", "mean");
  std::vector<std::size_t> counts = {1, 2, workers, 4 * workers};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::vector<std::size_t> slots(4 * workers + 2);
  const auto none = Clock::duration::zero();
  for (const std::size_t count : counts) {
    const auto loop = [&] { return timed_loop(slots, count); };
    const auto map = [&] { return timed_map(slots, count); };
    print_row("items in a plain loop", count, summarize(sample(back_to_back_maps, none, loop)));
    print_row("map, back to back", count, summarize(sample(back_to_back_maps, none, map)));
    print_row("map, after 1 ms idle", count, summarize(sample(idle_maps, idle_pause, map)));
  }

  // Eight items per worker of about 50 us each: on all threads a map ideally
  // takes their total time over the number of threads. The calling thread
  // wakes sleeping workers from map_stopped(), which long items call often;
  // items that call it only between them (through ordered_parallel_map)
  // delay that by one item.
  constexpr auto item_time = std::chrono::microseconds(50);
  constexpr int stretches = 25;
  const std::size_t items = 8 * workers;
  const std::uint64_t rounds = rounds_for(item_time) / stretches;
  std::vector<std::uint64_t> results(items);
  const auto polling = [&] { return timed_work_map(results, items, stretches, rounds); };
  const auto never_polling = [&] { return timed_work_map(results, items, 1, rounds * stretches); };
  std::printf("\ntime per map of %zu items of about %lld us of work (%.0f us in all), microseconds\n", items,
              static_cast<long long>(item_time.count()),
              static_cast<double>(items) * static_cast<double>(item_time.count()));
  std::printf("%-40s %6s %9s %9s %9s %9s\n", "", "items", "median", "p90", "p99", "mean");
  print_row("map_stopped() every 2 us, back to back", items, summarize(sample(idle_maps, none, polling)));
  print_row("map_stopped() every 2 us, after idle", items, summarize(sample(idle_maps, idle_pause, polling)));
  print_row("map_stopped() between items, after idle", items, summarize(sample(idle_maps, idle_pause, never_polling)));
}
