// Bit packing of byte matrices of any strides, in parallel on the pool.
#include "similarity/packing.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <new>

#include "runtime/parallel.hpp"
#include "similarity/block_count.hpp"
#include "similarity/popcount.hpp"

namespace pirovex {

using similarity::blocks_of;
using similarity::count_bits;

namespace {

// 64 contiguous bytes to one word: SSE2 is part of baseline x86-64.
std::uint64_t pack_contiguous_word(const std::uint8_t* bytes) {
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t zero_bytes = 0;
  for (int part = 0; part < 4; ++part) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, zero)));
    zero_bytes |= std::uint64_t{mask} << (16 * part);
  }
  return ~zero_bytes;
}

std::uint64_t pack_strided_word(const std::uint8_t* first, unsigned bit_count, std::int64_t step) {
  std::uint64_t word = 0;
  for (unsigned bit = 0; bit < bit_count; ++bit) {
    const std::uint64_t is_set = first[static_cast<std::ptrdiff_t>(bit) * step] != 0 ? 1 : 0;
    word |= is_set << bit;
  }
  return word;
}

// Word `word` of a row: its bits 64 * word up to 64 * word + 63 or nbits - 1.
std::uint64_t pack_word(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step,
                        std::uint64_t word) {
  const std::uint8_t* const first = row + static_cast<std::ptrdiff_t>(word * 64) * step;
  const std::uint64_t bit_count = std::min<std::uint64_t>(64, nbits - 64 * word);
  if (step == 1 && bit_count == 64) return pack_contiguous_word(first);
  return pack_strided_word(first, static_cast<unsigned>(bit_count), step);
}

// |stride| without overflow for the most negative value.
std::uint64_t stride_length(std::int64_t stride) {
  const auto bits = static_cast<std::uint64_t>(stride);
  return stride < 0 ? 0 - bits : bits;
}

}  // namespace

void pack(const std::uint8_t* row, std::uint64_t nbits, std::int64_t step, std::uint64_t* words) {
  const std::uint64_t word_count = packed_word_count(nbits);
  for (std::uint64_t w = 0; w < word_count; ++w) words[w] = pack_word(row, nbits, step, w);
}

void check_packable(const ByteMatrixView& matrix) {
  const std::uint64_t words_per_row = packed_word_count(matrix.columns);
  if (matrix.rows > UninitialisedArray<std::uint32_t>::max_size() ||
      (words_per_row != 0 && matrix.rows > UninitialisedArray<std::uint64_t>::max_size() / words_per_row)) {
    throw std::bad_alloc();
  }
}

PackedMatrix pack_matrix(const ByteMatrixView& matrix) {
  check_packable(matrix);
  const std::size_t words_per_row = packed_word_count(matrix.columns);
  PackedMatrix packed{matrix.rows, words_per_row, UninitialisedArray<std::uint64_t>(matrix.rows * words_per_row),
                      UninitialisedArray<std::uint32_t>(matrix.rows)};
  const auto row_start = [&](std::size_t row) {
    return matrix.data + static_cast<std::ptrdiff_t>(row) * matrix.row_stride;
  };
  // When rows lie closer together in memory than the elements of one row (a
  // transposed matrix), a block of rows is packed one word at a time across
  // the block, so that each cache line read serves every row of the block.
  constexpr std::size_t rows_per_block = 64;
  const bool rows_interleaved = stride_length(matrix.row_stride) < stride_length(matrix.column_stride);
  ordered_parallel_map(blocks_of(matrix.rows, rows_per_block), [&](std::size_t block) {
    const std::size_t first_row = block * rows_per_block;
    const std::size_t end_row = std::min<std::size_t>(first_row + rows_per_block, matrix.rows);
    if (rows_interleaved) {
      for (std::size_t w = 0; w < words_per_row; ++w) {
        for (std::size_t i = first_row; i < end_row; ++i) {
          packed.words[i * words_per_row + w] =
              pack_word(row_start(i), matrix.columns, matrix.column_stride, w);
        }
      }
    } else {
      for (std::size_t i = first_row; i < end_row; ++i) {
        pack(row_start(i), matrix.columns, matrix.column_stride, packed.words.data() + i * words_per_row);
      }
    }
    for (std::size_t i = first_row; i < end_row; ++i) {
      packed.popcounts[i] = count_bits(packed.row(i), words_per_row);
    }
  });
  return packed;
}

}  // namespace pirovex
