// The cache of freed result mappings: its bounds, which mapping a request
// gets, and that what it lets go is unmapped.
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "native_test.hpp"
#include "runtime/result_buffer.hpp"

using pirovex::MappingCache;
using pirovex::ResultBuffer;

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// The caller owns the mapping until it gives it to a cache or unmaps it. A failed mmap returns
// MAP_FAILED, which is not null, so it is turned into a null start.
MappingCache::Mapping map_bytes(std::size_t bytes) {
  void* start = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return {start == MAP_FAILED ? nullptr : start, bytes};
}

// msync fails on a range with unmapped pages, which makes it a probe that does not touch the
// memory. A new mapping at the same address would hide an unmapping, so probe before mapping
// again.
bool is_mapped(const MappingCache::Mapping& mapping) {
  return ::msync(mapping.start, mapping.bytes, MS_ASYNC) == 0;
}

void give_back(MappingCache& cache, const MappingCache::Mapping& mapping) {
  cache.give_back(mapping.start, mapping.bytes);
}

}  // namespace

NATIVE_TEST(mapping_cache_keeps_at_most_its_count_and_bytes) {
  // A limit of 1 GiB is far above what is given back, so only the count can push a mapping out.
  MappingCache by_count(std::size_t{1} << 30);
  std::vector<MappingCache::Mapping> mappings;
  // Five mappings of 2 MiB are one more than the cache keeps: four stay, 8 MiB in all.
  for (int i = 0; i < 5; ++i) {
    mappings.push_back(map_bytes(2 * mib));
    give_back(by_count, mappings.back());
  }
  EXPECT(by_count.kept_mappings() == MappingCache::capacity);
  EXPECT(by_count.kept_bytes() == 8 * mib);
  EXPECT(!is_mapped(mappings[0]));  // the oldest goes first
  for (int i = 1; i < 5; ++i) EXPECT(is_mapped(mappings[i]));
  by_count.release_all();
  EXPECT(by_count.kept_mappings() == 0 && by_count.kept_bytes() == 0);
  for (const auto& mapping : mappings) EXPECT(!is_mapped(mapping));

  // Here the bytes decide: two mappings make 8 MiB, a third would make 12, so the oldest goes and
  // 8 remain.
  MappingCache by_bytes(10 * mib);
  const auto first = map_bytes(4 * mib);
  const auto second = map_bytes(4 * mib);
  const auto third = map_bytes(4 * mib);
  give_back(by_bytes, first);
  give_back(by_bytes, second);
  give_back(by_bytes, third);
  EXPECT(by_bytes.kept_mappings() == 2 && by_bytes.kept_bytes() == 8 * mib);
  EXPECT(!is_mapped(first) && is_mapped(second) && is_mapped(third));
  // Larger than the whole limit, it must be unmapped at once, without first pushing out the two
  // that are kept.
  const auto too_large = map_bytes(12 * mib);
  give_back(by_bytes, too_large);
  EXPECT(!is_mapped(too_large));
  EXPECT(by_bytes.kept_mappings() == 2 && by_bytes.kept_bytes() == 8 * mib);
  EXPECT(is_mapped(second) && is_mapped(third));
}

NATIVE_TEST(mapping_cache_gives_the_smallest_fit_of_at_most_twice_the_size) {
  MappingCache cache(std::size_t{1} << 30);
  const auto small = map_bytes(2 * mib);
  const auto large = map_bytes(6 * mib);
  const auto middle = map_bytes(4 * mib);
  // Given back out of size order, so that neither the oldest nor the newest happens to be the
  // right answer to the first request.
  for (const auto& mapping : {small, large, middle}) give_back(cache, mapping);

  struct Case {
    std::size_t bytes;
    void* expected;
  };
  // The order matters, as each hit leaves the cache. The request for 3 MiB takes the 4 MiB
  // mapping, not the 6 MiB one; the second for 2 MiB finds only 6 MiB, above its bound of 4; the
  // one for 5 MiB may take it.
  const Case cases[] = {
      {3 * mib, middle.start},
      {8 * mib, nullptr},  // nothing large enough
      {2 * mib, small.start},
      {2 * mib, nullptr},  // the 6 MiB one is more than twice as large
      {5 * mib, large.start},
  };
  for (const Case& c : cases) {
    const MappingCache::Mapping taken = cache.take(c.bytes);
    EXPECT_CASE(std::to_string(c.bytes / mib) + " MiB", taken.start == c.expected);
    if (taken.start != nullptr) ::munmap(taken.start, taken.bytes);
  }
  EXPECT(cache.kept_mappings() == 0 && cache.kept_bytes() == 0);

  const auto older = map_bytes(2 * mib);
  const auto newer = map_bytes(2 * mib);
  give_back(cache, older);
  give_back(cache, newer);
  // Between equal sizes, the one given back last is taken.
  const MappingCache::Mapping taken = cache.take(2 * mib);
  EXPECT(taken.start == newer.start && taken.bytes == 2 * mib);
  ::munmap(taken.start, taken.bytes);
}

NATIVE_TEST(large_result_buffers_come_back_from_the_cache_as_they_were_left) {
  const std::size_t bytes = 9 * mib;
  void* address = nullptr;
  {
    // The inner scope ends this buffer's life before the next is made, so that its mapping is in
    // the cache by then.
    ResultBuffer freed(bytes);
    EXPECT(freed.bytes() == 10 * mib);  // whole huge pages
    std::memset(freed.data(), 0xFF, freed.bytes());
    address = freed.data();
  }
  ResultBuffer reused(bytes);
  EXPECT(reused.data() == address);
  // A fresh anonymous mapping would read as zero, so the old byte shows that the mapping was kept,
  // even if the kernel had handed out the same address again.
  EXPECT(static_cast<const unsigned char*>(reused.data())[bytes - 1] == 0xFF);  // not zeroed again
}
