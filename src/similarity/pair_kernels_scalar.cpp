// The scalar pair kernels: "serial" with the portable popcount and "popcnt"
// with the instruction of that name.
#include "similarity/pair_kernels.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "similarity/popcount.hpp"
#include "similarity/tanimoto.hpp"
#include "similarity/target_region.hpp"

namespace pirovex::similarity {
// Walks the library rows in step with their popcounts and finds each union by inclusion-exclusion
// instead of a second pass over the words: with popcounts 5 and 4 and 3 common bits,
// similarity_from_counts gets 3 and 5 + 4 - 3 = 6. An empty run writes nothing.
void compare_run_serial(const RowRun& run) {
  const std::uint64_t* library_row = run.library_rows;
  for (std::size_t j = 0; j < run.library_count; ++j, library_row += run.words) {
    std::uint32_t common = 0;
    for (std::size_t w = 0; w < run.words; ++w) common += count_bits(run.query_row[w] & library_row[w]);
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

// The builtin may compile to the popcnt instruction inside this region, so compare_run_popcnt must
// run only on a CPU that has it.
PIROVEX_TARGET_REGION_BEGIN("popcnt")

void compare_run_popcnt(const RowRun& run) {
  const std::uint64_t* library_row = run.library_rows;
  for (std::size_t j = 0; j < run.library_count; ++j, library_row += run.words) {
    // Four running counts keep four popcounts in flight.
    std::array<std::uint32_t, 4> counts{};
    std::size_t w = 0;
    for (; w + 4 <= run.words; w += 4) {
#pragma GCC unroll 4
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint64_t common = run.query_row[w + k] & library_row[w + k];
        counts[k] += static_cast<std::uint32_t>(__builtin_popcountll(common));
      }
    }
    // The zero to three words left after the groups of four: a row of 10 words leaves words 8 and
    // 9.
    for (; w < run.words; ++w) {
      counts[0] += static_cast<std::uint32_t>(__builtin_popcountll(run.query_row[w] & library_row[w]));
    }
    const std::uint32_t common = counts[0] + counts[1] + counts[2] + counts[3];
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

PIROVEX_TARGET_REGION_END

}  // namespace pirovex::similarity
