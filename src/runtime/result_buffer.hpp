// Memory for results and scratch, handed out unfilled, and the cache of
// recently freed large mappings it is taken from first. Plain C++.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace pirovex {

// A buffer whose bytes are unspecified when it is made: it may hold an
// earlier result's bytes. Whoever fills it writes every byte it passes on.
// Large buffers are mappings on huge pages: a fingerprint matrix of a million
// rows is 2 GB, and workers writing it through 4 KiB page faults spend more
// time in the kernel's fault path (and its per-process lock) than in
// fingerprinting. Freed large mappings go back to result_mapping_cache(), so
// that the next result of about the same size finds its pages present
// instead of having every one faulted in and zeroed by the kernel again.
class ResultBuffer {
 public:
  using FreeRoutine = void (*)(void* start, std::size_t bytes);

  // std::bad_alloc when the memory cannot be had. bytes() may be more than
  // asked for.
  explicit ResultBuffer(std::size_t bytes);
  ResultBuffer(ResultBuffer&& other) noexcept
      : start_(std::exchange(other.start_, nullptr)), bytes_(other.bytes_), free_(other.free_) {}
  ResultBuffer& operator=(ResultBuffer&&) = delete;
  ~ResultBuffer() {
    if (start_ != nullptr) free_(start_, bytes_);
  }

  void* data() const noexcept { return start_; }
  std::size_t bytes() const noexcept { return bytes_; }
  FreeRoutine free_routine() const noexcept { return free_; }
  // Gives up ownership; the new owner calls free_routine()(start, bytes()).
  void* release() noexcept { return std::exchange(start_, nullptr); }

 private:
  void* start_;
  std::size_t bytes_;
  FreeRoutine free_;
};

// `count` elements of T on a ResultBuffer, none of them initialised: every
// element is written before it is read.
template <class T>
class UninitialisedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr std::size_t max_size() noexcept {
    return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
  }

  explicit UninitialisedArray(std::size_t count) : buffer_(checked_bytes(count)), count_(count) {}

  std::size_t size() const noexcept { return count_; }
  T* data() noexcept { return static_cast<T*>(buffer_.data()); }
  const T* data() const noexcept { return static_cast<const T*>(buffer_.data()); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + count_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + count_; }
  T& operator[](std::size_t index) noexcept { return data()[index]; }
  const T& operator[](std::size_t index) const noexcept { return data()[index]; }

 private:
  static std::size_t checked_bytes(std::size_t count) {
    if (count > max_size()) throw std::bad_alloc();
    return count * sizeof(T);
  }

  ResultBuffer buffer_;
  std::size_t count_;
};

// Recently freed mappings, kept mapped with their pages present. It holds at
// most `capacity` mappings and at most its byte limit; a mapping that would
// pass either bound unmaps the oldest ones kept (or itself, when it alone is
// over the byte limit). Thread-safe; never calls the interpreter.
class MappingCache {
 public:
  static constexpr std::size_t capacity = 4;

  explicit MappingCache(std::size_t byte_limit) noexcept : byte_limit_(byte_limit) {}
  MappingCache(const MappingCache&) = delete;
  MappingCache& operator=(const MappingCache&) = delete;
  ~MappingCache() { release_all(); }

  struct Mapping {
    void* start = nullptr;
    std::size_t bytes = 0;
  };

  // The smallest kept mapping of at least `bytes` and at most twice that
  // (the most recently freed among equals), removed from the cache; or
  // {nullptr, 0}. A larger one would tie up more memory than the result
  // needs for as long as the result lives.
  Mapping take(std::size_t bytes) noexcept;
  // Keeps the mapping (start, bytes), which the cache then owns.
  void give_back(void* start, std::size_t bytes) noexcept;
  // Unmaps everything kept.
  void release_all() noexcept;

  std::size_t kept_mappings() const noexcept;
  std::size_t kept_bytes() const noexcept;

 private:
  mutable std::mutex mutex_;
  std::size_t byte_limit_;
  std::array<Mapping, capacity> kept_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// The process-wide cache of the result buffers' mappings: its byte limit is
// 1 GiB, or a sixteenth of the physical memory when that is less, so that
// four results of a hundred thousand fingerprints fit while a process never
// sits on much memory it does not use.
MappingCache& result_mapping_cache();

}  // namespace pirovex
