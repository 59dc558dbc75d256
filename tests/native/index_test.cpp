// Tests of the index kernel: every count kernel this CPU runs, with and
// without pruning, whole or with each query's rows in parts, against a
// brute-force ranking of tanimoto_matrix; and
// index files whose header was rewritten with a valid checksum but sizes or
// offsets that point beyond the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "native_test.hpp"
#include "search/checksum.hpp"
#include "search/fingerprint_index.hpp"
#include "search/index_file.hpp"
#include "search/index_search.hpp"

using namespace pirovex;

namespace {

struct Rows {
  std::uint64_t count;
  std::uint64_t nbits;
  std::vector<std::uint8_t> bytes;
  ByteMatrixView view() const {
    return {bytes.data(), count, nbits, static_cast<std::int64_t>(nbits), 1};
  }
};

Rows random_rows(std::mt19937_64& random, std::uint64_t count, std::uint64_t nbits, double density,
                 std::uint64_t distinct = 0) {
  Rows rows{count, nbits, std::vector<std::uint8_t>(count * nbits)};
  std::bernoulli_distribution bit(density);
  for (auto& byte : rows.bytes) byte = bit(random) ? 1 : 0;
  if (distinct != 0) {  // copies of a few rows, the first of them empty: ties and zero rows
    std::fill(rows.bytes.begin(), rows.bytes.begin() + static_cast<std::ptrdiff_t>(nbits), 0);
    for (std::uint64_t i = distinct; i < count; ++i) {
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
};

// Library order of row i's scores against query q, by (-score, index).
std::vector<std::uint64_t> brute_force_order(const float* scores, std::uint64_t rows) {
  std::vector<std::uint64_t> order(rows);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return scores[a] > scores[b]; });
  return order;
}

}  // namespace

NATIVE_TEST(index_searches_equal_brute_force_for_every_kernel_with_and_without_pruning) {
  std::mt19937_64 random(11);
  for (const Case& test : cases) {
    const Rows library = random_rows(random, test.rows, test.nbits, test.density, test.distinct);
    Rows queries = random_rows(random, test.queries, test.nbits, test.density);
    if (test.queries > 1) std::fill_n(queries.bytes.begin(), test.nbits, 0);  // an empty query
    const FingerprintIndex index = FingerprintIndex::from_rows(library.view());
    const PackedMatrix packed_queries = pack_matrix(queries.view());
    ResultMatrix<float> matrix(queries.view().rows, library.view().rows);
    tanimoto_matrix(packed_queries, pack_matrix(library.view()), matrix);
    for (const std::string_view kernel : detail::runnable_count_kernel_names()) {
      for (const bool prune : {true, false}) {
        const std::string label = std::string(test.label) + " " + std::string(kernel) + (prune ? " pruned" : " full");
        const SearchSettings settings{kernel, prune, test.parts};
        for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{5000}}) {
          const auto outcome = detail::top_k_with(settings, index, packed_queries, k);
          const auto& hits = std::get<TopKHits>(outcome);
          const std::uint64_t width = std::min(k, test.rows);
          bool equal = hits.indices.columns() == width;
          for (std::uint64_t q = 0; q < queries.count && equal; ++q) {
            const float* scores = matrix.data() + q * test.rows;
            const auto order = brute_force_order(scores, test.rows);
            for (std::uint64_t j = 0; j < width; ++j) {
              equal = equal && hits.indices.data()[q * width + j] == static_cast<std::int64_t>(order[j]) &&
                      hits.scores.data()[q * width + j] == scores[order[j]];
            }
          }
          if (!equal) native_test::record_failure(__FILE__, __LINE__, label + " top_k " + std::to_string(k));
        }
        for (const float threshold : {0.0f, 0.25f, 0.6f, 1.0f}) {
          const auto outcome = detail::threshold_search_with(settings, index, packed_queries, threshold);
          const auto& hits = std::get<ThresholdHits>(outcome);
          bool equal = true;
          for (std::uint64_t q = 0; q < queries.count && equal; ++q) {
            const float* scores = matrix.data() + q * test.rows;
            auto order = brute_force_order(scores, test.rows);
            order.erase(std::find_if(order.begin(), order.end(), [&](std::uint64_t i) { return scores[i] < threshold; }),
                        order.end());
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

namespace {

std::vector<char> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_word(std::vector<char>& bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

std::uint64_t word_at(const std::vector<char>& bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// Sets a header field and re-seals the header with a valid checksum.
std::vector<char> forged(std::vector<char> bytes, std::size_t offset, std::uint64_t value) {
  put_word(bytes, offset, value);
  put_word(bytes, 168, checksum(std::as_bytes(std::span(bytes.data(), 168))));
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
  EXPECT(!save_index(index, path, metadata));
  const std::vector<char> intact = read_file(path);
  EXPECT(std::holds_alternative<LoadedIndex>(load_index(path)));
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const struct {
    const char* label;
    std::size_t field;
    std::uint64_t value;
  } forgeries[] = {
      {"rows", 24, huge},
      {"row count off by one", 24, 101},
      {"bucket count", 40, huge},
      {"file size", 48, huge},
      {"rows offset beyond the end", 56, huge},
      {"rows offset overlapping the header", 56, 0},
      {"metadata size beyond the end", 56 + 16 * 5 + 8, intact.size()},
      {"metadata offset wrapping", 56 + 16 * 5, ~std::uint64_t{7}},
      {"nbits", 16, std::uint64_t{1} << 40},
      {"words per row", 32, 5},
      {"bucket checksum", 152, 1},
  };
  for (const auto& forgery : forgeries) {
    write_file(path, forged(intact, forgery.field, forgery.value));
    const auto outcome = load_index(path);
    const auto* failure = std::get_if<IndexFileFailure>(&outcome);
    if (failure == nullptr || !std::holds_alternative<InvalidIndexFile>(*failure)) {
      native_test::record_failure(__FILE__, __LINE__, forgery.label);
    }
  }
  // A header whose checksum is right after a change of its own field: still intact.
  write_file(path, forged(intact, 16, word_at(intact, 16)));
  EXPECT(std::holds_alternative<LoadedIndex>(load_index(path)));
  std::remove(path.c_str());
}
