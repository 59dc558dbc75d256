// An immutable library of fingerprints arranged for similarity search: the
// rows sorted by popcount (ties by library index), a permutation back to
// library order, and the popcount buckets. A row of popcount b cannot
// reach similarity t against a query of popcount a unless t*a <= b <= a/t,
// so searches visit only the buckets that can still qualify.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "runtime/result_matrix.hpp"
#include "similarity/sliced_kernel.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

// Counts are 32-bit and a + b must not wrap.
inline constexpr std::uint64_t max_index_nbits = (std::uint64_t{1} << 31) - 1;

// Views into memory the index owns (its own arrays, or a read-only file
// mapping). The arranged rows are stored in segments: each full lane block of
// similarity::lane_block_rows rows bit-transposed (a query reads only the
// planes of its own bits), then the rows after the last full block, the
// tail, packed as pack() packs. A lane block of rows W words wide takes as
// many words as its rows would, so row p of the tail starts at word p * W.
struct IndexArrays {
  std::uint64_t nbits = 0;
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;
  // rows * words_per_row: the lane blocks, then the tail; the start of the
  // first lane block is a cache line.
  std::span<const std::uint64_t> words;
  // Library index of each arranged row.
  std::span<const std::uint64_t> library_index;
  // Popcount of each bucket, strictly increasing.
  std::span<const std::uint32_t> bucket_popcounts;
  // bucket_count + 1 arranged positions, strictly increasing from 0 to rows.
  std::span<const std::uint64_t> bucket_starts;
  // Popcount of each arranged row, from the buckets.
  std::span<const std::uint32_t> popcounts;
  // One per segment (see segment_count) over its words and library indices;
  // empty for arrays built in this process.
  std::span<const std::uint64_t> segment_checksums;
  // The bucket arrays and popcounts are always the index's own memory,
  // checked once (a file's are copied from it); words, library indices and
  // metadata may be a file's mapping.
  std::span<const std::byte> metadata;
  std::uint64_t metadata_checksum = 0;
  // False for arrays built in this process, which need no checking.
  bool from_file = false;

  std::size_t bucket_count() const { return bucket_popcounts.size(); }
  std::size_t lane_blocks() const { return static_cast<std::size_t>(rows / similarity::lane_block_rows); }
  std::uint64_t tail_start() const { return lane_blocks() * similarity::lane_block_rows; }
  // The lane blocks, then the tail (which may hold no rows).
  std::size_t segment_count() const { return lane_blocks() + 1; }
  std::uint64_t segment_start(std::size_t segment) const {
    return std::min<std::uint64_t>(rows, std::uint64_t{segment} * similarity::lane_block_rows);
  }
  std::uint64_t segment_end(std::size_t segment) const { return segment < lane_blocks() ? segment_start(segment + 1) : rows; }
  const std::uint64_t* lane_block(std::size_t block) const {
    return words.data() + block * similarity::lane_block_words(words_per_row);
  }
  // Row `position` of the tail.
  const std::uint64_t* tail_row(std::uint64_t position) const { return words.data() + position * words_per_row; }
};

// Rows or library indices mapped from a file failed their checks.
struct CorruptIndex {
  std::string message;
};

// Checksum of a segment's words and library indices as the file stores it.
std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment);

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
