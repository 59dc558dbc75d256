// Tanimoto similarities of packed rows. The pair loop runs in a popcount
// kernel chosen once per process from what the CPU offers; the code is built
// for baseline x86-64, so the faster kernels' files build for their own
// instruction sets. Tiles of the matrix run on the pool.
#include "similarity/tanimoto.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"
#include "similarity/block_count.hpp"
#include "similarity/pair_kernels.hpp"
#include "similarity/popcount.hpp"
#include "similarity/sliced_kernel.hpp"
#include "similarity/tiling.hpp"

namespace pirovex::similarity {
namespace {

// One implementation: its name (a value of PIROVEX_KERNEL), whether this CPU
// can run it, its pair loop and its lane block loop of the same width. The
// matrix transposes its library for the lane block loop only with a kernel
// that slices; an index, stored as lane blocks, always uses it.
struct Kernel {
  std::string_view name;
  bool (*runnable)();
  RunKernel compare_run;
  ScoreLaneBlock score_lane_block;
  CountLaneBlock count_lane_block;
  bool slices;
};

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2") != 0; }

// The transpose is AVX2 code. The CPU's feature bits count AVX-512 only when
// the operating system saves the 512-bit state, so they need no xgetbv here.
bool cpu_has_avx512() {
  return cpu_has_avx2() && __builtin_cpu_supports("avx512f") != 0 &&
         __builtin_cpu_supports("avx512bw") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
         __builtin_cpu_supports("avx512vpopcntdq") != 0;
}

// Fastest first; the automatic choice is the first runnable one.
constexpr Kernel kernels[] = {
    {"sliced_avx512", cpu_has_avx512, compare_run_avx512, score_lane_block_avx512, count_lane_block_avx512,
     true},
    {"sliced", cpu_has_avx2, compare_run_avx2, score_lane_block_avx2, count_lane_block_avx2,
     true},
    {"avx512", cpu_has_avx512, compare_run_avx512, score_lane_block_avx512, count_lane_block_avx512,
     false},
    {"avx2", cpu_has_avx2, compare_run_avx2, score_lane_block_avx2, count_lane_block_avx2,
     false},
    {"popcnt", [] { return __builtin_cpu_supports("popcnt") != 0; }, compare_run_popcnt, score_lane_block_serial,
     count_lane_block_serial, false},
    {"serial", [] { return true; }, compare_run_serial, score_lane_block_serial, count_lane_block_serial, false},
};

const Kernel* runnable_kernel(std::string_view name) {
  for (const Kernel& kernel : kernels) {
    if (kernel.name == name) return kernel.runnable() ? &kernel : nullptr;
  }
  return nullptr;
}

constexpr const char* kernel_variable = "PIROVEX_KERNEL";

// A request that cannot be met is said once, on the first use; an empty value
// counts as unset.
const Kernel& chosen_kernel() {
  static const Kernel& kernel = []() -> const Kernel& {
    const char* const requested = std::getenv(kernel_variable);
    const Kernel& chosen = *runnable_kernel(detail::choose_kernel_name(requested));
    if (requested != nullptr && *requested != '\0' && chosen.name != requested) {
      std::fprintf(stderr, "pirovex: %s=%s is not a kernel this CPU can run; using %.*s\n", kernel_variable,
                   requested, static_cast<int>(chosen.name.size()), chosen.name.data());
    }
    return chosen;
  }();
  return kernel;
}

void compare_dense(const Kernel& kernel, const PackedMatrix& query, const PackedMatrix& library,
                   float* similarities) {
  const std::size_t words = query.words_per_row;
  const std::size_t library_rows = library.rows;
  const TileGrid grid = plan_tiles(query.rows, library_rows, words, pool_worker_count());
  // Neighbouring tiles share their library block, so a worker taking a run of
  // tiles finds it in cache.
  ordered_parallel_map(grid.tile_count(), [&](std::size_t tile) {
    const std::size_t query_begin = (tile % grid.query_blocks) * grid.query_block;
    const std::size_t query_end = std::min<std::size_t>(query_begin + grid.query_block, query.rows);
    const std::size_t library_begin = (tile / grid.query_blocks) * grid.library_block;
    const std::size_t library_count = std::min(grid.library_block, library_rows - library_begin);
    for (std::size_t i = query_begin; i < query_end; ++i) {
      // A tile of wide rows can take long; a stopped map's result is discarded.
      if (map_stopped()) return;
      kernel.compare_run({query.row(i), query.popcounts[i], library.row(library_begin),
                          library.popcounts.data() + library_begin, library_count, words,
                          similarities + i * library_rows + library_begin});
    }
  });
}

// Transposing the library costs about as much as comparing it with a few
// query rows, and the zero rows padding its last lane block must not cost
// much more memory than the library itself.
bool slicing_pays(const PackedMatrix& query, const PackedMatrix& library) {
  constexpr std::uint64_t small_planes_bytes = 1 << 20;
  // Bit positions are 32-bit; rows of no words have nothing to count.
  if (library.words_per_row == 0 || library.words_per_row >= (std::uint64_t{1} << 26)) return false;
  const std::uint64_t padded_rows = blocks_of(library.rows, lane_block_rows) * lane_block_rows;
  if (padded_rows > 2 * library.rows &&
      padded_rows * library.words_per_row * sizeof(std::uint64_t) > small_planes_bytes) {
    return false;
  }
  const auto sparse_rows = std::count_if(query.popcounts.begin(), query.popcounts.end(),
                                         [](std::uint32_t bits) { return bits <= sliced_query_bits_limit; });
  return static_cast<std::size_t>(sparse_rows) >= detail::sliced_minimum_query_rows;
}

void compare_sliced(const Kernel& kernel, const PackedMatrix& query, const PackedMatrix& library,
                    float* similarities) {
  const BitPlanes planes = transpose_library(library);
  const std::size_t words = query.words_per_row;
  const std::size_t library_rows = library.rows;
  const TileGrid grid = plan_sliced_tiles(query.rows, planes, pool_worker_count());
  ordered_parallel_map(grid.tile_count(), [&](std::size_t tile) {
    const std::size_t query_begin = (tile % grid.query_blocks) * grid.query_block;
    const std::size_t query_end = std::min<std::size_t>(query_begin + grid.query_block, query.rows);
    const std::size_t library_begin = (tile / grid.query_blocks) * grid.library_block;
    const std::size_t library_end = std::min(library_begin + grid.library_block, library_rows);
    // Sparse rows by their set bits; the others, whose rows are at hand, by the pair loop.
    std::vector<std::size_t> sparse_rows;
    std::vector<std::uint32_t> positions;
    std::vector<std::vector<std::size_t>> offsets;
    for (std::size_t i = query_begin; i < query_end; ++i) {
      if (query.popcounts[i] <= sliced_query_bits_limit) {
        sparse_rows.push_back(i);
        set_bit_positions(query.row(i), words, positions);
        plane_offsets_of(positions, plane_words, offsets.emplace_back());
      } else {
        kernel.compare_run({query.row(i), query.popcounts[i], library.row(library_begin),
                            library.popcounts.data() + library_begin, library_end - library_begin, words,
                            similarities + i * library_rows + library_begin});
      }
    }
    for (std::size_t first_row = library_begin; first_row < library_end; first_row += lane_block_rows) {
      if (map_stopped()) return;
      const std::size_t row_count = std::min(lane_block_rows, library_end - first_row);
      const std::size_t block = first_row / lane_block_rows;
      for (std::size_t s = 0; s < sparse_rows.size(); ++s) {
        const std::size_t i = sparse_rows[s];
        kernel.score_lane_block(planes.block(block),
                                {offsets[s].data(), static_cast<std::uint32_t>(offsets[s].size()), query.popcounts[i]},
                                planes.popcounts.data() + first_row, similarities + i * library_rows + first_row,
                                row_count, ScoreStores::streaming);
      }
    }
    // Streaming stores are weakly ordered: make them visible before the tile counts as done.
    _mm_sfence();
  });
}

void tanimoto_matrix_using(const Kernel& kernel, const PackedMatrix& query, const PackedMatrix& library,
                           ResultMatrix<float>& similarities) {
  PIROVEX_CHECK(query.words_per_row == library.words_per_row);
  PIROVEX_CHECK(similarities.rows() == query.rows && similarities.columns() == library.rows);
  if (query.rows == 0 || library.rows == 0) return;
  if (kernel.slices && slicing_pays(query, library)) {
    compare_sliced(kernel, query, library, similarities.data());
  } else {
    compare_dense(kernel, query, library, similarities.data());
  }
}

}  // namespace
}  // namespace pirovex::similarity

namespace pirovex {

using similarity::chosen_kernel;
using similarity::count_bits;
using similarity::Kernel;
using similarity::kernels;
using similarity::runnable_kernel;
using similarity::tanimoto_matrix_using;

float tanimoto_packed(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t words) {
  const std::uint32_t popcount_b = count_bits(b, words);
  float similarity = 0.0f;
  chosen_kernel().compare_run({a, count_bits(a, words), b, &popcount_b, 1, words, &similarity});
  return similarity;
}

void tanimoto_matrix(const PackedMatrix& query, const PackedMatrix& library, ResultMatrix<float>& similarities) {
  tanimoto_matrix_using(chosen_kernel(), query, library, similarities);
}

std::string_view tanimoto_kernel_name() { return chosen_kernel().name; }

similarity::KernelLoops similarity::kernel_loops_of(std::string_view kernel_name) {
  const Kernel* kernel = runnable_kernel(kernel_name);
  if (kernel == nullptr) fail("no runnable similarity kernel named " + std::string(kernel_name));
  return {kernel->compare_run, kernel->score_lane_block, kernel->count_lane_block};
}

namespace detail {

std::vector<std::string_view> kernel_names() {
  std::vector<std::string_view> names;
  for (const Kernel& kernel : kernels) names.push_back(kernel.name);
  return names;
}

std::vector<std::string_view> runnable_kernel_names() {
  std::vector<std::string_view> names;
  for (const Kernel& kernel : kernels) {
    if (kernel.runnable()) names.push_back(kernel.name);
  }
  return names;
}

std::string_view choose_kernel_name(const char* requested) {
  if (requested != nullptr) {
    if (const Kernel* kernel = runnable_kernel(requested)) return kernel->name;
  }
  return runnable_kernel_names().front();
}

ResultMatrix<float> tanimoto_matrix_with_kernel(std::string_view kernel_name, const PackedMatrix& query,
                                                const PackedMatrix& library) {
  const Kernel* kernel = runnable_kernel(kernel_name);
  if (kernel == nullptr) fail("no runnable similarity kernel named " + std::string(kernel_name));
  ResultMatrix<float> similarities(query.rows, library.rows);
  tanimoto_matrix_using(*kernel, query, library, similarities);
  return similarities;
}

}  // namespace detail

}  // namespace pirovex
