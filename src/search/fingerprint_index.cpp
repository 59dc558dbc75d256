// Building the arranged index from rows in library order and back, and the
// lazy checks of rows mapped from a file.
#include "search/fingerprint_index.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <iterator>
#include <memory>
#include <numeric>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/parallel.hpp"
#include "search/checksum.hpp"
#include "similarity/popcount.hpp"

namespace pirovex {

using similarity::count_bits;

namespace {

// The words start on a cache line, as the lane block kernels load them.
struct OwnedArrays {
  UninitialisedArray<std::uint64_t> word_storage;
  std::span<std::uint64_t> words;
  std::vector<std::uint64_t> library_index;
  std::vector<std::uint32_t> bucket_popcounts;
  std::vector<std::uint64_t> bucket_starts;
  std::vector<std::uint32_t> popcounts;

  explicit OwnedArrays(std::size_t word_count) : word_storage(word_count + similarity::plane_words - 1) {
    constexpr std::size_t line_words = similarity::plane_words;
    const auto misalignment = reinterpret_cast<std::uintptr_t>(word_storage.data()) / 8 % line_words;
    words = {word_storage.data() + (line_words - misalignment) % line_words, word_count};
  }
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

// The index of rows in arranged order: row_of(position) is the row at that
// position and popcount_of(position) its popcount, nondecreasing.
template <class RowOf, class PopcountOf>
FingerprintIndex lay_out(std::uint64_t nbits, std::uint64_t rows, std::vector<std::uint64_t> library_index,
                         RowOf row_of, PopcountOf popcount_of) {
  const std::size_t words_per_row = packed_word_count(nbits);
  const RowLayout layout{rows, words_per_row};
  auto owned = std::make_shared<OwnedArrays>(layout.word_count());
  owned->library_index = std::move(library_index);
  owned->popcounts.resize(rows);
  for (std::uint64_t position = 0; position < rows; ++position) {
    const std::uint32_t popcount = popcount_of(position);
    owned->popcounts[position] = popcount;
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
  arrays.popcounts = owned->popcounts;
  std::uint64_t* const words = owned->words.data();
  // Item b < lane_blocks() is lane block b; the last one copies the tail and
  // clears the line a band of an even number of blocks has spare in each plane.
  ordered_parallel_map(layout.lane_blocks() + 1, [&](std::size_t item) {
    if (item < layout.lane_blocks()) {
      const std::uint64_t begin = item * similarity::lane_block_rows;
      const std::uint64_t* block_rows[similarity::lane_block_rows];
      for (std::size_t r = 0; r < similarity::lane_block_rows; ++r) block_rows[r] = row_of(begin + r);
      const LaneBlockPlanes planes = arrays.lane_block(item);
      similarity::rows_to_lane_block(block_rows, words_per_row, words + (planes.first - arrays.words.data()),
                                     planes.stride);
      return;
    }
    for (std::size_t band = 0; band < layout.bands(); ++band) {
      const std::size_t blocks = layout.blocks_in_band(band);
      if (blocks % 2 != 0) continue;
      std::uint64_t* const spare = words + layout.band_first_word(band) + blocks * similarity::plane_words;
      for (std::size_t plane = 0; plane < 64 * words_per_row; ++plane) {
        std::fill_n(spare + plane * layout.plane_stride(band), similarity::plane_words, std::uint64_t{0});
      }
    }
    for (std::uint64_t position = layout.tail_start(); position < rows; ++position) {
      const std::uint64_t* const source = row_of(position);
      std::copy(source, source + words_per_row, words + (arrays.tail_row(position) - arrays.words.data()));
    }
  });
  return FingerprintIndex(arrays, std::move(owned));
}

FingerprintIndex arrange(const PackedMatrix& packed, std::uint64_t nbits) {
  std::vector<std::uint64_t> order = arranged_order(packed.popcounts);
  const std::uint64_t* const library_index = order.data();
  return lay_out(
      nbits, packed.rows, std::move(order),
      [&](std::uint64_t position) { return packed.row(library_index[position]); },
      [&](std::uint64_t position) { return packed.popcounts[library_index[position]]; });
}

std::uint8_t reversed_bits(std::uint8_t byte) {
  byte = static_cast<std::uint8_t>((byte & 0xf0) >> 4 | (byte & 0x0f) << 4);
  byte = static_cast<std::uint8_t>((byte & 0xcc) >> 2 | (byte & 0x33) << 2);
  return static_cast<std::uint8_t>((byte & 0xaa) >> 1 | (byte & 0x55) << 1);
}

}  // namespace

std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment) {
  const std::uint64_t begin = arrays.segment_start(segment);
  const std::uint64_t end = arrays.segment_end(segment);
  return checksum_of(arrays.library_index.subspan(begin, end - begin), checksum_of(arrays.segment_words(segment)));
}

FingerprintIndex::FingerprintIndex(IndexArrays arrays, std::shared_ptr<const void> storage)
    : arrays_(arrays),
      storage_(std::move(storage)),
      states_(std::make_unique<std::atomic<std::uint8_t>[]>(arrays_.segment_count() + 1)) {
  if (!arrays_.from_file) {
    for (std::size_t item = 0; item <= arrays_.segment_count(); ++item) states_[item] = intact;
  }
}

FingerprintIndex FingerprintIndex::from_rows(const ByteMatrixView& rows) {
  return arrange(pack_matrix(rows), rows.columns);
}

FingerprintIndex FingerprintIndex::from_arranged_rows(std::uint64_t nbits, std::span<const std::uint64_t> rows,
                                                     std::span<const std::uint64_t> library_index) {
  const std::size_t words_per_row = packed_word_count(nbits);
  return lay_out(
      nbits, library_index.size(), std::vector<std::uint64_t>(library_index.begin(), library_index.end()),
      [&](std::uint64_t position) { return rows.data() + position * words_per_row; },
      [&](std::uint64_t position) { return count_bits(rows.data() + position * words_per_row, words_per_row); });
}

std::variant<FingerprintIndex, CorruptIndex> FingerprintIndex::from_words(
    std::span<const std::span<const std::uint64_t>> segments, std::uint64_t nbits) {
  const std::size_t words_per_row = packed_word_count(nbits);
  // Where each row starts, across the segments.
  std::vector<const std::uint64_t*> row_start;
  for (const std::span<const std::uint64_t> segment : segments) {
    for (std::size_t offset = 0; words_per_row != 0 && offset + words_per_row <= segment.size();
         offset += words_per_row) {
      row_start.push_back(segment.data() + offset);
    }
  }
  const std::uint64_t rows = row_start.size();
  const std::uint64_t beyond_mask = nbits % 64 == 0 ? 0 : ~std::uint64_t{0} << (nbits % 64);
  UninitialisedArray<std::uint32_t> popcounts(rows);
  std::atomic<bool> bits_beyond{false};
  ordered_parallel_map(rows, [&](std::size_t row) {
    const std::uint64_t* const first = row_start[row];
    if ((first[words_per_row - 1] & beyond_mask) != 0) bits_beyond.store(true, std::memory_order_relaxed);
    popcounts[row] = count_bits(first, words_per_row);
  });
  if (bits_beyond.load()) return CorruptIndex{"a row has bits set from nbits=" + std::to_string(nbits) + " on"};
  std::vector<std::uint64_t> order = arranged_order(std::span<const std::uint32_t>(popcounts.data(), rows));
  const std::uint64_t* const library_index = order.data();
  return lay_out(
      nbits, rows, std::move(order), [&](std::uint64_t position) { return row_start[library_index[position]]; },
      [&](std::uint64_t position) { return popcounts[library_index[position]]; });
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
  ordered_parallel_map(arrays_.segment_count(), [&](std::size_t segment) {
    if (!segment_intact(segment)) corrupted.store(true, std::memory_order_relaxed);
  });
  if (corrupted.load()) return CorruptIndex{"the index file is corrupted: stored rows do not match their checksum"};
  const std::uint64_t bytes_per_row = (arrays_.nbits + 7) / 8;
  const std::size_t words_per_row = arrays_.words_per_row;
  ResultMatrix<std::uint8_t> bytes(arrays_.rows, bytes_per_row);
  std::atomic<bool> out_of_range{false};
  ordered_parallel_map(arrays_.segment_count(), [&](std::size_t segment) {
    const std::uint64_t begin = arrays_.segment_start(segment);
    const std::uint64_t end = arrays_.segment_end(segment);
    // A band's rows, unpacked block by block.
    std::vector<std::uint64_t> band_rows;
    if (segment + 1 < arrays_.segment_count()) {
      band_rows.resize((end - begin) * words_per_row);
      for (std::uint64_t first = begin; first < end; first += similarity::lane_block_rows) {
        std::uint64_t* block_rows[similarity::lane_block_rows];
        for (std::size_t r = 0; r < similarity::lane_block_rows; ++r) {
          block_rows[r] = band_rows.data() + (first - begin + r) * words_per_row;
        }
        const LaneBlockPlanes planes = arrays_.lane_block(first / similarity::lane_block_rows);
        similarity::lane_block_to_rows(planes.first, planes.stride, words_per_row, block_rows);
      }
    }
    for (std::uint64_t position = begin; position < end; ++position) {
      const std::uint64_t library_index = arrays_.library_index[position];
      if (library_index >= arrays_.rows) {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t* const words =
          band_rows.empty() ? arrays_.tail_row(position) : band_rows.data() + (position - begin) * words_per_row;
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
bool rows_fit_popcounts(const IndexArrays& arrays, std::size_t segment) {
  const std::uint64_t begin = arrays.segment_start(segment);
  const std::uint64_t end = arrays.segment_end(segment);
  if (segment + 1 < arrays.segment_count()) {
    for (std::uint64_t first = begin; first < end; first += similarity::lane_block_rows) {
      std::uint32_t popcounts[similarity::lane_block_rows];
      const LaneBlockPlanes planes = arrays.lane_block(first / similarity::lane_block_rows);
      if (!similarity::lane_block_popcounts(planes.first, planes.stride, arrays.words_per_row, arrays.nbits, popcounts) ||
          !std::equal(std::begin(popcounts), std::end(popcounts),
                      arrays.popcounts.begin() + static_cast<std::ptrdiff_t>(first))) {
        return false;
      }
    }
    // The spare line of each plane of a band of an even number of blocks is zero, as saved.
    const RowLayout layout = arrays.layout();
    const std::size_t blocks = layout.blocks_in_band(segment);
    if (blocks % 2 == 0) {
      const std::uint64_t* const spare = arrays.words.data() + layout.band_first_word(segment) + blocks * similarity::plane_words;
      for (std::size_t plane = 0; plane < 64 * arrays.words_per_row; ++plane) {
        const std::uint64_t* const line = spare + plane * layout.plane_stride(segment);
        if (std::any_of(line, line + similarity::plane_words, [](std::uint64_t word) { return word != 0; })) return false;
      }
    }
    return true;
  }
  const std::uint64_t width_bits = arrays.nbits % 64;
  const std::uint64_t last_word_mask = width_bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_bits) - 1;
  for (std::uint64_t position = begin; position < arrays.rows; ++position) {
    const std::uint64_t* const words = arrays.tail_row(position);
    if (count_bits(words, arrays.words_per_row) != arrays.popcounts[position]) return false;
    if (arrays.words_per_row != 0 && (words[arrays.words_per_row - 1] & ~last_word_mask) != 0) return false;
  }
  return true;
}

}  // namespace

bool FingerprintIndex::segment_intact(std::size_t segment) const {
  return checked(segment, [](const IndexArrays& arrays, std::size_t item) {
    return segment_checksum(arrays, item) == arrays.segment_checksums[item] && rows_fit_popcounts(arrays, item);
  });
}

bool FingerprintIndex::metadata_intact() const {
  return checked(arrays_.segment_count(), [](const IndexArrays& arrays, std::size_t) {
    return checksum(arrays.metadata) == arrays.metadata_checksum;
  });
}

}  // namespace pirovex
