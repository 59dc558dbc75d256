// Building the arranged index from rows in library order and back, and the
// lazy checks of rows mapped from a file.
#include "search/fingerprint_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <numeric>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "runtime/parallel.hpp"
#include "search/checksum.hpp"

namespace pirovex {

namespace {

struct OwnedArrays {
  std::vector<std::uint64_t> words;
  std::vector<std::uint64_t> library_index;
  std::vector<std::uint32_t> bucket_popcounts;
  std::vector<std::uint64_t> bucket_starts;
};

// Library indices in arranged order: by popcount, then library index.
std::vector<std::uint64_t> arranged_order(std::span<const std::uint32_t> popcounts) {
  std::vector<std::uint64_t> order(popcounts.size());
  if (popcounts.empty()) return order;
  const auto [lowest, highest] = std::minmax_element(popcounts.begin(), popcounts.end());
  const std::uint64_t range = std::uint64_t{*highest} - *lowest + 1;
  if (range > popcounts.size() + 1024) {
    // Few rows spread over a huge width: a counter per popcount would cost more than sorting.
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return popcounts[a] < popcounts[b]; });
    return order;
  }
  std::vector<std::uint64_t> next(range + 1, 0);
  for (const std::uint32_t popcount : popcounts) ++next[popcount - *lowest + 1];
  std::partial_sum(next.begin(), next.end(), next.begin());
  for (std::uint64_t i = 0; i < popcounts.size(); ++i) order[next[popcounts[i] - *lowest]++] = i;
  return order;
}

FingerprintIndex arrange(const PackedMatrix& packed, std::uint64_t nbits) {
  auto owned = std::make_shared<OwnedArrays>();
  owned->library_index = arranged_order(packed.popcounts);
  const std::size_t words_per_row = packed.words_per_row;
  owned->words.resize(packed.words.size());
  constexpr std::size_t rows_per_block = 1024;
  const std::size_t rows = packed.rows;
  ordered_parallel_map((rows + rows_per_block - 1) / rows_per_block, [&](std::size_t block) {
    const std::size_t end = std::min(rows, (block + 1) * rows_per_block);
    for (std::size_t position = block * rows_per_block; position < end; ++position) {
      const std::uint64_t* source = packed.row(owned->library_index[position]);
      std::copy(source, source + words_per_row, owned->words.data() + position * words_per_row);
    }
  });
  for (std::uint64_t position = 0; position < rows; ++position) {
    const std::uint32_t popcount = packed.popcounts[owned->library_index[position]];
    if (owned->bucket_popcounts.empty() || owned->bucket_popcounts.back() != popcount) {
      owned->bucket_popcounts.push_back(popcount);
      owned->bucket_starts.push_back(position);
    }
  }
  owned->bucket_starts.push_back(rows);
  IndexArrays arrays;
  arrays.nbits = nbits;
  arrays.rows = rows;
  arrays.words_per_row = words_per_row;
  arrays.words = owned->words;
  arrays.library_index = owned->library_index;
  arrays.bucket_popcounts = owned->bucket_popcounts;
  arrays.bucket_starts = owned->bucket_starts;
  return FingerprintIndex(arrays, std::move(owned));
}

std::uint8_t reversed_bits(std::uint8_t byte) {
  byte = static_cast<std::uint8_t>((byte & 0xf0) >> 4 | (byte & 0x0f) << 4);
  byte = static_cast<std::uint8_t>((byte & 0xcc) >> 2 | (byte & 0x33) << 2);
  return static_cast<std::uint8_t>((byte & 0xaa) >> 1 | (byte & 0x55) << 1);
}

}  // namespace

std::uint64_t bucket_checksum(const IndexArrays& arrays, std::size_t bucket) {
  const std::uint64_t begin = arrays.bucket_starts[bucket];
  const std::uint64_t end = arrays.bucket_starts[bucket + 1];
  const auto rows = arrays.words.subspan(begin * arrays.words_per_row, (end - begin) * arrays.words_per_row);
  return checksum_of(arrays.library_index.subspan(begin, end - begin), checksum_of(rows));
}

FingerprintIndex::FingerprintIndex(IndexArrays arrays, std::shared_ptr<const void> storage)
    : arrays_(arrays),
      storage_(std::move(storage)),
      states_(std::make_unique<std::atomic<std::uint8_t>[]>(arrays_.bucket_count() + 1)) {
  if (!arrays_.from_file) {
    for (std::size_t item = 0; item <= arrays_.bucket_count(); ++item) states_[item] = intact;
  }
}

FingerprintIndex FingerprintIndex::from_rows(const ByteMatrixView& rows) {
  return arrange(pack_matrix(rows), rows.columns);
}

FingerprintIndex FingerprintIndex::from_packbits(const ByteMatrixView& bytes, std::uint64_t nbits) {
  const std::uint64_t words_per_row = packed_word_count(nbits);
  if (words_per_row != 0 && bytes.rows > UninitialisedArray<std::uint64_t>::max_size() / words_per_row) {
    throw std::bad_alloc();
  }
  PackedMatrix packed{bytes.rows, words_per_row, UninitialisedArray<std::uint64_t>(bytes.rows * words_per_row),
                      UninitialisedArray<std::uint32_t>(bytes.rows)};
  const std::uint8_t last_byte_mask =
      nbits % 8 == 0 ? 0xff : static_cast<std::uint8_t>((1u << (nbits % 8)) - 1);
  constexpr std::size_t rows_per_block = 256;
  ordered_parallel_map((bytes.rows + rows_per_block - 1) / rows_per_block, [&](std::size_t block) {
    const std::size_t end = std::min<std::size_t>(bytes.rows, (block + 1) * rows_per_block);
    for (std::size_t i = block * rows_per_block; i < end; ++i) {
      // packbits puts element 8j + b at bit 7 - b of byte j; pack() puts it at
      // bit b of byte j of the little-endian words.
      std::uint64_t* const words = packed.words.data() + i * words_per_row;
      std::fill_n(words, words_per_row, std::uint64_t{0});  // the bytes are ORed in
      const std::uint8_t* const row = bytes.data + static_cast<std::ptrdiff_t>(i) * bytes.row_stride;
      for (std::uint64_t j = 0; j < bytes.columns; ++j) {
        std::uint8_t byte = reversed_bits(row[static_cast<std::ptrdiff_t>(j) * bytes.column_stride]);
        if (j + 1 == bytes.columns) byte &= last_byte_mask;
        words[j / 8] |= std::uint64_t{byte} << (8 * (j % 8));
      }
      std::uint32_t popcount = 0;
      for (std::size_t w = 0; w < words_per_row; ++w) popcount += static_cast<std::uint32_t>(std::popcount(words[w]));
      packed.popcounts[i] = popcount;
    }
  });
  return arrange(packed, nbits);
}

std::variant<ResultMatrix<std::uint8_t>, CorruptIndex> FingerprintIndex::packbits() const {
  std::atomic<bool> corrupted{false};
  ordered_parallel_map(arrays_.bucket_count(), [&](std::size_t bucket) {
    if (!bucket_intact(bucket)) corrupted.store(true, std::memory_order_relaxed);
  });
  if (corrupted.load()) return CorruptIndex{"the index file is corrupted: stored rows do not match their checksum"};
  const std::uint64_t bytes_per_row = (arrays_.nbits + 7) / 8;
  ResultMatrix<std::uint8_t> bytes(arrays_.rows, bytes_per_row);
  constexpr std::size_t rows_per_block = 1024;
  const std::size_t rows = arrays_.rows;
  std::atomic<bool> out_of_range{false};
  ordered_parallel_map((rows + rows_per_block - 1) / rows_per_block, [&](std::size_t block) {
    const std::size_t end = std::min(rows, (block + 1) * rows_per_block);
    for (std::size_t position = block * rows_per_block; position < end; ++position) {
      const std::uint64_t library_index = arrays_.library_index[position];
      if (library_index >= rows) {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t* const words = arrays_.row(position);
      const std::span<std::uint8_t> row = bytes.row(library_index);
      for (std::uint64_t j = 0; j < bytes_per_row; ++j) {
        row[j] = reversed_bits(static_cast<std::uint8_t>(words[j / 8] >> (8 * (j % 8))));
      }
    }
  });
  if (out_of_range.load()) return CorruptIndex{"the index file is corrupted: a library index is out of range"};
  return bytes;
}

bool FingerprintIndex::checked(std::size_t item, bool (*check)(const IndexArrays&, std::size_t)) const {
  std::uint8_t known = states_[item].load(std::memory_order_acquire);
  if (known == unchecked) {
    // Two threads may both check the same item; they reach the same verdict.
    known = check(arrays_, item) ? intact : corrupted;
    states_[item].store(known, std::memory_order_release);
  }
  return known == intact;
}

namespace {

// A file whose checksums were made to match still cannot hold rows that
// disagree with their bucket's popcount or set bits past nbits: every score
// and every bound depends on those.
bool rows_fit_bucket(const IndexArrays& arrays, std::size_t bucket) {
  const std::uint64_t width_bits = arrays.nbits % 64;
  const std::uint64_t last_word_mask = width_bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_bits) - 1;
  for (std::uint64_t position = arrays.bucket_starts[bucket]; position < arrays.bucket_starts[bucket + 1]; ++position) {
    const std::uint64_t* const words = arrays.row(position);
    std::uint64_t popcount = 0;
    for (std::uint64_t w = 0; w < arrays.words_per_row; ++w) popcount += static_cast<std::uint64_t>(std::popcount(words[w]));
    if (popcount != arrays.bucket_popcounts[bucket]) return false;
    if (arrays.words_per_row != 0 && (words[arrays.words_per_row - 1] & ~last_word_mask) != 0) return false;
  }
  return true;
}

}  // namespace

bool FingerprintIndex::bucket_intact(std::size_t bucket) const {
  return checked(bucket, [](const IndexArrays& arrays, std::size_t item) {
    return bucket_checksum(arrays, item) == arrays.bucket_checksums[item] && rows_fit_bucket(arrays, item);
  });
}

bool FingerprintIndex::metadata_intact() const {
  return checked(arrays_.bucket_count(), [](const IndexArrays& arrays, std::size_t) {
    return checksum(arrays.metadata) == arrays.metadata_checksum;
  });
}

}  // namespace pirovex
