// Giving back per-thread buffers after an unusually large input, for the
// readers and kernels that keep such buffers across calls.
#pragma once

#include <cstddef>
#include <string_view>

namespace pirovex {

// Callers that keep buffers per thread give them back after a text longer
// than this, so that one huge molecule in a batch does not leave tens of
// megabytes behind on every worker for the life of the process.
inline constexpr std::size_t scratch_release_bytes = std::size_t{1} << 16;

// Gives such buffers back when the scope ends after a text longer than that,
// also when the parse or what follows it throws.
template <class Scratch>
class ScratchRelease {
 public:
  ScratchRelease(Scratch& scratch, std::string_view text)
      : scratch_(scratch), releases_(text.size() > scratch_release_bytes) {}
  ScratchRelease(const ScratchRelease&) = delete;
  ScratchRelease& operator=(const ScratchRelease&) = delete;
  ~ScratchRelease() {
    if (releases_) scratch_ = Scratch{};
  }

 private:
  Scratch& scratch_;
  bool releases_;
};

}  // namespace pirovex
