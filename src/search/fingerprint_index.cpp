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

// The spans view the vectors of `arranged`, so it must outlive the result with its vectors
// unchanged. `words` stays empty for the caller to set.
IndexArrays arrays_without_words(std::uint64_t nbits, const Arrangement& arranged) {
  IndexArrays arrays;
  arrays.nbits = nbits;
  arrays.rows = arranged.library_index.size();
  arrays.words_per_row = packed_word_count(nbits);
  arrays.library_index = arranged.library_index;
  arrays.bucket_popcounts = arranged.bucket_popcounts;
  arrays.bucket_starts = arranged.bucket_starts;
  arrays.popcounts = arranged.popcounts;
  return arrays;
}

// The words start on a cache line, as the lane block kernels load them.
struct OwnedArrays {
  UninitialisedArray<std::uint64_t> word_storage;
  std::span<std::uint64_t> words;
  Arrangement arranged;

  // Asks for one word less than a cache line beyond what is needed, so that the start can move up
  // to a line boundary with word_count words still behind it.
  OwnedArrays(std::size_t word_count, Arrangement arrangement)
      : word_storage(word_count + similarity::plane_words - 1), arranged(std::move(arrangement)) {
    constexpr std::size_t line_words = similarity::plane_words;
    // With lines of 8 words, a start 3 words past a boundary moves up 5. The outer modulo leaves
    // an aligned start where it is; moving it by 8 would run one word past the storage.
    const auto misalignment = reinterpret_cast<std::uintptr_t>(word_storage.data()) / 8 % line_words;
    words = {word_storage.data() + (line_words - misalignment) % line_words, word_count};
  }

  IndexArrays arrays(std::uint64_t nbits) const {
    IndexArrays arrays = arrays_without_words(nbits, arranged);
    arrays.words = words;
    return arrays;
  }
};

// Library indices in arranged order: by popcount, then library index.
// The bookkeeping of rows in arranged order, popcount_of(position) the
// popcount of the row at that position, nondecreasing.
template <class PopcountOf>
Arrangement arrangement_of(std::vector<std::uint64_t> library_index, PopcountOf popcount_of) {
  Arrangement arranged;
  arranged.library_index = std::move(library_index);
  const std::uint64_t rows = arranged.library_index.size();
  arranged.popcounts.resize(rows);
  for (std::uint64_t position = 0; position < rows; ++position) {
    const std::uint32_t popcount = popcount_of(position);
    arranged.popcounts[position] = popcount;
    // A bucket opens wherever the popcount differs from that of the row before, which gives one
    // bucket per popcount only because the positions come in nondecreasing order.
    if (arranged.bucket_popcounts.empty() || arranged.bucket_popcounts.back() != popcount) {
      arranged.bucket_popcounts.push_back(popcount);
      arranged.bucket_starts.push_back(position);
    }
  }
  // The closing entry lets bucket b span starts[b] to starts[b + 1]. Popcounts 3, 3, 5 give
  // buckets 3, 5 and starts 0, 2, 3; no rows give the single start 0.
  arranged.bucket_starts.push_back(rows);
  return arranged;
}

// Rows by popcount, the rows of one popcount in library order, and the
// bookkeeping of that order. A counting sort in parallel pieces of rows:
// each piece counts its popcounts, then puts its rows after those that the
// pieces before it put for the same popcount.
Arrangement arranged_by_popcount(std::span<const std::uint32_t> popcounts) {
  const std::uint64_t rows = popcounts.size();
  // With no rows there is no minimum to dereference below; this path still yields the one closing
  // bucket start.
  if (rows == 0) return arrangement_of({}, [](std::uint64_t) { return 0u; });
  const auto [lowest_at, highest_at] = std::minmax_element(popcounts.begin(), popcounts.end());
  const std::uint32_t lowest = *lowest_at;
  const std::uint64_t range = std::uint64_t{*highest_at} - lowest + 1;
  // Ten rows with popcounts from 0 to 5000 would need 5001 counters, more than 1034, and so are
  // sorted by comparison.
  if (range > rows + 1024) {
    // Few rows spread over a huge width: a counter per popcount would cost more than sorting.
    std::vector<std::uint64_t> order(rows);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    // Stability keeps rows of equal popcount in library order, since `order` starts out ascending.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return popcounts[a] < popcounts[b]; });
    // Moving a vector hands over its buffer, so this pointer still reads the sorted indices once
    // arrangement_of() owns them; a reference to `order` would find it emptied.
    const std::uint64_t* const library_index = order.data();
    return arrangement_of(std::move(order), [&](std::uint64_t position) { return popcounts[library_index[position]]; });
  }
  Arrangement arranged;
  arranged.library_index.resize(rows);
  arranged.popcounts.resize(rows);
  // Counters for every piece and popcount, no more of them than rows.
  constexpr std::uint64_t piece_rows = std::uint64_t{1} << 16;
  // 200000 rows make 4 pieces of up to 65536 rows, unless a wide range allows fewer. When the
  // range slightly exceeds the rows, rows / range is 0 and the outer max keeps one piece.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, std::min((rows + piece_rows - 1) / piece_rows, rows / range));
  const std::uint64_t rows_per_piece = (rows + pieces - 1) / pieces;
  const auto piece_rows_of = [&](std::size_t piece) {
    return std::pair{piece * rows_per_piece, std::min(rows, (piece + 1) * rows_per_piece)};
  };
  std::vector<std::uint64_t> next(pieces * range, 0);  // by piece, then popcount
  // Each piece counts into its own stretch of `next`, so the pieces share no counter and need no
  // locking.
  ordered_parallel_map(pieces, [&](std::size_t piece) {
    std::uint64_t* const counts = next.data() + piece * range;
    for (auto [row, end] = piece_rows_of(piece); row < end; ++row) ++counts[popcounts[row] - lowest];
  });
  std::uint64_t position = 0;
  for (std::uint64_t value = 0; value < range; ++value) {
    const std::uint64_t start = position;
    for (std::uint64_t piece = 0; piece < pieces; ++piece) {
      // Turns each count into the first position for that piece and popcount, and moves on by the
      // count. If two pieces count 2 and 1 rows of the lowest popcount and 1 and 3 of the next,
      // their starts become 0 and 2, then 3 and 4, and position ends at 7.
      position += std::exchange(next[piece * range + value], position);
    }
    // A popcount that no row has gets no bucket, which keeps bucket_starts strictly increasing.
    if (position == start) continue;
    const auto popcount = static_cast<std::uint32_t>(lowest + value);
    arranged.bucket_popcounts.push_back(popcount);
    arranged.bucket_starts.push_back(start);
    std::fill(arranged.popcounts.begin() + static_cast<std::ptrdiff_t>(start),
              arranged.popcounts.begin() + static_cast<std::ptrdiff_t>(position), popcount);
  }
  arranged.bucket_starts.push_back(rows);
  // Must split the rows exactly as the counting pass did. Each counter then walks through the
  // positions reserved for its piece and popcount, so concurrent writes never meet, and ascending
  // rows keep ties in library order.
  ordered_parallel_map(pieces, [&](std::size_t piece) {
    std::uint64_t* const counts = next.data() + piece * range;
    for (auto [row, end] = piece_rows_of(piece); row < end; ++row) {
      arranged.library_index[counts[popcounts[row] - lowest]++] = row;
    }
  });
  return arranged;
}

// Pieces of laying out a segment's words as RowLayout places them, which
// may run at once: a band's lane blocks, or the tail's rows as they are.
std::size_t segment_pieces(const RowLayout& layout, std::size_t segment) {
  return segment < layout.bands() ? layout.blocks_in_band(segment) : 1;
}

// Piece `piece` of `segment` into the segment's words `out`, from the rows
// at arranged positions (row_of(position) is the row at that position). The
// first piece of a band of an even number of blocks also clears the spare
// line of each plane, which no block writes.
template <class RowOf>
void lay_out_piece(const RowLayout& layout, std::size_t segment, std::size_t piece, RowOf row_of, std::uint64_t* out) {
  const std::size_t words_per_row = layout.words_per_row;
  if (segment == layout.bands()) {
    for (std::uint64_t position = layout.tail_start(); position < layout.rows; ++position) {
      const std::uint64_t* const source = row_of(position);
      std::copy(source, source + words_per_row, out + (position - layout.tail_start()) * words_per_row);
    }
    return;
  }
  const std::size_t blocks = layout.blocks_in_band(segment);
  const std::size_t stride = layout.plane_stride(segment);
  // The blocks of the earlier bands come first: piece 2 of segment 1 is block 63 + 2 = 65, and
  // starts at row 65 * lane_block_rows.
  const std::uint64_t begin = (segment * RowLayout::band_blocks + piece) * similarity::lane_block_rows;
  const std::uint64_t* block_rows[similarity::lane_block_rows];
  for (std::size_t r = 0; r < similarity::lane_block_rows; ++r) block_rows[r] = row_of(begin + r);
  // Block `piece` takes one line in each plane, and the stride skips the lines of the other
  // blocks, so pieces of one band write interleaved but disjoint memory.
  similarity::rows_to_lane_block(block_rows, words_per_row, out + piece * similarity::plane_words, stride);
  if (piece == 0 && blocks % 2 == 0) {
    for (std::size_t plane = 0; plane < 64 * words_per_row; ++plane) {
      std::fill_n(out + blocks * similarity::plane_words + plane * stride, similarity::plane_words, std::uint64_t{0});
    }
  }
}

// The index of an arrangement, the pieces of every segment laid out at once.
template <class RowOf>
FingerprintIndex lay_out(std::uint64_t nbits, Arrangement arranged, RowOf row_of) {
  // Takes the row count before `arranged` is moved away on the next line.
  const RowLayout layout{arranged.library_index.size(), packed_word_count(nbits)};
  auto owned = std::make_shared<OwnedArrays>(layout.word_count(), std::move(arranged));
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  // The bound is inclusive because segment number bands() is the tail. One flat list lets the
  // blocks of different bands run side by side, even if each band has few.
  for (std::size_t segment = 0; segment <= layout.bands(); ++segment) {
    for (std::size_t piece = 0; piece < segment_pieces(layout, segment); ++piece) pieces.emplace_back(segment, piece);
  }
  std::uint64_t* const words = owned->words.data();
  ordered_parallel_map(pieces.size(), [&](std::size_t item) {
    const auto [segment, piece] = pieces[item];
    lay_out_piece(layout, segment, piece, row_of, words + layout.segment_first_word(segment));
  });
  // Made before `owned` is moved into the constructor call. The views point into the OwnedArrays
  // object, which the index then keeps alive through its storage pointer.
  const IndexArrays arrays = owned->arrays(nbits);
  return FingerprintIndex(arrays, std::move(owned));
}

FingerprintIndex arrange(const PackedMatrix& packed, std::uint64_t nbits) {
  Arrangement arranged = arranged_by_popcount(packed.popcounts);
  // Taken before the move: the span keeps pointing at the same buffer after the vector has passed
  // into lay_out() and on into OwnedArrays, where row_of reads it.
  const std::span<const std::uint64_t> index = arranged.library_index;
  return lay_out(nbits, std::move(arranged), [&](std::uint64_t position) { return packed.row(index[position]); });
}

// Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and
// finally 0x80. It is its own inverse, so from_packbits() and packbits() share it.
std::uint8_t reversed_bits(std::uint8_t byte) {
  byte = static_cast<std::uint8_t>((byte & 0xf0) >> 4 | (byte & 0x0f) << 4);
  byte = static_cast<std::uint8_t>((byte & 0xcc) >> 2 | (byte & 0x33) << 2);
  return static_cast<std::uint8_t>((byte & 0xaa) >> 1 | (byte & 0x55) << 1);
}

}  // namespace

std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment) {
  return segment_checksum(arrays, segment, arrays.segment_words(segment));
}

// The checksum of the words seeds that of the library indices, so the order of the two is part of
// the stored value. Passing the words separately serves arrays whose own `words` are empty, as
// from ArrangedWords::arrays().
std::uint64_t segment_checksum(const IndexArrays& arrays, std::size_t segment, std::span<const std::uint64_t> words) {
  const std::uint64_t begin = arrays.segment_start(segment);
  const std::uint64_t end = arrays.segment_end(segment);
  return checksum_of(arrays.library_index.subspan(begin, end - begin), checksum_of(words));
}

// The states are value-initialised to 0, which is `unchecked`; the extra one is for the metadata.
// states_ is sized from arrays_, which must therefore stay declared before it.
FingerprintIndex::FingerprintIndex(IndexArrays arrays, std::shared_ptr<const void> storage)
    : arrays_(arrays),
      storage_(std::move(storage)),
      states_(std::make_unique<std::atomic<std::uint8_t>[]>(arrays_.segment_count() + 1)) {
  // Arrays built in this process carry no segment checksums, so leaving them unchecked would make
  // segment_intact() index an empty span.
  if (!arrays_.from_file) {
    for (std::size_t item = 0; item <= arrays_.segment_count(); ++item) states_[item] = intact;
  }
}

FingerprintIndex FingerprintIndex::from_rows(const ByteMatrixView& rows) {
  return arrange(pack_matrix(rows), rows.columns);
}

// The popcounts are counted afresh from the rows, but their order is taken as given: a row out of
// order would split its bucket in two. `rows` must hold words_per_row words for each library
// index.
FingerprintIndex FingerprintIndex::from_arranged_rows(std::uint64_t nbits, std::span<const std::uint64_t> rows,
                                                     std::span<const std::uint64_t> library_index) {
  const std::size_t words_per_row = packed_word_count(nbits);
  const auto row_of = [&](std::uint64_t position) { return rows.data() + position * words_per_row; };
  Arrangement arranged =
      arrangement_of(std::vector<std::uint64_t>(library_index.begin(), library_index.end()),
                     [&](std::uint64_t position) { return count_bits(row_of(position), words_per_row); });
  return lay_out(nbits, std::move(arranged), row_of);
}

std::variant<FingerprintIndex, CorruptIndex> FingerprintIndex::from_words(
    std::span<const std::span<const std::uint64_t>> segments, std::uint64_t nbits) {
  auto arranged = ArrangedWords::arrange(segments, nbits);
  if (auto* corrupt = std::get_if<CorruptIndex>(&arranged)) return std::move(*corrupt);
  // Consumes the arranged rows, so their bookkeeping moves into the index instead of being copied.
  return std::move(std::get<ArrangedWords>(arranged)).laid_out();
}

std::variant<ArrangedWords, CorruptIndex> ArrangedWords::arrange(
    std::span<const std::span<const std::uint64_t>> segments, std::uint64_t nbits) {
  const std::size_t words_per_row = packed_word_count(nbits);
  // Where each row starts, across the segments.
  std::vector<const std::uint64_t*> row_start;
  std::size_t given_rows = 0;
  // The divisor is at least 1 because a width of 0 bits gives 0 words per row.
  for (const std::span<const std::uint64_t> segment : segments) given_rows += segment.size() / std::max<std::size_t>(words_per_row, 1);
  row_start.reserve(given_rows);
  for (const std::span<const std::uint64_t> segment : segments) {
    // Without the zero test, a width of 0 would never advance the offset. Such input yields no
    // rows, and words too few for a whole row at a segment's end are not taken: 7 words at 3 a row
    // give 2 rows.
    for (std::size_t offset = 0; words_per_row != 0 && offset + words_per_row <= segment.size();
         offset += words_per_row) {
      row_start.push_back(segment.data() + offset);
    }
  }
  const std::uint64_t rows = row_start.size();
  // For nbits 70 this covers bits 6 to 63 of the last word. A multiple of 64 fills its last word,
  // and a shift by 0 would wrongly flag all its bits.
  const std::uint64_t beyond_mask = nbits % 64 == 0 ? 0 : ~std::uint64_t{0} << (nbits % 64);
  UninitialisedArray<std::uint32_t> popcounts(rows);
  std::atomic<bool> bits_beyond{false};
  ordered_parallel_map(rows, [&](std::size_t row) {
    const std::uint64_t* const first = row_start[row];
    // Relaxed is enough, as the flag publishes no other data and is read only after the parallel
    // loop. The last word exists, since there are no rows when words_per_row is 0.
    if ((first[words_per_row - 1] & beyond_mask) != 0) bits_beyond.store(true, std::memory_order_relaxed);
    popcounts[row] = count_bits(first, words_per_row);
  });
  if (bits_beyond.load()) return CorruptIndex{"a row has bits set from nbits=" + std::to_string(nbits) + " on"};
  Arrangement arranged = arranged_by_popcount(std::span<const std::uint32_t>(popcounts.data(), rows));
  // Only pointers to the rows are kept, so the caller's segments must stay in place until the rows
  // are laid out.
  return ArrangedWords(nbits, std::move(row_start), std::move(arranged));
}

// The result views this object's arrangement and must not outlive it.
IndexArrays ArrangedWords::arrays() const { return arrays_without_words(nbits_, arrangement_); }

std::size_t ArrangedWords::segment_pieces(std::size_t segment) const {
  // The qualified name is needed: inside the member function, the plain name would find the member
  // itself.
  return pirovex::segment_pieces(arrays().layout(), segment);
}

void ArrangedWords::lay_out_piece(std::size_t segment, std::size_t piece, std::uint64_t* out) const {
  const std::span<const std::uint64_t> index = arrangement_.library_index;
  // A position goes through two lookups, first to its library index and then to where that row
  // starts. Nothing in this object is written, so pieces can run at once with `out` as their only
  // target.
  pirovex::lay_out_piece(RowLayout{index.size(), packed_word_count(nbits_)}, segment, piece,
                         [&](std::uint64_t position) { return row_start_[index[position]]; }, out);
}

FingerprintIndex ArrangedWords::laid_out() && {
  const std::span<const std::uint64_t> index = arrangement_.library_index;
  // Both members are given up here, and so the method takes only an rvalue. The span above still
  // reads the index's buffer after arrangement_ has moved.
  const std::vector<const std::uint64_t*> row_start = std::move(row_start_);
  return lay_out(nbits_, std::move(arrangement_), [&](std::uint64_t position) { return row_start[index[position]]; });
}

FingerprintIndex FingerprintIndex::from_packbits(const ByteMatrixView& bytes, std::uint64_t nbits) {
  const std::uint64_t words_per_row = packed_word_count(nbits);
  // Refuses a size whose product would be too large for the array, before the multiplication below
  // can wrap to a small allocation. The zero test protects the division.
  if (words_per_row != 0 && bytes.rows > UninitialisedArray<std::uint64_t>::max_size() / words_per_row) {
    throw std::bad_alloc();
  }
  PackedMatrix packed{bytes.rows, words_per_row, UninitialisedArray<std::uint64_t>(bytes.rows * words_per_row),
                      UninitialisedArray<std::uint32_t>(bytes.rows)};
  // Applied after the bits are reversed, so the bits to keep are the low ones: nbits 10 leaves 2
  // bits in the last byte, mask 0x03.
  const std::uint8_t last_byte_mask =
      nbits % 8 == 0 ? 0xff : static_cast<std::uint8_t>((1u << (nbits % 8)) - 1);
  constexpr std::size_t rows_per_block = 256;
  // Work is handed out in blocks of 256 rows, so that a row of few bytes doesn't become a task by
  // itself. Blocks write separate rows and popcounts.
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
        // Byte 9 goes to word 1, shifted by 8. The shift works on values, so the result does not
        // depend on the machine's byte order.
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
  // All segments are checked before any row is unpacked; verdicts already known are reused by
  // segment_intact().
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
    // The last segment is the tail, whose rows can be read in place. A band holds whole blocks
    // only, so the loop below ends exactly at `end`.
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
      // The segment check covers no range of indices, so the value is tested here before it
      // selects a row to write. The return ends this segment only; the whole result is refused
      // after the loop.
      if (library_index >= arrays_.rows) {
        out_of_range.store(true, std::memory_order_relaxed);
        return;
      }
      // An empty band_rows marks the tail. It is also empty for a width of 0 bits, but then
      // bytes_per_row is 0 and nothing is read through the pointer.
      const std::uint64_t* const words =
          band_rows.empty() ? arrays_.tail_row(position) : band_rows.data() + (position - begin) * words_per_row;
      const std::span<std::uint8_t> row = bytes.row(library_index);
      for (std::uint64_t j = 0; j < bytes_per_row; ++j) {
        // Undoes the packing step of from_packbits(): takes byte j out of its word and reverses
        // its bits back.
        row[j] = reversed_bits(static_cast<std::uint8_t>(words[j / 8] >> (8 * (j % 8))));
      }
    }
  });
  if (out_of_range.load()) return CorruptIndex{"the index file is corrupted: a library index is out of range"};
  return bytes;
}

// A verdict is kept for the life of the index, so later changes to mapped memory are not noticed
// here. Item segment_count() stands for the metadata; `check` is a plain function pointer, so the
// lambdas passed in cannot capture.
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
      // Compares a whole block of recounted popcounts with the stored ones, which start at the
      // block's first arranged row.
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
      // The spare line follows the last block's line in each plane, the same lines that
      // lay_out_piece() clears. With an odd number of blocks the stride equals the block count and
      // there is none.
      const std::uint64_t* const spare = arrays.words.data() + layout.band_first_word(segment) + blocks * similarity::plane_words;
      for (std::size_t plane = 0; plane < 64 * arrays.words_per_row; ++plane) {
        const std::uint64_t* const line = spare + plane * layout.plane_stride(segment);
        if (std::any_of(line, line + similarity::plane_words, [](std::uint64_t word) { return word != 0; })) return false;
      }
    }
    return true;
  }
  const std::uint64_t width_bits = arrays.nbits % 64;
  // For nbits 70 this is 0x3f. A multiple of 64 needs the full mask, as (1 << 0) - 1 would be 0
  // and refuse any set bit in the last word.
  const std::uint64_t last_word_mask = width_bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_bits) - 1;
  for (std::uint64_t position = begin; position < arrays.rows; ++position) {
    const std::uint64_t* const words = arrays.tail_row(position);
    if (count_bits(words, arrays.words_per_row) != arrays.popcounts[position]) return false;
    // The zero test comes first because a width of 0 has no last word to index.
    if (arrays.words_per_row != 0 && (words[arrays.words_per_row - 1] & ~last_word_mask) != 0) return false;
  }
  return true;
}

}  // namespace

bool FingerprintIndex::segment_intact(std::size_t segment) const {
  return checked(segment, [](const IndexArrays& arrays, std::size_t item) {
    // The checksum goes first, so the popcounts are recounted only for a segment that matches it.
    return segment_checksum(arrays, item) == arrays.segment_checksums[item] && rows_fit_popcounts(arrays, item);
  });
}

bool FingerprintIndex::metadata_intact() const {
  // Uses the state after the last segment's, and ignores the item number since there is just one
  // metadata block.
  return checked(arrays_.segment_count(), [](const IndexArrays& arrays, std::size_t) {
    return checksum(arrays.metadata) == arrays.metadata_checksum;
  });
}

}  // namespace pirovex
