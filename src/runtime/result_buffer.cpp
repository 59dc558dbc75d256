// Result buffers: malloc for small ones, huge-page mappings for large ones,
// and the cache that keeps freed mappings for the next result.
#include "runtime/result_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace pirovex {

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// Below this a huge page would mostly hold bytes nobody asked for, and
// malloc's own free lists already reuse memory.
constexpr std::size_t mapping_threshold = std::size_t{8} << 20;

void free_with_std_free(void* start, std::size_t) { std::free(start); }

void unmap(void* start, std::size_t bytes) noexcept { ::munmap(start, bytes); }

void free_to_cache(void* start, std::size_t bytes) { result_mapping_cache().give_back(start, bytes); }

// Maps bytes (a multiple of the huge page size) at a huge-page boundary, so
// that the kernel can back it with huge pages; null when it cannot.
void* map_aligned(std::size_t bytes) noexcept {
  const std::size_t padded = bytes + huge_page_bytes;
  void* mapping = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (address + huge_page_bytes - 1) & ~(std::uintptr_t{huge_page_bytes} - 1);
  if (aligned > address) ::munmap(mapping, aligned - address);
  const std::uintptr_t tail = aligned + bytes;
  if (address + padded > tail) ::munmap(reinterpret_cast<void*>(tail), address + padded - tail);
  void* start = reinterpret_cast<void*>(aligned);
  ::madvise(start, bytes, MADV_HUGEPAGE);  // advice only: a refusal costs speed, not correctness
  return start;
}

std::size_t result_cache_byte_limit() {
  constexpr std::size_t most = std::size_t{1} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_bytes = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return most;
  return std::min(most, static_cast<std::size_t>(pages) / 16 * static_cast<std::size_t>(page_bytes));
}

}  // namespace

ResultBuffer::ResultBuffer(std::size_t bytes) : start_(nullptr), bytes_(bytes), free_(free_with_std_free) {
  if (bytes >= mapping_threshold && bytes <= std::numeric_limits<std::size_t>::max() - 2 * huge_page_bytes) {
    MappingCache& cache = result_mapping_cache();
    const std::size_t rounded = (bytes + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    MappingCache::Mapping mapping = cache.take(rounded);
    if (mapping.start == nullptr) {
      mapping = {map_aligned(rounded), rounded};
      if (mapping.start == nullptr) {
        // What the cache keeps may be what the new mapping needs.
        cache.release_all();
        mapping.start = map_aligned(rounded);
      }
      if (mapping.start == nullptr) throw std::bad_alloc();
    }
    start_ = mapping.start;
    bytes_ = mapping.bytes;
    free_ = free_to_cache;
    return;
  }
  start_ = std::malloc(bytes == 0 ? 1 : bytes);
  if (start_ == nullptr) throw std::bad_alloc();
}

MappingCache::Mapping MappingCache::take(std::size_t bytes) noexcept {
  const std::lock_guard lock(mutex_);
  std::size_t best = count_;
  for (std::size_t i = count_; i-- > 0;) {  // newest first, so it wins ties
    const std::size_t size = kept_[i].bytes;
    if (size >= bytes && size / 2 <= bytes && (best == count_ || size < kept_[best].bytes)) best = i;
  }
  if (best == count_) return {};
  const Mapping taken = kept_[best];
  std::copy(kept_.begin() + best + 1, kept_.begin() + count_, kept_.begin() + best);
  --count_;
  bytes_ -= taken.bytes;
  return taken;
}

void MappingCache::give_back(void* start, std::size_t bytes) noexcept {
  if (bytes > byte_limit_) return unmap(start, bytes);
  std::array<Mapping, capacity> evicted{};
  std::size_t evicted_count = 0;
  {
    const std::lock_guard lock(mutex_);
    std::size_t drop = 0;
    std::size_t dropped_bytes = 0;
    while (count_ - drop == capacity || bytes_ - dropped_bytes + bytes > byte_limit_) {
      dropped_bytes += kept_[drop].bytes;
      evicted[evicted_count++] = kept_[drop++];
    }
    std::copy(kept_.begin() + drop, kept_.begin() + count_, kept_.begin());
    count_ -= drop;
    bytes_ -= dropped_bytes;
    kept_[count_++] = {start, bytes};
    bytes_ += bytes;
  }
  // Unmapping frees the pages, which takes a while for large mappings: not
  // under the lock.
  for (std::size_t i = 0; i < evicted_count; ++i) unmap(evicted[i].start, evicted[i].bytes);
}

void MappingCache::release_all() noexcept {
  std::array<Mapping, capacity> kept;
  std::size_t count = 0;
  {
    const std::lock_guard lock(mutex_);
    kept = kept_;
    count = std::exchange(count_, 0);
    bytes_ = 0;
  }
  for (std::size_t i = 0; i < count; ++i) unmap(kept[i].start, kept[i].bytes);
}

std::size_t MappingCache::kept_mappings() const noexcept {
  const std::lock_guard lock(mutex_);
  return count_;
}

std::size_t MappingCache::kept_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

MappingCache& result_mapping_cache() {
  // Never destroyed: a result freed while the process exits still finds it.
  union Holder {
    MappingCache cache;
    Holder() : cache(result_cache_byte_limit()) {}
    ~Holder() {}
  };
  static Holder holder;
  return holder.cache;
}

}  // namespace pirovex
