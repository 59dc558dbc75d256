// Bit packing and Tanimoto similarities. The pair loop runs in a popcount
// kernel chosen once per process from what the CPU offers; the code is built
// for baseline x86-64, so faster kernels carry their own target attribute.
#include "similarity/tanimoto.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string>

#include "binding/internal_failure.hpp"
#include "binding/parallel.hpp"

namespace pirovex {
namespace {

// Portable popcount: baseline x86-64 has no popcnt instruction.
std::uint32_t count_bits(std::uint64_t word) {
  word = word - ((word >> 1) & 0x5555555555555555);
  word = (word & 0x3333333333333333) + ((word >> 2) & 0x3333333333333333);
  word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0f;
  return static_cast<std::uint32_t>((word * 0x0101010101010101) >> 56);
}

// Counts wrap modulo 2^32, like the 32-bit counters they stand for.
std::uint32_t count_bits(const std::uint64_t* words, std::size_t count) {
  std::uint32_t total = 0;
  for (std::size_t w = 0; w < count; ++w) total += count_bits(words[w]);
  return total;
}

float similarity_from_counts(std::uint32_t common, std::uint32_t either) {
  if (either == 0) return 0.0f;
  return static_cast<float>(common) / static_cast<float>(either);
}

// 64 contiguous bytes to one word: SSE2 is part of baseline x86-64.
std::uint64_t pack_contiguous_word(const std::uint8_t* bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zero_bytes = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
    zero_bytes |= std::uint64_t{mask} << (16 * part);
  }
  return ~zero_bytes;
}

std::uint64_t pack_strided_word(const std::uint8_t* first, unsigned bit_count, std::int64_t step) {
  std::uint64_t word = 0;
  for (unsigned bit = 0; bit < bit_count; ++bit) {
    const std::uint64_t is_set = first[static_cast<std::ptrdiff_t>(bit) * step] != 0 ? 1 : 0;
    word |= is_set << bit;
  }
  return word;
}

// Word `word` of a row: its bits 64 * word up to 64 * word + 63 or nbits - 1.
std::uint64_t pack_word(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step,
                        std::uint64_t word) {
  const std::uint8_t* const first = row + static_cast<std::ptrdiff_t>(word * 64) * step;
  const std::uint64_t bit_count = std::min<std::uint64_t>(64, nbits - 64 * word);
  if (step == 1 && bit_count == 64) return pack_contiguous_word(first);
  return pack_strided_word(first, static_cast<unsigned>(bit_count), step);
}

std::size_t blocks_of(std::size_t count, std::size_t block) { return (count + block - 1) / block; }

// |stride| without overflow for the most negative value.
std::uint64_t stride_length(std::int64_t stride) {
  const auto bits = static_cast<std::uint64_t>(stride);
  return stride < 0 ? 0 - bits : bits;
}

// One query row against a run of consecutive library rows.
struct RowRun {
  const std::uint64_t* query_row;
  std::uint32_t query_popcount;
  const std::uint64_t* library_rows;
  const std::uint32_t* library_popcounts;
  std::size_t library_count;
  std::size_t words;
  float* similarities;
};

using RunKernel = void (*)(const RowRun& run);

void compare_run_serial(const RowRun& run) {
  const std::uint64_t* library_row = run.library_rows;
  for (std::size_t j = 0; j < run.library_count; ++j, library_row += run.words) {
    std::uint32_t common = 0;
    for (std::size_t w = 0; w < run.words; ++w) common += count_bits(run.query_row[w] & library_row[w]);
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

[[gnu::target("popcnt")]] void compare_run_popcnt(const RowRun& run) {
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
    for (; w < run.words; ++w) {
      counts[0] += static_cast<std::uint32_t>(__builtin_popcountll(run.query_row[w] & library_row[w]));
    }
    const std::uint32_t common = counts[0] + counts[1] + counts[2] + counts[3];
    run.similarities[j] =
        similarity_from_counts(common, run.query_popcount + run.library_popcounts[j] - common);
  }
}

// Bit count of every byte, by looking up both nibbles.
[[gnu::target("avx2")]] inline __m256i count_bits_per_byte(__m256i bytes) {
  const __m256i nibble_counts = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                                 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibbles = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(bytes, low_nibbles);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low_nibbles);
  return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, low),
                         _mm256_shuffle_epi8(nibble_counts, high));
}

// Correctly rounded like a scalar conversion, also for counts of 2^31 and up:
// both 16-bit halves convert exactly, so only the final sum rounds.
[[gnu::target("avx2")]] inline __m128 unsigned_to_float(__m128i values) {
  const __m128 high = _mm_cvtepi32_ps(_mm_srli_epi32(values, 16));
  const __m128 low = _mm_cvtepi32_ps(_mm_and_si128(values, _mm_set1_epi32(0xffff)));
  return _mm_add_ps(_mm_mul_ps(high, _mm_set1_ps(65536.0f)), low);
}

[[gnu::target("avx2")]] inline __m256i vector_at(const std::uint64_t* row, std::size_t index) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * index));
}

// The words after the last full vector; the mask keeps the loads inside the row.
[[gnu::target("avx2")]] inline __m256i tail_at(const std::uint64_t* row, std::size_t index,
                                               __m256i mask) {
  return _mm256_maskload_epi64(reinterpret_cast<const long long*>(row + 4 * index), mask);
}

constexpr std::size_t avx2_group = 4;

// Similarities of the query row against four library rows: the query vector
// is loaded once for four pairs, and the four counts are reduced and divided
// together.
[[gnu::target("avx2")]] inline __m128 compare_group_avx2(const RowRun& run,
                                                         const std::uint64_t* const (&rows)[avx2_group],
                                                         __m128i library_popcounts) {
  // A byte counter gains at most 8 per vector, so it holds 31 vectors.
  constexpr std::size_t vectors_per_flush = 31;
  const std::size_t full_vectors = run.words / 4;
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums[avx2_group] = {zero, zero, zero, zero};
  for (std::size_t begin = 0; begin < full_vectors; begin += vectors_per_flush) {
    const std::size_t end = std::min(full_vectors, begin + vectors_per_flush);
    __m256i byte_counts[avx2_group] = {zero, zero, zero, zero};
    for (std::size_t v = begin; v < end; ++v) {
      const __m256i query = vector_at(run.query_row, v);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < avx2_group; ++k) {
        const __m256i common = _mm256_and_si256(query, vector_at(rows[k], v));
        byte_counts[k] = _mm256_add_epi8(byte_counts[k], count_bits_per_byte(common));
      }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < avx2_group; ++k) {
      sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(byte_counts[k], zero));
    }
  }
  if (run.words % 4 != 0) {
    const auto tail_words = static_cast<long long>(run.words % 4);
    const __m256i tail_mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(tail_words), _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256i query = tail_at(run.query_row, full_vectors, tail_mask);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < avx2_group; ++k) {
      const __m256i common = _mm256_and_si256(query, tail_at(rows[k], full_vectors, tail_mask));
      sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(count_bits_per_byte(common), zero));
    }
  }
  // The lanes of sums[k] add up to common count k: fold the four into one vector.
  const __m256i pairs01 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[0], sums[1]),
                                           _mm256_unpackhi_epi64(sums[0], sums[1]));
  const __m256i pairs23 = _mm256_add_epi64(_mm256_unpacklo_epi64(sums[2], sums[3]),
                                           _mm256_unpackhi_epi64(sums[2], sums[3]));
  const __m256i totals = _mm256_add_epi64(_mm256_permute2x128_si256(pairs01, pairs23, 0x20),
                                          _mm256_permute2x128_si256(pairs01, pairs23, 0x31));
  // Truncating to 32 bits gives the wrapping 32-bit counts.
  const __m128i common = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(totals, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  const __m128i either = _mm_sub_epi32(
      _mm_add_epi32(_mm_set1_epi32(static_cast<int>(run.query_popcount)), library_popcounts), common);
  const __m128 quotients = _mm_div_ps(unsigned_to_float(common), unsigned_to_float(either));
  const __m128 empty_union = _mm_castsi128_ps(_mm_cmpeq_epi32(either, _mm_setzero_si128()));
  return _mm_andnot_ps(empty_union, quotients);
}

[[gnu::target("avx2")]] void compare_run_avx2(const RowRun& run) {
  std::size_t first = 0;
  for (; first + avx2_group <= run.library_count; first += avx2_group) {
    const std::uint64_t* const row = run.library_rows + first * run.words;
    const std::uint64_t* const rows[avx2_group] = {row, row + run.words, row + 2 * run.words,
                                                   row + 3 * run.words};
    const __m128i popcounts =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.library_popcounts + first));
    _mm_storeu_ps(run.similarities + first, compare_group_avx2(run, rows, popcounts));
  }
  if (first == run.library_count) return;
  // A short last group repeats its last row and keeps only the real results.
  const std::uint64_t* rows[avx2_group];
  alignas(16) std::uint32_t popcounts[avx2_group];
  for (std::size_t k = 0; k < avx2_group; ++k) {
    const std::size_t index = std::min(first + k, run.library_count - 1);
    rows[k] = run.library_rows + index * run.words;
    popcounts[k] = run.library_popcounts[index];
  }
  alignas(16) float similarities[avx2_group];
  const __m128i popcount_vector = _mm_load_si128(reinterpret_cast<const __m128i*>(popcounts));
  _mm_store_ps(similarities, compare_group_avx2(run, rows, popcount_vector));
  std::copy(similarities, similarities + (run.library_count - first), run.similarities + first);
}

struct Kernel {
  std::string_view name;
  bool (*runnable)();
  RunKernel compare_run;
};

// Slowest first; the automatic choice is the last runnable one.
constexpr std::array<Kernel, 3> kernels{{
    {"serial", [] { return true; }, compare_run_serial},
    {"popcnt", [] { return __builtin_cpu_supports("popcnt") != 0; }, compare_run_popcnt},
    {"avx2", [] { return __builtin_cpu_supports("avx2") != 0; }, compare_run_avx2},
}};

const Kernel* runnable_kernel(std::string_view name) {
  for (const Kernel& kernel : kernels) {
    if (kernel.name == name) return kernel.runnable() ? &kernel : nullptr;
  }
  return nullptr;
}

const Kernel& chosen_kernel() {
  static const Kernel& kernel =
      *runnable_kernel(detail::choose_kernel_name(std::getenv("PIROVEX_KERNEL")));
  return kernel;
}

// Tiles of (a block of query rows) x (a block of library rows): the library
// block stays in L2 while every query row of the tile runs over it.
struct TileGrid {
  std::size_t query_block;
  std::size_t library_block;
  std::size_t query_blocks;
  std::size_t library_blocks;
  std::size_t tile_count() const { return query_blocks * library_blocks; }
};

TileGrid plan_tiles(std::size_t query_rows, std::size_t library_rows, std::size_t words,
                    std::size_t workers) {
  // Well inside the L2 cache of current cores, leaving room for the query rows.
  constexpr std::size_t library_block_bytes = 256 * 1024;
  constexpr std::size_t query_block_rows = 32;
  // Tiles of less work (in pairs of words; some 0.1 ms) would cost more in
  // scheduling than they gain in balance.
  constexpr std::size_t minimum_tile_words = std::size_t{1} << 19;
  const std::size_t words_per_pair = std::max<std::size_t>(words, 1);
  const std::size_t minimum_tile_pairs = std::max<std::size_t>(minimum_tile_words / words_per_pair, 1);
  const std::size_t row_bytes = words_per_pair * sizeof(std::uint64_t);
  std::size_t library_block = std::clamp<std::size_t>(library_block_bytes / row_bytes, 1, library_rows);
  // Short library blocks (few or wide library rows) get more query rows per tile.
  std::size_t query_block =
      std::min(query_rows, std::max(query_block_rows, minimum_tile_pairs / library_block));
  // Enough tiles for the halving of the pool to keep every worker busy.
  const std::size_t wanted_tiles = 4 * workers;
  while (blocks_of(query_rows, query_block) * blocks_of(library_rows, library_block) < wanted_tiles &&
         query_block * library_block >= 2 * minimum_tile_pairs) {
    if (library_block >= query_block * 64) {
      library_block = (library_block + 1) / 2;
    } else {
      query_block = (query_block + 1) / 2;
    }
  }
  return {query_block, library_block, blocks_of(query_rows, query_block),
          blocks_of(library_rows, library_block)};
}

ResultMatrix<float> tanimoto_matrix_using(const Kernel& kernel, const PackedMatrix& query,
                                          const PackedMatrix& library) {
  PIROVEX_CHECK(query.words_per_row == library.words_per_row);
  ResultMatrix<float> result(query.rows, library.rows);
  if (query.rows == 0 || library.rows == 0) return result;
  const std::size_t words = query.words_per_row;
  const std::size_t library_rows = library.rows;
  const TileGrid grid = plan_tiles(query.rows, library_rows, words, pool_worker_count());
  float* const similarities = result.data();
  // Neighbouring tiles share their library block, so a worker taking a run of
  // tiles finds it in cache.
  ordered_parallel_map(grid.tile_count(), [&](std::size_t tile) {
    const std::size_t query_begin = (tile % grid.query_blocks) * grid.query_block;
    const std::size_t query_end = std::min<std::size_t>(query_begin + grid.query_block, query.rows);
    const std::size_t library_begin = (tile / grid.query_blocks) * grid.library_block;
    const std::size_t library_count = std::min(grid.library_block, library_rows - library_begin);
    for (std::size_t i = query_begin; i < query_end; ++i) {
      kernel.compare_run({query.row(i), query.popcounts[i], library.row(library_begin),
                          library.popcounts.data() + library_begin, library_count, words,
                          similarities + i * library_rows + library_begin});
    }
  });
  return result;
}

}  // namespace

void pack(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step, std::uint64_t* words) {
  const std::uint64_t word_count = packed_word_count(nbits);
  for (std::uint64_t w = 0; w < word_count; ++w) words[w] = pack_word(row, nbits, step, w);
}

PackedMatrix pack_matrix(const ByteMatrixView& matrix) {
  PackedMatrix packed;
  packed.rows = matrix.rows;
  packed.words_per_row = packed_word_count(matrix.columns);
  // Zero strides let a small array stand for a huge matrix; refuse what no
  // allocation could hold instead of overflowing the size.
  if (matrix.rows > packed.popcounts.max_size() ||
      (packed.words_per_row != 0 && matrix.rows > packed.words.max_size() / packed.words_per_row)) {
    throw std::bad_alloc();
  }
  packed.words.resize(matrix.rows * packed.words_per_row);
  packed.popcounts.resize(matrix.rows);
  const std::size_t words_per_row = packed.words_per_row;
  const auto row_start = [&](std::size_t row) {
    return matrix.data + static_cast<std::ptrdiff_t>(row) * matrix.row_stride;
  };
  // When rows lie closer together in memory than the elements of one row (a
  // transposed matrix), a block of rows is packed one word at a time across
  // the block, so that each cache line read serves every row of the block.
  constexpr std::size_t rows_per_block = 64;
  const bool rows_interleaved = stride_length(matrix.row_stride) < stride_length(matrix.column_stride);
  ordered_parallel_map(blocks_of(matrix.rows, rows_per_block), [&](std::size_t block) {
    const std::size_t first_row = block * rows_per_block;
    const std::size_t end_row = std::min<std::size_t>(first_row + rows_per_block, matrix.rows);
    if (rows_interleaved) {
      for (std::size_t w = 0; w < words_per_row; ++w) {
        for (std::size_t i = first_row; i < end_row; ++i) {
          packed.words[i * words_per_row + w] =
              pack_word(row_start(i), matrix.columns, matrix.column_stride, w);
        }
      }
    } else {
      for (std::size_t i = first_row; i < end_row; ++i) {
        pack(row_start(i), matrix.columns, matrix.column_stride, packed.words.data() + i * words_per_row);
      }
    }
    for (std::size_t i = first_row; i < end_row; ++i) {
      packed.popcounts[i] = count_bits(packed.row(i), words_per_row);
    }
  });
  return packed;
}

float tanimoto_packed(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t words) {
  const std::uint32_t popcount_b = count_bits(b, words);
  float similarity = 0.0f;
  chosen_kernel().compare_run({a, count_bits(a, words), b, &popcount_b, 1, words, &similarity});
  return similarity;
}

ResultMatrix<float> tanimoto_matrix(const PackedMatrix& query, const PackedMatrix& library) {
  return tanimoto_matrix_using(chosen_kernel(), query, library);
}

std::string_view tanimoto_kernel_name() { return chosen_kernel().name; }

namespace detail {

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
  return runnable_kernel_names().back();
}

ResultMatrix<float> tanimoto_matrix_with_kernel(std::string_view kernel_name, const PackedMatrix& query,
                                                const PackedMatrix& library) {
  const Kernel* kernel = runnable_kernel(kernel_name);
  if (kernel == nullptr) fail("no runnable similarity kernel named " + std::string(kernel_name));
  return tanimoto_matrix_using(*kernel, query, library);
}

}  // namespace detail

}  // namespace pirovex
