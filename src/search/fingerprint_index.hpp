// An immutable library of fingerprints arranged for similarity search: the
// rows sorted by popcount (ties by library index), a permutation back to
// library order, and the popcount buckets. A row of popcount b cannot
// reach similarity t against a query of popcount a unless t*a <= b <= a/t,
// so searches read only the rows whose popcounts can still qualify.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result_matrix.hpp"
#include "similarity/sliced_kernel.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

// Counts are 32-bit and a + b must not wrap.
inline constexpr std::uint64_t max_index_nbits = (std::uint64_t{1} << 31) - 1;

// Where the arranged rows lie in an index's words, in memory and in its
// file. The full lane blocks of similarity::lane_block_rows rows come first,
// bit-transposed, in bands of band_blocks blocks (the last band may have
// fewer); within a band, plane p of block j starts at word
// (p * stride_lines + j) * plane_words, stride_lines being the band's block
// count made odd. So each plane runs through a band block after block, which
// the hardware fetches ahead as a query moves from block to block, and a
// query's planes fall in different cache sets. The rows after the last full
// block, the tail, follow as pack() packs them.
struct RowLayout {
  static constexpr std::size_t band_blocks = 63;
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;

  std::size_t lane_blocks() const { return static_cast<std::size_t>(rows / similarity::lane_block_rows); }
  std::size_t bands() const { return (lane_blocks() + band_blocks - 1) / band_blocks; }
  std::size_t blocks_in_band(std::size_t band) const {
    return std::min(band_blocks, lane_blocks() - band * band_blocks);
  }
  // Words from one plane of a block to the next.
  std::size_t plane_stride(std::size_t band) const { return (blocks_in_band(band) | 1) * similarity::plane_words; }
  std::uint64_t band_word_count(std::size_t band) const { return 64 * words_per_row * plane_stride(band); }
  // Every band before the last is full.
  std::uint64_t band_first_word(std::size_t band) const {
    return band == 0 ? 0 : band * band_word_count(0);
  }
  std::uint64_t tail_start() const { return lane_blocks() * similarity::lane_block_rows; }
  std::uint64_t tail_first_word() const { return bands() == 0 ? 0 : band_first_word(bands() - 1) + band_word_count(bands() - 1); }
  // At most twice rows * words_per_row (a last band of two blocks).
  std::uint64_t word_count() const { return tail_first_word() + (rows - tail_start()) * words_per_row; }
  // Segments: the bands, then the tail.
  std::uint64_t segment_first_word(std::size_t segment) const {
    return segment < bands() ? band_first_word(segment) : tail_first_word();
  }
  std::uint64_t segment_word_count(std::size_t segment) const {
    return segment < bands() ? band_word_count(segment) : (rows - tail_start()) * words_per_row;
  }
};

// A lane block's planes: the first, and the words from one to the next.
struct LaneBlockPlanes {
  const std::uint64_t* first;
  std::size_t stride;
};

// Views into memory the index owns (its own arrays, or a read-only file
// mapping). Segments are the units checked against a checksum: the bands,
// then the tail (which may hold no rows).
struct IndexArrays {
  std::uint64_t nbits = 0;
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;
  // layout().word_count() words laid out as RowLayout says; the first is
  // on a cache line.
  std::span<const std::uint64_t> words;
  // Library index of each arranged row.
  std::span<const std::uint64_t> library_index;
  // Popcount of each bucket, strictly increasing.
  std::span<const std::uint32_t> bucket_popcounts;
  // bucket_count + 1 arranged positions, strictly increasing from 0 to rows.
  std::span<const std::uint64_t> bucket_starts;
  // Popcount of each arranged row, from the buckets.
  std::span<const std::uint32_t> popcounts;
  // One per segment over its words and library indices; empty for arrays
  // built in this process.
  std::span<const std::uint64_t> segment_checksums;
  // The bucket arrays and popcounts are always the index's own memory,
  // checked once (a file's are copied from it); words, library indices and
  // metadata may be a file's mapping.
  std::span<const std::byte> metadata;
  std::uint64_t metadata_checksum = 0;
  // False for arrays built in this process, which need no checking.
  bool from_file = false;

  RowLayout layout() const { return {rows, words_per_row}; }
  std::size_t bucket_count() const { return bucket_popcounts.size(); }
  std::size_t lane_blocks() const { return layout().lane_blocks(); }
  std::size_t segment_count() const { return layout().bands() + 1; }
  // The arranged rows of a segment.
  std::uint64_t segment_start(std::size_t segment) const {
    const RowLayout rows_layout = layout();
    return segment < rows_layout.bands() ? std::uint64_t{segment} * RowLayout::band_blocks * similarity::lane_block_rows
                                         : rows_layout.tail_start();
  }
  std::uint64_t segment_end(std::size_t segment) const {
    const RowLayout rows_layout = layout();
    return segment < rows_layout.bands() ? std::min(rows_layout.tail_start(), segment_start(segment + 1)) : rows;
  }
  std::span<const std::uint64_t> segment_words(std::size_t segment) const {
    const RowLayout rows_layout = layout();
    return words.subspan(rows_layout.segment_first_word(segment), rows_layout.segment_word_count(segment));
  }
  std::size_t segment_of_block(std::size_t block) const { return block / RowLayout::band_blocks; }
  LaneBlockPlanes lane_block(std::size_t block) const {
    const RowLayout rows_layout = layout();
    const std::size_t band = block / RowLayout::band_blocks;
    return {words.data() + rows_layout.band_first_word(band) + (block % RowLayout::band_blocks) * similarity::plane_words,
            rows_layout.plane_stride(band)};
  }
  // The words of the row at arranged position `position` into `row`
  // (words_per_row words).
  void arranged_row(std::uint64_t position, std::uint64_t* row) const {
    if (position >= layout().tail_start()) {
      std::copy_n(tail_row(position), words_per_row, row);
      return;
    }
    const LaneBlockPlanes planes = lane_block(position / similarity::lane_block_rows);
    similarity::lane_block_row(planes.first, planes.stride, words_per_row, position % similarity::lane_block_rows, row);
  }
  // Row `position` of the tail.
  const std::uint64_t* tail_row(std::uint64_t position) const {
    const RowLayout rows_layout = layout();
    return words.data() + rows_layout.tail_first_word() + (position - rows_layout.tail_start()) * words_per_row;
  }
};

// Rows or library indices mapped from a file failed their checks.
struct CorruptIndex {
  std::string message;
};

// Checksum of a segment's words and library indices as the file stores it.
std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment);
std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment, std::span<const std::uint64_t> words);

// The arranged rows' library indices and popcounts, and the buckets.
struct Arrangement {
  std::vector<std::uint64_t> library_index;
  std::vector<std::uint32_t> popcounts;
  std::vector<std::uint32_t> bucket_popcounts;
  std::vector<std::uint64_t> bucket_starts;
};

class FingerprintIndex;

// Rows packed as FingerprintIndex::from_words() takes them, arranged as that
// index arranges them but not yet laid out, read in place: an index file can
// be written from them a segment at a time (save_arranged_words in
// index_file.hpp), without the laid-out rows held beside the given ones.
class ArrangedWords {
 public:
  // Rows with a bit set from nbits on are refused.
  static std::variant<ArrangedWords, CorruptIndex> arrange(std::span<const std::span<const std::uint64_t>> segments,
                                                          std::uint64_t nbits);

  // The index's arrays, but for its words (empty).
  IndexArrays arrays() const;
  // A segment's words as the index lays them out, into `out` (its
  // layout().segment_word_count(segment) words), in pieces that may run at
  // once: a band's lane blocks, or the tail.
  std::size_t segment_pieces(std::size_t segment) const;
  void lay_out_piece(std::size_t segment, std::size_t piece, std::uint64_t* out) const;
  // The index itself.
  FingerprintIndex laid_out() &&;

 private:
  ArrangedWords(std::uint64_t nbits, std::vector<const std::uint64_t*> row_start, Arrangement arrangement)
      : nbits_(nbits), row_start_(std::move(row_start)), arrangement_(std::move(arrangement)) {}

  std::uint64_t nbits_;
  std::vector<const std::uint64_t*> row_start_;  // by library index
  Arrangement arrangement_;
};

class FingerprintIndex {
 public:
  // `storage` keeps the memory of `arrays` alive.
  FingerprintIndex(IndexArrays arrays, std::shared_ptr<const void> storage);

  // From a matrix of one byte per bit (any nonzero byte is a set bit).
  static FingerprintIndex from_rows(const ByteMatrixView& rows);
  // From rows packed as numpy.packbits(rows, axis=1) packs them: bit k of a
  // row is bit 7 - k % 8 of byte k / 8; bits from nbits on are ignored.
  // bytes.columns is (nbits + 7) / 8.
  static FingerprintIndex from_packbits(const ByteMatrixView& bytes, std::uint64_t nbits);
  // From rows already packed as the index packs them (words_per_row words a
  // row, bit b of a row is bit b % 64 of word b / 64), the rows of each
  // segment after those of the one before, read in place, so that a large
  // library is not held twice while it is laid out; rows with a bit set from
  // nbits on are refused.
  static std::variant<FingerprintIndex, CorruptIndex> from_words(
      std::span<const std::span<const std::uint64_t>> segments, std::uint64_t nbits);

  // From rows already arranged (sorted by popcount, as a file of the first
  // version stores them), checked by the caller.
  static FingerprintIndex from_arranged_rows(std::uint64_t nbits, std::span<const std::uint64_t> rows,
                                             std::span<const std::uint64_t> library_index);

  const IndexArrays& arrays() const { return arrays_; }

  // The rows in library order, packed as from_packbits() reads them, so
  // that from_packbits(packbits(), nbits) rebuilds this index exactly; a
  // mapped file changed in place may hold library indices out of range.
  std::variant<ResultMatrix<std::uint8_t>, CorruptIndex> packbits() const;

  // Whether the segment matches its checksum, its rows their popcounts and
  // no bit from nbits on is set; checked on first need only, so that opening
  // a huge file costs nothing. Thread-safe.
  bool segment_intact(std::size_t segment) const;
  bool metadata_intact() const;

 private:
  enum State : std::uint8_t { unchecked, intact, corrupted };
  bool checked(std::size_t item, bool (*check)(const IndexArrays&, std::size_t)) const;

  IndexArrays arrays_;
  std::shared_ptr<const void> storage_;
  // One per segment, then one for the metadata.
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
};

}  // namespace pirovex
