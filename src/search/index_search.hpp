// top_k and threshold searches of packed query rows against a
// FingerprintIndex. Scores are bit for bit those of tanimoto_matrix: the same
// counts through similarity_from_counts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result_matrix.hpp"
#include "search/fingerprint_index.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

// (queries, min(k, rows)) library indices and scores, each row by score
// descending, then library index ascending.
struct TopKHits {
  ResultMatrix<std::int64_t> indices;
  ResultMatrix<float> scores;
};

// Hits of query q (every row scoring at least the threshold, in top-k order)
// are entries offsets[q] up to offsets[q + 1] of indices and scores; all
// three are single-row matrices.
struct ThresholdHits {
  ResultMatrix<std::int64_t> offsets;
  ResultMatrix<std::int64_t> indices;
  ResultMatrix<float> scores;
};

struct SearchSettings {
  std::string_view kernel;  // a name of detail::runnable_kernel_names(), the similarity kernels
  bool prune = true;              // false reads every stretch (for checking the pruning)
  // Parts each query's rows are searched in apart; 0 chooses from the
  // workers, the queries and the rows.
  std::size_t parts_per_query = 0;
};

// Queries have the index's words_per_row; k >= 1. `floors` is empty or
// holds a score per query: rows scoring below their query's floor are left
// out, so a query's hits are those of no floor that reach it, followed by
// index -1 and score NaN where fewer than min(k, rows) do.
std::variant<TopKHits, CorruptIndex> top_k(const FingerprintIndex& index, const PackedMatrix& queries,
                                           std::uint64_t k, std::span<const float> floors = {});
std::variant<ThresholdHits, CorruptIndex> threshold_search(const FingerprintIndex& index,
                                                           const PackedMatrix& queries, float threshold);
// Every pair of rows scoring at least the threshold, each once: query p
// (the row at arranged position p) holds its hits among the rows after it
// in the arranged order, in top-k order.
std::variant<ThresholdHits, CorruptIndex> threshold_self_join(const FingerprintIndex& index, float threshold);

namespace detail {

std::variant<TopKHits, CorruptIndex> top_k_with(const SearchSettings& settings, const FingerprintIndex& index,
                                                const PackedMatrix& queries, std::uint64_t k,
                                                std::span<const float> floors = {});
std::variant<ThresholdHits, CorruptIndex> threshold_search_with(const SearchSettings& settings,
                                                                const FingerprintIndex& index,
                                                                const PackedMatrix& queries, float threshold);
std::variant<ThresholdHits, CorruptIndex> threshold_self_join_with(const SearchSettings& settings,
                                                                   const FingerprintIndex& index, float threshold);

}  // namespace detail

}  // namespace pirovex
