// Bit packing: rows of bytes, any nonzero byte a set bit, to rows of 64-bit
// words with the popcount of each row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/matrix_view.hpp"
#include "runtime/result_buffer.hpp"

namespace pirovex {

inline std::uint64_t packed_word_count(std::uint64_t nbits) { return (nbits + 63) / 64; }

// Bit k of the row is bit k % 64 of word k / 64; a nonzero byte is a set bit.
// Element k of the row is row[k * step]. Writes all packed_word_count(nbits)
// entries of `words`, with the bits beyond nbits zero.
void pack(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step, std::uint64_t* words);

// Packed rows of a whole matrix, one after another, with the popcount of each
// (so a pair needs only popcount(a AND b): union = |a| + |b| - common).
// Packing writes every word and popcount, so both start unfilled.
struct PackedMatrix {
  std::uint64_t rows;
  std::uint64_t words_per_row;
  UninitialisedArray<std::uint64_t> words;
  UninitialisedArray<std::uint32_t> popcounts;
  const std::uint64_t* row(std::size_t index) const { return words.data() + index * words_per_row; }
};

// std::bad_alloc for a matrix whose packed rows or popcounts no allocation
// could hold (zero strides let a small array stand for a huge matrix).
void check_packable(const ByteMatrixView& matrix);

// Packs the rows in parallel on the pool, after check_packable.
PackedMatrix pack_matrix(const ByteMatrixView& matrix);

}  // namespace pirovex
