// Tests of the index kernel: every count kernel this CPU runs, with and
// without pruning, whole or with each query's rows in parts, with and
// without floors, against a brute-force ranking of tanimoto_matrix, and so the self-join; and
// index files whose header was rewritten with a valid checksum but sizes or
// offsets that point beyond the end; and a loaded index searched from
// several threads while its file is replaced.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "native_test.hpp"
#include "search/checksum.hpp"
#include "search/fingerprint_index.hpp"
#include "search/index_file.hpp"
#include "search/index_search.hpp"

using namespace pirovex;

namespace {

// An unpacked bit matrix with one byte, 0 or 1, per bit, stored row after row: bit b of row i is
// bytes[i * nbits + b]. The struct owns the bytes and view only points at them, so a view must not
// be used after its Rows is gone or its vector has been resized.
struct Rows {
  std::uint64_t count;
  std::uint64_t nbits;
  std::vector<std::uint8_t> bytes;
  ByteMatrixView view() const {
    // The last two values are the strides in bytes: nbits from one row to the next and 1 from one
    // column to the next.
    return {bytes.data(), count, nbits, static_cast<std::int64_t>(nbits), 1};
  }
};

// Draws all bits from the caller's generator, so the data follow from its seed, and an extra draw
// changes what later cases get. With distinct set, count must be at least 1 because row 0 is
// cleared. For 600 rows and distinct 5, rows 0 to 4 stay as sources, row 0 being empty, and rows 5
// to 599 each become a copy of one of them.
Rows random_rows(std::mt19937_64& random, std::uint64_t count, std::uint64_t nbits, double density,
                 std::uint64_t distinct = 0) {
  Rows rows{count, nbits, std::vector<std::uint8_t>(count * nbits)};
  std::bernoulli_distribution bit(density);
  for (auto& byte : rows.bytes) byte = bit(random) ? 1 : 0;
  if (distinct != 0) {  // copies of a few rows, the first of them empty: ties and zero rows
    std::fill(rows.bytes.begin(), rows.bytes.begin() + static_cast<std::ptrdiff_t>(nbits), 0);
    for (std::uint64_t i = distinct; i < count; ++i) {
      // Sources come from the first distinct rows alone, which this loop does not overwrite, so no
      // further pattern can arise.
      const std::uint64_t source = random() % distinct;
      std::copy_n(rows.bytes.begin() + static_cast<std::ptrdiff_t>(source * nbits), nbits,
                  rows.bytes.begin() + static_cast<std::ptrdiff_t>(i * nbits));
    }
  }
  return rows;
}

struct Case {
  const char* label;
  std::uint64_t rows;
  std::uint64_t nbits;
  double density;
  std::uint64_t distinct;
  std::uint64_t queries = 30;  // the first one empty when there are several
  std::size_t parts = 0;       // parts_per_query, 0 for the automatic choice
};

// The trailing members may be left out, which gives 30 queries and automatic parts. Both index
// tests below run over this table, but the self-join skips the cases with 5000 and 40000 rows.
constexpr Case cases[] = {
    {"sparse 1024", 1500, 1024, 0.03, 0},
    {"dense 100", 800, 100, 0.5, 0},
    {"width 13", 300, 13, 0.3, 0},
    {"duplicates 520", 600, 520, 0.2, 5},
    {"one row", 1, 64, 0.5, 0},
    {"empty", 0, 64, 0.5, 0},
    // Ties across part boundaries; k = 7 and 5000 span several parts.
    {"one query in parts, duplicates", 3000, 64, 0.3, 4, 1, 7},
    {"few queries in parts", 5000, 1024, 0.03, 0, 3, 16},
    {"parts without rows", 5, 64, 0.5, 0, 2, 9},
    {"one query, parts chosen", 40000, 128, 0.1, 60, 1, 0},
    // Lane blocks of 512 rows and the tail after them: none, exactly one
    // block, one more row, several; widths of one bit, under a word, odd.
    {"width 1", 700, 1, 0.5, 0},
    {"width 61, one lane block", 512, 61, 0.2, 0},
    {"width 167, a block and one row", 513, 167, 0.1, 0},
    {"width 167, under a block", 511, 167, 0.1, 3},
    // Queries and rows on both sides of the counters' limit of set bits.
    {"width 2048 around the counters' limit", 1100, 2048, 0.062, 0},
    {"width 2048 dense", 1030, 2048, 0.3, 0, 8},
    {"width 2048 sparse in parts", 2600, 2048, 0.02, 40, 2, 5},
};

// Library order of row i's scores against query q, by (-score, index).
std::vector<std::uint64_t> brute_force_order(const float* scores, std::uint64_t rows) {
  std::vector<std::uint64_t> order(rows);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // The indices start ascending and the comparison looks at scores alone, so stability is what
  // puts equal scores in index order. Scores 0.5, 1.0, 0.5 give the order 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return scores[a] > scores[b]; });
  return order;
}

}  // namespace

// Each case gets one reference matrix of scores, and every combination of kernel and pruning is
// compared with rankings made from it. Scores are compared with == on purpose of exactness: a
// kernel that rounds differently from tanimoto_matrix fails. A mismatch clears equal, which stops
// further comparing, and is recorded once with the label of its combination.
NATIVE_TEST(index_searches_equal_brute_force_for_every_kernel_with_and_without_pruning) {
  std::mt19937_64 random(11);
  for (const Case& test : cases) {
    const Rows library = random_rows(random, test.rows, test.nbits, test.density, test.distinct);
    Rows queries = random_rows(random, test.queries, test.nbits, test.density);
    // A lone query keeps its random bits, since clearing it would leave the case with nothing but
    // an empty query.
    if (test.queries > 1) std::fill_n(queries.bytes.begin(), test.nbits, 0);  // an empty query
    const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
    const PackedMatrix packed_queries = pack_matrix(queries.view());
    // One row per query and one column per library row, so the score of query q against row i lies
    // at q * test.rows + i.
    ResultMatrix<float> matrix(queries.view().rows, library.view().rows);
    tanimoto_matrix(packed_queries, pack_matrix(library.view()), matrix);
    for (const std::string_view kernel : detail::runnable_kernel_names()) {
      for (const bool prune : {true, false}) {
        const std::string label = std::string(test.label) + " " + std::string(kernel) + (prune ? " pruned" : " full");
        const SearchSettings settings{kernel, prune, test.parts};
        // Floors of each query: none, then scores its own ranking holds
        // (ties at them included, the first rank, beyond the rows), or 1.
        std::vector<float> floors(queries.count, 1.0f);
        // The check for an empty library is needed because test.rows - 1 below would wrap around
        // and order would have no element to read.
        for (std::uint64_t q = 0; q < queries.count && test.rows > 0; ++q) {
          const float* scores = matrix.data() + q * test.rows;
          const auto order = brute_force_order(scores, test.rows);
          // Queries 3, 7, 11 and so on keep the floor 1. The others take the score at rank q * 3,
          // held to the last rank: query 5 uses rank 15 in a library of 300 rows, and rank 0 when
          // there is a single row. A floor equal to an existing score shows whether ties at the
          // floor are kept.
          if (q % 4 != 3) floors[q] = scores[order[std::min<std::uint64_t>(q * 3, test.rows - 1)]];
        }
        for (const bool floored : {false, true}) {
          for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{5000}}) {
            const auto outcome = detail::top_k_with(settings, index, packed_queries, k,
                                                    floored ? std::span<const float>(floors) : std::span<const float>());
            const auto& hits = std::get<TopKHits>(outcome);
            // The result has no more columns than the library has rows: k = 5000 on 800 rows gives
            // 800 columns, and an empty library gives none.
            const std::uint64_t width = std::min(k, test.rows);
            // The width is checked first, because the loops below index the result by it; when it
            // is wrong, equal is already false and nothing is read.
            bool equal = hits.indices.columns() == width;
            for (std::uint64_t q = 0; q < queries.count && equal; ++q) {
              const float* scores = matrix.data() + q * test.rows;
              const auto order = brute_force_order(scores, test.rows);
              for (std::uint64_t j = 0; j < width; ++j) {
                const float* got = hits.scores.data() + q * width + j;
                // Ranks below the query's floor must still fill their place, with index -1 and a
                // NaN score, while a score equal to the floor remains a hit. NaN needs isnan, as
                // it does not equal even itself.
                equal = equal && (floored && scores[order[j]] < floors[q]
                                      ? hits.indices.data()[q * width + j] == -1 && std::isnan(*got)
                                      : hits.indices.data()[q * width + j] == static_cast<std::int64_t>(order[j]) &&
                                            *got == scores[order[j]]);
              }
            }
            if (!equal) {
              native_test::record_failure(__FILE__, __LINE__,
                                          label + (floored ? " floored" : "") + " top_k " + std::to_string(k));
            }
          }
        }
        // Threshold 0 keeps all rows, those scoring 0 included, and threshold 1 keeps just the
        // full scores.
        for (const float threshold : {0.0f, 0.25f, 0.6f, 1.0f}) {
          const auto outcome = detail::threshold_search_with(settings, index, packed_queries, threshold);
          const auto& hits = std::get<ThresholdHits>(outcome);
          bool equal = true;
          for (std::uint64_t q = 0; q < queries.count && equal; ++q) {
            const float* scores = matrix.data() + q * test.rows;
            auto order = brute_force_order(scores, test.rows);
            // The order descends by score, so everything from the first score below the threshold
            // can go. With threshold 0.25, scores 0.6, 0.25, 0.2 lose the last one and keep the
            // tie.
            order.erase(std::find_if(order.begin(), order.end(), [&](std::uint64_t i) { return scores[i] < threshold; }),
                        order.end());
            // The hits of query q lie from offsets[q] up to, but not including, offsets[q + 1].
            // Their number is compared before their indices, so a wrong count ends the check
            // before the loop reads past them.
            const std::int64_t begin = hits.offsets.data()[q];
            equal = hits.offsets.data()[q + 1] - begin == static_cast<std::int64_t>(order.size());
            for (std::size_t j = 0; j < order.size() && equal; ++j) {
              equal = hits.indices.data()[begin + static_cast<std::int64_t>(j)] == static_cast<std::int64_t>(order[j]);
            }
          }
          if (!equal) native_test::record_failure(__FILE__, __LINE__, label + " threshold " + std::to_string(threshold));
        }
      }
    }
  }
}

// The self-join gives each pair once, from the row first in the arranged
// order, whatever the kernel, pruning and parts.
NATIVE_TEST(self_join_finds_each_pair_once_for_every_kernel_with_and_without_pruning) {
  constexpr std::uint64_t largest_library = 3000;  // the brute force is quadratic
  std::mt19937_64 random(12);
  for (const Case& test : cases) {
    // Skipped before any random draw, so leaving a case out takes nothing from the generator.
    if (test.rows > largest_library) continue;
    const Rows library = random_rows(random, test.rows, test.nbits, test.density, test.distinct);
    const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
    const PackedMatrix packed = pack_matrix(library.view());
    ResultMatrix<float> matrix(test.rows, test.rows);
    tanimoto_matrix(packed, packed, matrix);
    const auto& arranged = index.arrays().library_index;
    std::vector<std::uint64_t> position_of(test.rows);
    // Builds the inverse of the arrangement: arranged maps a position to a library row,
    // position_of maps the row back. For arranged 2, 0, 1 it holds 1, 2, 0.
    for (std::uint64_t p = 0; p < test.rows; ++p) position_of[arranged[p]] = p;
    for (const std::string_view kernel : detail::runnable_kernel_names()) {
      for (const bool prune : {true, false}) {
        const std::string label = std::string(test.label) + " " + std::string(kernel) + (prune ? " pruned" : " full");
        const SearchSettings settings{kernel, prune, test.parts};
        for (const float threshold : {0.0f, 0.25f, 0.6f, 1.0f}) {
          const auto outcome = detail::threshold_self_join_with(settings, index, threshold);
          const auto& hits = std::get<ThresholdHits>(outcome);
          bool equal = hits.offsets.columns() == test.rows + 1;
          for (std::uint64_t p = 0; p < test.rows && equal; ++p) {
            // The join's results are listed by arranged position p, but the matrix by library row,
            // hence the step through arranged[p].
            const float* scores = matrix.data() + arranged[p] * test.rows;
            auto order = brute_force_order(scores, test.rows);
            // Removes low scores, the row itself (position equal to p) and rows arranged earlier,
            // whose own entry already gave the pair. In the arrangement 2, 0, 1, position 0 may
            // report rows 0 and 1, and position 2 reports nothing.
            std::erase_if(order, [&](std::uint64_t j) { return scores[j] < threshold || position_of[j] <= p; });
            const std::int64_t begin = hits.offsets.data()[p];
            equal = hits.offsets.data()[p + 1] - begin == static_cast<std::int64_t>(order.size());
            for (std::size_t j = 0; j < order.size() && equal; ++j) {
              // The hits hold library rows, not arranged positions, sorted by descending score and
              // then by library row.
              equal = hits.indices.data()[begin + static_cast<std::int64_t>(j)] == static_cast<std::int64_t>(order[j]) &&
                      hits.scores.data()[begin + static_cast<std::int64_t>(j)] == scores[order[j]];
            }
          }
          if (!equal) native_test::record_failure(__FILE__, __LINE__, label + " self-join " + std::to_string(threshold));
        }
      }
    }
  }
}

namespace {

// Reads the bytes unchanged in binary mode; a file that cannot be opened gives an empty vector.
std::vector<char> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Rewrites the file in place, whereas save_index puts a new file in its stead, so no index loaded
// from this path may still be in use. The temporary stream closes at the end of the statement,
// which flushes the bytes before the next load_index.
void write_file(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Stores the value as eight bytes, lowest first: 101 becomes 0x65 and seven zero bytes. The caller
// must make sure that offset + 8 lies within the vector.
void put_word(std::vector<char>& bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

std::uint64_t word_at(const std::vector<char>& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  // The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
  // otherwise be negative and could not stand for its plain value.
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// Sets a header field and re-seals the header with a valid checksum.
std::vector<char> forged(std::vector<char> bytes, std::size_t offset, std::uint64_t value) {
  put_word(bytes, offset, value);
  // The checksum covers the header bytes before its own field, so it has to be computed after the
  // new value is in place.
  put_word(bytes, index_layout::header_checksum_field,
           checksum(std::as_bytes(std::span(bytes.data(), index_layout::header_checksum_field))));
  return bytes;
}

}  // namespace

NATIVE_TEST(index_files_with_forged_headers_are_refused) {
  std::mt19937_64 random(3);
  const Rows library = random_rows(random, 100, 200, 0.2);
  const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
  // One file per process, so that test runs side by side never rewrite a mapped file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pirovex_index_test_" + std::to_string(getpid()) + ".index")).string();
  const std::vector<std::byte> metadata(40, std::byte{7});
  // save_index returns something that tests true on failure, so the negation means the file was
  // written.
  EXPECT(!save_index(index, path, metadata));
  const std::vector<char> intact = read_file(path);
  EXPECT(std::holds_alternative<LoadedIndex>(load_index(path)));
  // Eight times 2^62 is 0 modulo 2^64, so a size multiplied out without an overflow check would
  // look small and pass.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // Each entry spoils one field. The wrapping offset is 2^64 - 8: adding the 40 bytes of metadata
  // gives 32 modulo 2^64, which would seem to lie inside the file. A metadata size equal to the
  // whole file goes too far from any offset above zero.
  const struct {
    const char* label;
    std::size_t field;
    std::uint64_t value;
  } forgeries[] = {
      {"rows", index_layout::rows_field, huge},
      {"row count off by one", index_layout::rows_field, 101},
      {"bucket count", index_layout::bucket_count_field, huge},
      {"file size", index_layout::file_bytes_field, huge},
      {"rows offset beyond the end", index_layout::section_offset_field(index_layout::rows_section), huge},
      {"rows offset overlapping the header", index_layout::section_offset_field(index_layout::rows_section), 0},
      {"metadata size beyond the end", index_layout::section_size_field(index_layout::metadata_section), intact.size()},
      {"metadata offset wrapping", index_layout::section_offset_field(index_layout::metadata_section), ~std::uint64_t{7}},
      {"nbits", index_layout::nbits_field, std::uint64_t{1} << 40},
      {"words per row", index_layout::words_per_row_field, 5},
      {"bucket checksum", index_layout::arrangement_checksum_field, 1},
  };
  // Every forgery starts from the intact bytes, so faults do not add up. The loaded outcome ends
  // with each round, before the file is written again.
  for (const auto& forgery : forgeries) {
    write_file(path, forged(intact, forgery.field, forgery.value));
    const auto outcome = load_index(path);
    const auto* failure = std::get_if<IndexFileFailure>(&outcome);
    // Being refused is not enough: the failure must be InvalidIndexFile, so another kind of file
    // failure does not pass for a detected forgery.
    if (failure == nullptr || !std::holds_alternative<InvalidIndexFile>(*failure)) {
      native_test::record_failure(__FILE__, __LINE__, forgery.label);
    }
  }
  // A header whose checksum is right after a change of its own field: still intact.
  write_file(path, forged(intact, index_layout::nbits_field, word_at(intact, index_layout::nbits_field)));
  // Shows that forged itself yields a loadable file, so the refusals above come from the changed
  // values and not from a badly made checksum.
  EXPECT(std::holds_alternative<LoadedIndex>(load_index(path)));
  std::remove(path.c_str());
}

namespace {

// The shapes are compared first because std::equal reads as many elements from b as a has. A NaN
// makes two matrices differ, so this suits results of searches without floors.
template <class T>
bool same_matrix(const ResultMatrix<T>& a, const ResultMatrix<T>& b) {
  return a.rows() == b.rows() && a.columns() == b.columns() &&
         std::equal(a.data(), a.data() + a.rows() * a.columns(), b.data());
}

// A CorruptIndex outcome counts as a difference, so callers need no separate check for it.
bool same_top_k(const std::variant<TopKHits, CorruptIndex>& outcome, const TopKHits& expected) {
  const auto* hits = std::get_if<TopKHits>(&outcome);
  return hits != nullptr && same_matrix(hits->indices, expected.indices) && same_matrix(hits->scores, expected.scores);
}

bool same_threshold(const std::variant<ThresholdHits, CorruptIndex>& outcome, const ThresholdHits& expected) {
  const auto* hits = std::get_if<ThresholdHits>(&outcome);
  return hits != nullptr && same_matrix(hits->offsets, expected.offsets) &&
         same_matrix(hits->indices, expected.indices) && same_matrix(hits->scores, expected.scores);
}

}  // namespace

// save_index renames a new file over the old one, so a loaded index keeps
// mapping the file it was loaded from: searches of it from several threads
// (the first of them checking its buckets at once) answer as the saved index
// did, while another thread saves other indexes onto the path and loads them.
// The thread sanitizer stage runs it for races.
NATIVE_TEST(loaded_index_answers_unchanged_while_its_file_is_replaced) {
  std::mt19937_64 random(17);
  const Rows first_rows = random_rows(random, 400, 256, 0.1, 40);
  const Rows query_rows = random_rows(random, 6, 256, 0.1);
  const PackedMatrix queries = pack_matrix(query_rows.view());
  const FingerprintIndex first = FingerprintIndex::from_rows(first_rows.view());
  constexpr std::uint64_t k = 5;
  constexpr float threshold = 0.2f;
  // The expected answers come from the index in memory, before any file or thread exists.
  const TopKHits first_top = std::get<TopKHits>(top_k(first, queries, k));
  const ThresholdHits first_threshold = std::get<ThresholdHits>(threshold_search(first, queries, threshold));
  std::vector<FingerprintIndex> others;
  std::vector<TopKHits> others_top;
  for (const double density : {0.3, 0.05}) {
    // The temporary rows are gone after this statement, so the later searches rely on from_rows
    // keeping no view of them.
    others.push_back(FingerprintIndex::from_rows(random_rows(random, 150, 256, density).view()));
    others_top.push_back(std::get<TopKHits>(top_k(others.back(), queries, k)));
  }

  const std::string path =
      (std::filesystem::temp_directory_path() / ("pirovex_index_threads_" + std::to_string(getpid()) + ".index")).string();
  EXPECT(!save_index(first, path, {}));
  const auto loaded = load_index(path);
  const auto* original = std::get_if<LoadedIndex>(&loaded);
  EXPECT(original != nullptr);
  // Returning here is possible because no thread has started yet; the threads below use this
  // pointer without testing it.
  if (original == nullptr) return;

  constexpr int searcher_count = 3;
  constexpr int min_search_rounds = 4;
  constexpr int replacements = 6;
  // The threads count their failures in atomics, and the main thread judges the totals once they
  // have been joined.
  std::atomic<int> mismatches{0};
  std::atomic<int> failed_replacements{0};
  std::atomic<bool> replaced{false};
  // Counts the searchers and the one replacing thread. The number must match the threads started
  // below, or they would wait forever.
  std::latch start(searcher_count + 1);
  std::vector<std::thread> threads;
  for (int searcher = 0; searcher < searcher_count; ++searcher) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Until the replacing is over, so that searches overlap it.
      for (int round = 0; round < min_search_rounds || !replaced.load(); ++round) {
        if (!same_top_k(top_k(original->index, queries, k), first_top)) mismatches.fetch_add(1);
        if (!same_threshold(threshold_search(original->index, queries, threshold), first_threshold)) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int round = 0; round < replacements; ++round) {
      // The six rounds alternate between the two other indexes, so each save puts different rows
      // at the path than the save before.
      const std::size_t other = static_cast<std::size_t>(round) % others.size();
      if (save_index(others[other], path, {})) {
        failed_replacements.fetch_add(1);
        continue;
      }
      const auto replacement = load_index(path);
      const auto* index = std::get_if<LoadedIndex>(&replacement);
      // No other thread saves to this path, so the file loaded here must answer as the index just
      // saved.
      if (index == nullptr || !same_top_k(top_k(index->index, queries, k), others_top[other])) {
        failed_replacements.fetch_add(1);
      }
    }
    // Set after the loop whatever failed in it, since the searchers would not stop without it.
    replaced.store(true);
  });
  // The threads hold references to locals of this function, so they must end before the counters
  // are read and the locals go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT(mismatches.load() == 0);
  EXPECT(failed_replacements.load() == 0);
  EXPECT(same_top_k(top_k(original->index, queries, k), first_top));
  std::remove(path.c_str());
}

// Written by the real writer, so every checksum matches: only the check of
// the library indices themselves can refuse these files.
NATIVE_TEST(index_files_whose_library_indices_are_no_permutation_are_refused) {
  std::mt19937_64 random(5);
  const Rows library = random_rows(random, 100, 200, 0.2);
  const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
  const std::string path =
      (std::filesystem::temp_directory_path() / ("pirovex_index_test_" + std::to_string(getpid()) + ".index")).string();
  // The first value is one past the last index, 99, and the second is negative if read as a signed
  // number. The third is within range but appears twice, so a range check alone would let it
  // through.
  const struct {
    const char* label;
    std::size_t position;
    std::uint64_t value;
  } forgeries[] = {
      {"the row count", 0, 100},
      {"beyond 2^63", 50, std::uint64_t{1} << 63},
      {"another row's index", 99, index.arrays().library_index[0]},
  };
  for (const auto& forgery : forgeries) {
    std::vector<std::uint64_t> library_index(index.arrays().library_index.begin(), index.arrays().library_index.end());
    library_index[forgery.position] = forgery.value;
    // A copy of the arrays in which just the library indices are exchanged. The changed vector is
    // declared before it and lives until the round ends, so it is still there when the file is
    // saved.
    IndexArrays arrays = index.arrays();
    arrays.library_index = library_index;
    EXPECT_CASE(forgery.label, !save_index(FingerprintIndex(arrays, nullptr), path, {}));
    const auto outcome = load_index(path);
    const auto* failure = std::get_if<IndexFileFailure>(&outcome);
    const auto* invalid = failure == nullptr ? nullptr : std::get_if<InvalidIndexFile>(failure);
    // Looking for the word in the message tells this refusal from other reasons for an
    // InvalidIndexFile; changing the wording of that message breaks the test.
    EXPECT_CASE(forgery.label, invalid != nullptr && invalid->message.find("permutation") != std::string::npos);
  }
  std::remove(path.c_str());
}

NATIVE_TEST(rows_are_arranged_by_popcount_in_library_order_within_each_popcount) {
  // Enough rows for the arrangement to count them in several pieces, and few
  // popcounts, so that each popcount has rows in every piece.
  std::mt19937_64 random(7);
  // Width 16 allows at most 17 popcounts and width 70 at most 71, which gives large groups among
  // 300,000 rows; 70 bits also do not fit one 64-bit word.
  for (const std::uint64_t nbits : {std::uint64_t{16}, std::uint64_t{70}}) {
    const Rows library = random_rows(random, 300'000, nbits, 0.3);
    const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
    std::vector<std::uint64_t> popcounts(library.count);
    for (std::uint64_t row = 0; row < library.count; ++row) {
      // Counted from the unpacked bytes, so the expected values do not depend on the packing under
      // test.
      popcounts[row] = static_cast<std::uint64_t>(std::count(
          library.bytes.begin() + static_cast<std::ptrdiff_t>(row * nbits),
          library.bytes.begin() + static_cast<std::ptrdiff_t>((row + 1) * nbits), std::uint8_t{1}));
    }
    std::vector<std::uint64_t> expected(library.count);
    std::iota(expected.begin(), expected.end(), std::uint64_t{0});
    // Stability keeps library order among equal popcounts: popcounts 3, 1, 3 give the rows 1, 0,
    // 2.
    std::stable_sort(expected.begin(), expected.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return popcounts[a] < popcounts[b]; });
    const IndexArrays arrays = index.arrays();
    EXPECT(std::equal(expected.begin(), expected.end(), arrays.library_index.begin(), arrays.library_index.end()));
    bool popcounts_follow = true;
    for (std::uint64_t position = 0; position < library.count; ++position) {
      popcounts_follow = popcounts_follow && arrays.popcounts[position] == popcounts[expected[position]];
    }
    EXPECT(popcounts_follow);
    // bucket_starts has one entry more than there are buckets, holding the end of the last, so the
    // loop stops before it. Adding 1 on the left avoids the wrap that size() - 1 would have on an
    // empty array.
    for (std::size_t bucket = 0; bucket + 1 < arrays.bucket_starts.size(); ++bucket) {
      const std::uint64_t start = arrays.bucket_starts[bucket];
      // The row at start has the bucket's popcount and the row before it a lower one, so the
      // bucket begins exactly at its first row. Position 0 has no row before it.
      EXPECT(arrays.popcounts[start] == arrays.bucket_popcounts[bucket] &&
             (start == 0 || arrays.popcounts[start - 1] < arrays.bucket_popcounts[bucket]));
    }
    EXPECT(arrays.bucket_starts.back() == library.count);
  }
}
