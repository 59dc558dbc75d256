// libFuzzer target for index files and the searches over them: any bytes
// loaded as an index file (version 2, or version 1, laid out anew) must give
// an error value, or an index whose searches and packbits() stay in bounds,
// name each of its rows at most once per query and rank as they promise;
// whose segment checks say what the segment's checksum and rows say; and
// which, when every segment is intact, gives exactly the hits of a plain
// ranking of its rows. The fuzzer reads the rows from the bands' planes and
// the tail itself, as the file layout places them, not through RowLayout.
//
// The first input byte holds flags, the rest is the file:
//   bit 0  reseal: recompute every checksum and the file size field as
//          save_index does, so that mutations get past the checksums to the
//          checks behind them
//   bit 1  compact: the input leaves out file bytes 256 to 4095, the zeros
//          before the rows section of a saved file, which are put back, so
//          that mutations are not spent on them
//   bit 2  rewrite: once the searches have checked the segments, overwrite
//          the whole file in place (the mapping sees it) and search again;
//          then only an error value or a result is asked for
// PIROVEX_INDEX_SEEDS=DIR makes the seed corpus in DIR, saved by save_index
// (and one seed laid out as version 1 files were), and exits.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "search/checksum.hpp"
#include "search/fingerprint_index.hpp"
#include "search/index_file.hpp"
#include "search/index_search.hpp"

namespace {

using namespace pirovex;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "index_fuzzer: %s\n", what);
  __builtin_trap();
}

constexpr std::uint8_t reseal_flag = 1;
constexpr std::uint8_t compact_flag = 2;
constexpr std::uint8_t rewrite_flag = 4;

using namespace index_layout;
// Where a saved file's rows begin, its first section.
constexpr std::size_t rows_offset = rows_alignment;
constexpr std::size_t sealed_header_bytes = header_checksum_field;

std::uint64_t get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

void put(std::span<std::uint8_t> bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t checksum_of_bytes(std::span<const std::uint8_t> bytes, std::uint64_t seed = 0) {
  return checksum(std::as_bytes(bytes), seed);
}

// The part of section s that lies in the file, cut to whole elements: what
// the loader reads when it accepts the sizes.
std::span<std::uint8_t> section_bytes(std::span<std::uint8_t> file, std::size_t s, std::size_t element) {
  const std::uint64_t offset = get(file, section_offset_field(s));
  if (offset >= file.size()) return {};
  const std::uint64_t bytes = std::min<std::uint64_t>(get(file, section_size_field(s)), file.size() - offset);
  return file.subspan(offset, bytes / element * element);
}

// [begin, end) elements of `size` bytes of `bytes`, or nothing when out of range.
std::span<const std::uint8_t> slice(std::span<const std::uint8_t> bytes, std::uint64_t begin, std::uint64_t end,
                                    std::uint64_t size, bool& inside) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  inside = begin <= end && !__builtin_mul_overflow(begin, size, &first) && !__builtin_mul_overflow(end, size, &last) &&
           last <= bytes.size();
  return inside ? bytes.subspan(first, last - first) : std::span<const std::uint8_t>{};
}

// Saturating, so that a crafted header's sizes give places past any file.
std::uint64_t times(std::uint64_t x, std::uint64_t y) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(x, y, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::uint64_t plus(std::uint64_t x, std::uint64_t y) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(x, y, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The version 2 rows section as the layout at the top of index_file.cpp
// gives it: lane blocks of 512 rows, each bit of a row a plane of one line
// of 8 words, in bands of 63 blocks.
constexpr std::uint64_t block_rows = 512;
constexpr std::uint64_t line_words = block_rows / 64;
constexpr std::uint64_t band_blocks = 63;

// A run of rows with one checksum: the arranged rows [begin, end), in words
// [first_word, end_word) of the rows. In a band, plane p of block j is line
// p * stride_lines + j; the tail's stride_lines is 0, its rows packed.
struct Segment {
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t first_word;
  std::uint64_t end_word;
  std::uint64_t stride_lines;
};

// The first `limit` segments of version 2 rows: every band (the last may
// have fewer blocks; the stride is its block count made odd, leaving one
// spare line per plane when the count is even), then the tail.
std::vector<Segment> segments(std::uint64_t rows, std::uint64_t words_per_row,
                              std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  std::vector<Segment> places;
  const std::uint64_t blocks = rows / block_rows;
  std::uint64_t word = 0;
  for (std::uint64_t first = 0; first < blocks && places.size() < limit; first += band_blocks) {
    const std::uint64_t count = std::min(band_blocks, blocks - first);
    const std::uint64_t lines = count | 1;
    const std::uint64_t end_word = plus(word, times(times(64 * line_words, words_per_row), lines));
    places.push_back({first * block_rows, (first + count) * block_rows, word, end_word, lines});
    word = end_word;
  }
  if (places.size() < limit) {
    places.push_back({blocks * block_rows, rows, word, plus(word, times(rows % block_rows, words_per_row)), 0});
  }
  return places;
}

// Rewrites the checksums and the file size the way save_index computes them,
// from the file's own sections: one checksum per segment of the header's
// rows (version 2) or per bucket of its starts, its rows packed (version 1);
// one whose words lie outside the sections keeps its checksum.
void reseal(std::span<std::uint8_t> file) {
  if (file.size() < sealed_header_bytes + 8) return;
  const bool version_1 = (get(file, version_field) & 0xffffffff) == 1;
  const std::uint64_t words_per_row = get(file, words_per_row_field);
  const auto rows = section_bytes(file, rows_section, 8);
  const auto library_index = section_bytes(file, index_section, 8);
  const auto popcounts = section_bytes(file, popcounts_section, 4);
  const auto starts = section_bytes(file, starts_section, 8);
  const auto checksums = section_bytes(file, checksums_section, 8);
  std::vector<Segment> sealed;
  if (version_1) {
    const std::uint64_t buckets = std::min(
        {get(file, bucket_count_field), checksums.size() / 8, starts.empty() ? 0 : starts.size() / 8 - 1});
    for (std::uint64_t b = 0; b < buckets; ++b) {
      const std::uint64_t begin = get(starts, 8 * b);
      const std::uint64_t end = get(starts, 8 * (b + 1));
      sealed.push_back({begin, end, times(begin, words_per_row), times(end, words_per_row), 0});
    }
  } else {
    sealed = segments(get(file, rows_field), words_per_row, checksums.size() / 8);
  }
  for (std::size_t c = 0; c < sealed.size(); ++c) {
    bool words_inside = false;
    bool indices_inside = false;
    const auto words = slice(rows, sealed[c].first_word, sealed[c].end_word, 8, words_inside);
    const auto indices = slice(library_index, sealed[c].begin, sealed[c].end, 8, indices_inside);
    if (words_inside && indices_inside) put(checksums, 8 * c, checksum_of_bytes(indices, checksum_of_bytes(words)));
  }
  put(file, arrangement_checksum_field, checksum_of_bytes(checksums, checksum_of_bytes(starts, checksum_of_bytes(popcounts))));
  put(file, metadata_checksum_field, checksum_of_bytes(section_bytes(file, metadata_section, 1)));
  put(file, file_bytes_field, file.size());
  put(file, sealed_header_bytes, checksum_of_bytes(file.first(sealed_header_bytes)));
}

// One file for the process, in memory, rewritten for every input.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(memfd_create("index_fuzzer", MFD_CLOEXEC)) {
    require(descriptor_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(descriptor_);
  }
  const std::string& path() const { return path_; }
  void replace(std::span<const std::uint8_t> bytes) const {
    require(::ftruncate(descriptor_, 0) == 0, "ftruncate failed");
    overwrite(bytes);
  }
  // In place, without changing the size: a loaded index's mapping sees it.
  void overwrite(std::span<const std::uint8_t> bytes) const {
    require(::pwrite(descriptor_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
            "pwrite failed");
  }

 private:
  int descriptor_;
  std::string path_;
};

// The packed words of query rows; bits from nbits on are zero.
PackedMatrix packed_queries(std::span<const std::vector<std::uint64_t>> rows, std::uint64_t words_per_row) {
  PackedMatrix queries{rows.size(), words_per_row, UninitialisedArray<std::uint64_t>(rows.size() * words_per_row),
                       UninitialisedArray<std::uint32_t>(rows.size())};
  for (std::size_t q = 0; q < rows.size(); ++q) {
    std::copy(rows[q].begin(), rows[q].end(), queries.words.data() + q * words_per_row);
    std::uint32_t popcount = 0;
    for (const std::uint64_t word : rows[q]) popcount += static_cast<std::uint32_t>(std::popcount(word));
    queries.popcounts[q] = popcount;
  }
  return queries;
}

// The segments of an index's words, which must hold them exactly, with one
// checksum each when mapped from a file.
std::vector<Segment> layout_of(const IndexArrays& arrays) {
  std::vector<Segment> places = segments(arrays.rows, arrays.words_per_row);
  require(arrays.words.size() == places.back().end_word && arrays.segment_count() == places.size() &&
              (!arrays.from_file || arrays.segment_checksums.size() == places.size()),
          "the index's words are not its bands and tail");
  return places;
}

// The arranged rows, row after row: bit p of row r of a band's block j is
// bit r % 64 of word r / 64 of that block's plane p; the tail is packed.
std::vector<std::uint64_t> arranged_rows(const IndexArrays& arrays, std::span<const Segment> places) {
  const std::uint64_t words = arrays.words_per_row;
  std::vector<std::uint64_t> rows(arrays.rows * words, 0);
  for (const Segment& segment : places) {
    const std::uint64_t* const first = arrays.words.data() + segment.first_word;
    if (segment.stride_lines == 0) {
      std::copy(first, first + (segment.end - segment.begin) * words,
                rows.begin() + static_cast<std::ptrdiff_t>(segment.begin * words));
      continue;
    }
    for (std::uint64_t position = segment.begin; position < segment.end; ++position) {
      const std::uint64_t block = (position - segment.begin) / block_rows;
      const std::uint64_t r = position % block_rows;
      for (std::uint64_t p = 0; p < 64 * words; ++p) {
        const std::uint64_t* const plane = first + (p * segment.stride_lines + block) * line_words;
        rows[position * words + p / 64] |= (plane[r / 64] >> (r % 64) & 1) << (p % 64);
      }
    }
  }
  return rows;
}

// Wider queries would only be for indexes without rows, whose width costs
// nothing in the file.
constexpr std::uint64_t max_query_words = 1024;

// An empty query, a full one, a stored row and a mix of the input's hash.
PackedMatrix make_queries(const IndexArrays& arrays, std::span<const std::uint64_t> stored_rows, std::uint64_t hash) {
  const std::uint64_t words = arrays.words_per_row;
  if (words > max_query_words) return packed_queries({}, words);
  const std::uint64_t last_mask = arrays.nbits % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (arrays.nbits % 64)) - 1;
  std::vector<std::vector<std::uint64_t>> rows(4, std::vector<std::uint64_t>(words, 0));
  std::fill(rows[1].begin(), rows[1].end(), ~std::uint64_t{0});
  if (arrays.rows > 0) {
    std::copy_n(stored_rows.begin() + static_cast<std::ptrdiff_t>(hash % arrays.rows * words), words, rows[2].begin());
  }
  std::uint64_t state = hash;
  for (std::uint64_t& word : rows[3]) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    word = state & (state >> 17);
  }
  if (words > 0) {
    for (auto& row : rows) row.back() &= last_mask;
  }
  return packed_queries(rows, words);
}

struct Scored {
  float score;
  std::uint64_t index;
};

bool better(const Scored& x, const Scored& y) { return x.score > y.score || (x.score == y.score && x.index < y.index); }

std::uint32_t popcount_of(const std::uint64_t* words, std::uint64_t count) {
  std::uint32_t total = 0;
  for (std::uint64_t w = 0; w < count; ++w) total += static_cast<std::uint32_t>(std::popcount(words[w]));
  return total;
}

// Every row scored against every query the plain way, ranked.
std::vector<std::vector<Scored>> plain_rankings(const IndexArrays& arrays, std::span<const std::uint64_t> rows,
                                                const PackedMatrix& queries) {
  const std::uint64_t words = arrays.words_per_row;
  std::vector<std::vector<Scored>> rankings(queries.rows);
  for (std::uint64_t q = 0; q < queries.rows; ++q) {
    for (std::uint64_t position = 0; position < arrays.rows; ++position) {
      const std::uint64_t* const row = rows.data() + position * words;
      std::uint32_t common = 0;
      for (std::uint64_t w = 0; w < words; ++w) {
        common += static_cast<std::uint32_t>(std::popcount(queries.row(q)[w] & row[w]));
      }
      const std::uint32_t either = queries.popcounts[q] + popcount_of(row, words) - common;
      rankings[q].push_back({similarity_from_counts(common, either), arrays.library_index[position]});
    }
    std::sort(rankings[q].begin(), rankings[q].end(), better);
  }
  return rankings;
}

// What segment_intact() must say. A segment mapped from a file is intact when
// its checksum, recomputed as save_index computes it over all its words, is
// the stored one, its rows have their popcounts and no bit from nbits on (the
// rows the searches' bounds and scores assume) and a band's spare lines are
// zero, as saved. Arrays built in this process (a version 1 file is laid out
// anew) need no checks, so all of that must hold for them.
bool segment_should_be_intact(const IndexArrays& arrays, std::span<const Segment> places,
                              std::span<const std::uint64_t> rows, std::size_t s) {
  const Segment& segment = places[s];
  const std::uint64_t words = arrays.words_per_row;
  const std::uint64_t spare_bits = words * 64 - arrays.nbits;
  const std::uint64_t spare_mask = spare_bits == 0 ? 0 : ~std::uint64_t{0} << (64 - spare_bits);
  bool rows_fit = true;
  for (std::uint64_t position = segment.begin; position < segment.end; ++position) {
    const std::uint64_t* const row = rows.data() + position * words;
    rows_fit = rows_fit && popcount_of(row, words) == arrays.popcounts[position] &&
               (words == 0 || (row[words - 1] & spare_mask) == 0);
  }
  const auto stored = arrays.words.subspan(segment.first_word, segment.end_word - segment.first_word);
  bool spare_zero = true;
  const std::uint64_t blocks = (segment.end - segment.begin) / block_rows;
  for (std::uint64_t p = 0; segment.stride_lines > blocks && p < 64 * words; ++p) {
    const auto spare = stored.subspan((p * segment.stride_lines + blocks) * line_words, line_words);
    spare_zero = spare_zero && std::all_of(spare.begin(), spare.end(), [](std::uint64_t word) { return word == 0; });
  }
  if (!arrays.from_file) {
    require(rows_fit, "rows laid out in this process disagree with their popcounts or the width");
    require(spare_zero, "a band's spare line laid out in this process is not zero");
    return true;
  }
  const auto indices = arrays.library_index.subspan(segment.begin, segment.end - segment.begin);
  return rows_fit && spare_zero && checksum_of(indices, checksum_of(stored)) == arrays.segment_checksums[s];
}

// What every ranking of hits keeps: rows of the index, each at most once,
// by score descending then library index ascending.
void check_ranked(const std::int64_t* indices, const float* scores, std::size_t count, std::uint64_t rows) {
  std::vector<std::int64_t> seen(indices, indices + count);
  for (std::size_t j = 0; j < count; ++j) {
    require(indices[j] >= 0 && static_cast<std::uint64_t>(indices[j]) < rows, "hit names no row of the index");
    require(scores[j] >= 0.0f, "negative score");
    if (j > 0) {
      require(better({scores[j - 1], static_cast<std::uint64_t>(indices[j - 1])},
                     {scores[j], static_cast<std::uint64_t>(indices[j])}),
              "hits out of order");
    }
  }
  std::sort(seen.begin(), seen.end());
  require(std::adjacent_find(seen.begin(), seen.end()) == seen.end(), "a row is hit twice");
}

void check_top_k(const TopKHits& hits, const PackedMatrix& queries, std::uint64_t k, std::uint64_t rows,
                 const std::vector<std::vector<Scored>>* expected) {
  const std::uint64_t width = std::min(k, rows);
  require(hits.indices.rows() == queries.rows && hits.indices.columns() == width, "top_k shape");
  require(hits.scores.rows() == queries.rows && hits.scores.columns() == width, "top_k shape");
  for (std::uint64_t q = 0; q < queries.rows; ++q) {
    const std::int64_t* indices = hits.indices.data() + q * width;
    const float* scores = hits.scores.data() + q * width;
    check_ranked(indices, scores, width, rows);
    if (expected == nullptr) continue;
    for (std::uint64_t j = 0; j < width; ++j) {
      const Scored& plain = (*expected)[q][j];
      require(static_cast<std::uint64_t>(indices[j]) == plain.index &&
                  std::bit_cast<std::uint32_t>(scores[j]) == std::bit_cast<std::uint32_t>(plain.score),
              "top_k differs from the plain ranking");
    }
  }
}

void check_threshold(const ThresholdHits& hits, const PackedMatrix& queries, float threshold, std::uint64_t rows,
                     const std::vector<std::vector<Scored>>* expected) {
  require(hits.offsets.rows() == 1 && hits.offsets.columns() == queries.rows + 1, "threshold offsets shape");
  const std::int64_t* offsets = hits.offsets.data();
  require(offsets[0] == 0 && static_cast<std::uint64_t>(offsets[queries.rows]) == hits.indices.columns() &&
              hits.scores.columns() == hits.indices.columns(),
          "threshold offsets do not cover the hits");
  for (std::uint64_t q = 0; q < queries.rows; ++q) {
    require(offsets[q] <= offsets[q + 1], "threshold offsets decrease");
    const auto count = static_cast<std::size_t>(offsets[q + 1] - offsets[q]);
    const std::int64_t* indices = hits.indices.data() + offsets[q];
    const float* scores = hits.scores.data() + offsets[q];
    check_ranked(indices, scores, count, rows);
    for (std::size_t j = 0; j < count; ++j) require(scores[j] >= threshold, "hit below the threshold");
    if (expected == nullptr) continue;
    const auto& plain = (*expected)[q];
    const auto plain_count = static_cast<std::size_t>(
        std::find_if(plain.begin(), plain.end(), [&](const Scored& s) { return s.score < threshold; }) - plain.begin());
    require(count == plain_count, "threshold hit count differs from the plain ranking");
    for (std::size_t j = 0; j < count; ++j) {
      require(static_cast<std::uint64_t>(indices[j]) == plain[j].index &&
                  std::bit_cast<std::uint32_t>(scores[j]) == std::bit_cast<std::uint32_t>(plain[j].score),
              "threshold hits differ from the plain ranking");
    }
  }
}

// packbits() puts arranged row p, its bits in numpy.packbits order, at its library index.
void check_packbits(const ResultMatrix<std::uint8_t>& bytes, const IndexArrays& arrays,
                    std::span<const std::uint64_t> rows) {
  const std::uint64_t bytes_per_row = (arrays.nbits + 7) / 8;
  require(bytes.rows() == arrays.rows && bytes.columns() == bytes_per_row, "packbits shape");
  for (std::uint64_t position = 0; position < arrays.rows; ++position) {
    const std::uint8_t* row = bytes.data() + arrays.library_index[position] * bytes_per_row;
    for (std::uint64_t j = 0; j < bytes_per_row; ++j) {
      const auto byte = static_cast<std::uint8_t>(rows[position * arrays.words_per_row + j / 8] >> (8 * (j % 8)));
      std::uint8_t reversed = 0;
      for (unsigned bit = 0; bit < 8; ++bit) reversed = static_cast<std::uint8_t>(reversed | ((byte >> bit) & 1u) << (7 - bit));
      require(row[j] == reversed, "packbits row differs from the stored row");
    }
  }
}

const FingerprintIndex* index_of(const std::variant<LoadedIndex, IndexFileFailure>& outcome) {
  const auto* loaded = std::get_if<LoadedIndex>(&outcome);
  return loaded == nullptr ? nullptr : &loaded->index;
}

const ResultMatrix<std::uint8_t>* rows_of(const std::variant<ResultMatrix<std::uint8_t>, CorruptIndex>& outcome) {
  return std::get_if<ResultMatrix<std::uint8_t>>(&outcome);
}

// Runs the searches; with `check`, their results and packbits() are held to
// the invariants and, when the rows allow, to the plain rankings. Any search
// may report corrupted rows, but none after every segment proved intact.
void search(const FingerprintIndex& index, std::uint64_t hash, bool check) {
  const IndexArrays& arrays = index.arrays();
  const std::vector<Segment> places = layout_of(arrays);
  const std::vector<std::uint64_t> stored_rows = arranged_rows(arrays, places);
  const PackedMatrix queries = make_queries(arrays, stored_rows, hash);
  const std::uint64_t rows = arrays.rows;
  std::vector<std::variant<TopKHits, CorruptIndex>> top_hits;
  const std::uint64_t ks[] = {1, 2, rows + 1, std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t k : ks) top_hits.push_back(top_k(index, queries, k));
  std::vector<std::variant<ThresholdHits, CorruptIndex>> threshold_hits;
  const float thresholds[] = {0.0f, 0.5f, 1.0f};
  for (const float threshold : thresholds) threshold_hits.push_back(threshold_search(index, queries, threshold));
  // Every count kernel, pruned or not, with each query's stretches cut into
  // stripes searched apart.
  const std::vector<std::string_view> kernels = detail::runnable_kernel_names();
  std::vector<std::variant<TopKHits, CorruptIndex>> kernel_top_hits;
  std::vector<std::variant<ThresholdHits, CorruptIndex>> kernel_threshold_hits;
  for (std::size_t n = 0; n < kernels.size(); ++n) {
    const SearchSettings settings{kernels[n], ((hash >> n) & 1) != 0, 1 + (hash >> (8 + 4 * n)) % 5};
    kernel_top_hits.push_back(detail::top_k_with(settings, index, queries, 3));
    kernel_threshold_hits.push_back(detail::threshold_search_with(settings, index, queries, 0.5f));
  }
  const auto packed = index.packbits();
  const bool metadata_intact = index.metadata_intact();
  if (!check) return;

  require(metadata_intact == (!arrays.from_file || checksum(arrays.metadata) == arrays.metadata_checksum),
          "metadata_intact() disagrees with the metadata checksum");
  for (std::size_t b = 0; b < arrays.bucket_count(); ++b) {
    for (std::uint64_t position = arrays.bucket_starts[b]; position < arrays.bucket_starts[b + 1]; ++position) {
      require(arrays.popcounts[position] == arrays.bucket_popcounts[b], "a row's popcount is not its bucket's");
    }
  }
  bool intact = true;
  for (std::size_t segment = 0; segment < arrays.segment_count(); ++segment) {
    const bool should_be = segment_should_be_intact(arrays, places, stored_rows, segment);
    require(index.segment_intact(segment) == should_be,
            "segment_intact() disagrees with the segment's checksum and rows");
    intact = intact && should_be;
  }
  std::vector<std::vector<Scored>> rankings;
  if (intact) rankings = plain_rankings(arrays, stored_rows, queries);
  const auto* expected = intact ? &rankings : nullptr;
  const auto checked_top = [&](const std::variant<TopKHits, CorruptIndex>& outcome, std::uint64_t k) {
    if (const auto* hits = std::get_if<TopKHits>(&outcome)) {
      check_top_k(*hits, queries, k, rows, expected);
    } else {
      require(!intact, "top_k reports corruption of intact rows");
    }
  };
  const auto checked_threshold = [&](const std::variant<ThresholdHits, CorruptIndex>& outcome, float threshold) {
    if (const auto* hits = std::get_if<ThresholdHits>(&outcome)) {
      check_threshold(*hits, queries, threshold, rows, expected);
    } else {
      require(!intact, "threshold_search reports corruption of intact rows");
    }
  };
  for (std::size_t n = 0; n < std::size(ks); ++n) checked_top(top_hits[n], ks[n]);
  for (std::size_t n = 0; n < std::size(thresholds); ++n) checked_threshold(threshold_hits[n], thresholds[n]);
  for (std::size_t n = 0; n < kernels.size(); ++n) {
    checked_top(kernel_top_hits[n], 3);
    checked_threshold(kernel_threshold_hits[n], 0.5f);
  }
  // packbits() refuses rows that fail their checks, and only those; a
  // loaded index's library indices are a permutation of its rows.
  const auto* bytes = rows_of(packed);
  require((bytes != nullptr) == intact, "packbits() disagrees with the segment checks");
  if (bytes != nullptr) check_packbits(*bytes, arrays, stored_rows);
}

// The file a version 1 save wrote for the index `saved` holds: its rows
// packed in arranged order and one checksum per bucket.
std::vector<std::uint8_t> as_version_1(std::vector<std::uint8_t> saved, const IndexArrays& arrays) {
  const std::vector<std::uint64_t> rows = arranged_rows(arrays, layout_of(arrays));
  const std::vector<std::uint8_t> bucket_checksums(8 * arrays.bucket_count());  // resealed
  std::vector<std::uint8_t> file(saved.begin(), saved.begin() + header_bytes);
  file[version_field] = 1;
  for (std::size_t s = 0; s < section_count; ++s) {
    std::span<const std::uint8_t> content = section_bytes(saved, s, 1);
    if (s == rows_section) content = {reinterpret_cast<const std::uint8_t*>(rows.data()), 8 * rows.size()};
    if (s == checksums_section) content = bucket_checksums;
    const std::uint64_t alignment = s == rows_section ? rows_alignment : section_alignment;
    file.resize((file.size() + alignment - 1) / alignment * alignment);
    put(file, section_offset_field(s), file.size());
    put(file, section_size_field(s), content.size());
    file.insert(file.end(), content.begin(), content.end());
  }
  reseal(file);
  return file;
}

// Small indexes: no rows, one, duplicates and an empty row, widths of one
// bit, under a word, odd words and many words, a band of one lane block
// without a tail and with one, a band of two (a spare line in every plane)
// with a tail, with and without metadata; all as save_index writes them but
// one, laid out as version 1 files were. A second band takes 63 blocks, more
// than any input may hold. Every seed must load, pass the searches' checks
// and give the rows it was made of; reseal() must leave a saved file as it is.
void write_seeds(const std::string& folder) {
  struct Seed {
    const char* name;
    std::uint64_t rows;
    std::uint64_t nbits;
    unsigned density;  // of 256
    std::uint64_t distinct;
    std::size_t metadata;
    std::uint8_t flags;
    bool version_1 = false;
  };
  const Seed seeds[] = {
      {"empty", 0, 64, 0, 0, 0, reseal_flag | compact_flag},
      {"empty_as_saved", 0, 64, 0, 0, 0, 0},
      {"one_row", 1, 61, 100, 0, 0, reseal_flag | compact_flag},
      {"width_1", 3, 1, 128, 0, 0, reseal_flag | compact_flag},
      {"width_61", 6, 61, 60, 0, 12, reseal_flag | compact_flag},
      {"width_167_duplicates", 8, 167, 40, 3, 0, reseal_flag | compact_flag},
      {"width_167_duplicates_as_saved", 8, 167, 40, 3, 5, compact_flag},
      {"width_2048", 3, 2048, 20, 0, 30, reseal_flag | compact_flag},
      {"width_130_rewritten", 5, 130, 90, 0, 3, reseal_flag | compact_flag | rewrite_flag},
      {"width_200_full", 4, 200, 70, 2, 9, reseal_flag},
      {"lane_block_width_1", 512, 1, 128, 0, 0, reseal_flag | compact_flag},
      {"lane_block_and_tail_width_61", 600, 61, 50, 0, 7, reseal_flag | compact_flag},
      {"version_1_width_167_duplicates", 8, 167, 40, 3, 5, reseal_flag | compact_flag, true},
      {"two_lane_blocks_and_tail_width_1", 1024 + 37, 1, 90, 0, 4, reseal_flag | compact_flag},
  };
  const MemoryFile check_file;
  std::uint64_t state = 5;
  for (const Seed& seed : seeds) {
    std::vector<std::uint8_t> bits(seed.rows * seed.nbits);
    for (auto& bit : bits) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      bit = (state >> 56) < seed.density ? 1 : 0;
    }
    if (seed.distinct != 0) {
      std::fill_n(bits.begin(), seed.nbits, 0);
      for (std::uint64_t i = seed.distinct; i < seed.rows; ++i) {
        std::copy_n(bits.begin() + static_cast<std::ptrdiff_t>((i % seed.distinct) * seed.nbits), seed.nbits,
                    bits.begin() + static_cast<std::ptrdiff_t>(i * seed.nbits));
      }
    }
    const FingerprintIndex index = FingerprintIndex::from_rows(
        {bits.data(), seed.rows, seed.nbits, static_cast<std::int64_t>(seed.nbits), 1});
    std::vector<std::byte> metadata(seed.metadata);
    for (std::size_t i = 0; i < metadata.size(); ++i) metadata[i] = static_cast<std::byte>('a' + i % 26);
    const std::string saved = folder + "/" + seed.name + ".saving";
    require(!save_index(index, saved, metadata), "save_index failed");
    std::ifstream file(saved, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::remove(saved.c_str());
    std::vector<std::uint8_t> resealed = bytes;
    reseal(resealed);
    require(resealed == bytes, "reseal() changes a saved file");
    if (seed.version_1) bytes = as_version_1(bytes, index.arrays());
    check_file.replace(bytes);
    const auto outcome = load_index(check_file.path());
    const FingerprintIndex* loaded = index_of(outcome);
    require(loaded != nullptr, "a seed does not load");
    search(*loaded, 0, true);
    const auto loaded_packed = loaded->packbits();
    const auto made_packed = index.packbits();
    const auto* loaded_rows = rows_of(loaded_packed);
    const auto* made_rows = rows_of(made_packed);
    require(loaded_rows != nullptr && made_rows != nullptr && loaded_rows->rows() == made_rows->rows() &&
                loaded_rows->columns() == made_rows->columns() &&
                std::equal(made_rows->data(), made_rows->data() + made_rows->rows() * made_rows->columns(),
                           loaded_rows->data()),
            "a seed loads other rows than it was made of");
    if (seed.flags & compact_flag) bytes.erase(bytes.begin() + header_bytes, bytes.begin() + rows_offset);
    bytes.insert(bytes.begin(), seed.flags);
    std::ofstream(folder + "/" + seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("PIROVEX_INDEX_SEEDS")) {
    write_seeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const MemoryFile memory_file;
  const std::uint8_t flags = data[0];
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((flags & compact_flag) && file.size() >= header_bytes) {
    file.insert(file.begin() + header_bytes, rows_offset - header_bytes, 0);
  }
  if (flags & reseal_flag) reseal(file);
  memory_file.replace(file);
  const std::uint64_t hash = checksum_of_bytes(file);
  const auto outcome = load_index(memory_file.path());
  const FingerprintIndex* index = index_of(outcome);
  if (index == nullptr) return 0;
  search(*index, hash, true);
  if (flags & rewrite_flag) {
    memory_file.overwrite(std::vector<std::uint8_t>(file.size(), 0xff));
    search(*index, hash, false);
  }
  return 0;
}
