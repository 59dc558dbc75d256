// An immutable library of fingerprints arranged for similarity search: the
// packed rows sorted by popcount (ties by library index), a permutation back
// to library order, and the popcount buckets. A row of popcount b cannot
// reach similarity t against a query of popcount a unless t*a <= b <= a/t,
// so searches visit only the buckets that can still qualify.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "runtime/result_matrix.hpp"
#include "similarity/tanimoto.hpp"

namespace pirovex {

// Counts are 32-bit and a + b must not wrap.
inline constexpr std::uint64_t max_index_nbits = (std::uint64_t{1} << 31) - 1;

// Views into memory the index owns (vectors, or a read-only file mapping).
struct IndexArrays {
  std::uint64_t nbits = 0;
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;
  // rows * words_per_row, in arranged order, packed as pack() packs.
  std::span<const std::uint64_t> words;
  // Library index of each arranged row.
  std::span<const std::uint64_t> library_index;
  // Popcount of each bucket, strictly increasing.
  std::span<const std::uint32_t> bucket_popcounts;
  // bucket_count + 1 arranged positions, strictly increasing from 0 to rows.
  std::span<const std::uint64_t> bucket_starts;
  // One per bucket over its rows and library indices.
  std::span<const std::uint64_t> bucket_checksums;
  // The bucket arrays are always the index's own memory, checked once (a
  // file's are copied from it); rows, library indices and metadata may be
  // a file's mapping.
  std::span<const std::byte> metadata;
  std::uint64_t metadata_checksum = 0;
  // False for arrays built in this process, which need no checking.
  bool from_file = false;

  std::size_t bucket_count() const { return bucket_popcounts.size(); }
  const std::uint64_t* row(std::uint64_t position) const { return words.data() + position * words_per_row; }
};

// Rows or library indices mapped from a file failed their checks.
struct CorruptIndex {
  std::string message;
};

// Checksum of a bucket's rows and library indices as the file stores it.
std::uint64_t bucket_checksum(const IndexArrays& arrays, std::size_t bucket);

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

  const IndexArrays& arrays() const { return arrays_; }

  // The rows in library order, packed as from_packbits() reads them, so
  // that from_packbits(packbits(), nbits) rebuilds this index exactly; a
  // mapped file changed in place may hold library indices out of range.
  std::variant<ResultMatrix<std::uint8_t>, CorruptIndex> packbits() const;

  // Whether the bucket's rows match their checksum; checked on first need
  // only, so that opening a huge file costs nothing. Thread-safe.
  bool bucket_intact(std::size_t bucket) const;
  bool metadata_intact() const;

 private:
  enum State : std::uint8_t { unchecked, intact, corrupted };
  bool checked(std::size_t item, bool (*check)(const IndexArrays&, std::size_t)) const;

  IndexArrays arrays_;
  std::shared_ptr<const void> storage_;
  // One per bucket, then one for the metadata.
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
};

}  // namespace pirovex
