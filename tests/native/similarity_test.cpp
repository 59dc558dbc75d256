// Tests of bit packing and the Tanimoto kernels: the worked values, views of
// any strides against their contiguous copies, and every kernel this CPU runs
// against a plain count, at widths and shapes that reach the tails of words,
// 256- and 512-bit vectors, lane blocks and tiles, on dense rows and on
// fingerprint-like sparse ones (which the sliced kernels count their own way).
// Kernels this CPU cannot run are named as skipped.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "native_test.hpp"
#include "similarity/tanimoto.hpp"

using namespace pirovex;

namespace {

// A row-major matrix of bytes that owns its storage.
struct ByteMatrix {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::vector<std::uint8_t> bytes;

  // The vector zeroes its bytes, so a new matrix has no bit set until a test sets one.
  ByteMatrix(std::uint64_t row_count, std::uint64_t column_count)
      : rows(row_count), columns(column_count), bytes(row_count * column_count) {}

  std::uint8_t& at(std::uint64_t row, std::uint64_t column) { return bytes[row * columns + column]; }
  std::uint8_t at(std::uint64_t row, std::uint64_t column) const { return bytes[row * columns + column]; }
  // The view points into this matrix's bytes and must not outlive it. Strides are in bytes: one
  // row on is `columns` bytes, one column on is 1.
  ByteMatrixView view() const {
    return {bytes.data(), rows, columns, static_cast<std::int64_t>(columns), 1};
  }
};

// A single row with the listed columns set. The value is a parameter because any nonzero byte must
// count as one set bit, whichever of its own bits are set.
ByteMatrix row_with_bits(std::uint64_t nbits, const std::vector<std::uint64_t>& set_bits,
                         std::uint8_t set_value = 1) {
  ByteMatrix matrix(1, nbits);
  for (const std::uint64_t bit : set_bits) matrix.at(0, bit) = set_value;
  return matrix;
}

// The casts keep the arithmetic signed, as a stride may be negative or 0.
std::uint8_t element(const ByteMatrixView& view, std::uint64_t row, std::uint64_t column) {
  return view.data[static_cast<std::int64_t>(row) * view.row_stride +
                   static_cast<std::int64_t>(column) * view.column_stride];
}

// Reads one element at a time through the strides, so the copy does not depend on how pack_matrix
// walks a view.
ByteMatrix contiguous_copy(const ByteMatrixView& view) {
  ByteMatrix copy(view.rows, view.columns);
  for (std::uint64_t i = 0; i < view.rows; ++i) {
    for (std::uint64_t j = 0; j < view.columns; ++j) copy.at(i, j) = element(view, i, j);
  }
  return copy;
}

// Rows whose densities (in bits per thousand) cycle through per_mille_set,
// with any nonzero value as a set bit. By default from empty to full.
ByteMatrix random_matrix(std::uint64_t rows, std::uint64_t columns, std::mt19937_64& random,
                         const std::vector<unsigned>& per_mille_set = {0, 1000, 500, 30, 970, 200}) {
  ByteMatrix matrix(rows, columns);
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Row i takes density i modulo the list's length: with the default six, rows 0 and 6 are empty
    // and row 1 is full.
    const unsigned density = per_mille_set[i % per_mille_set.size()];
    for (std::uint64_t j = 0; j < columns; ++j) {
      // A draw below 1000 is never under 0 and is under 1000 each time, so those densities give
      // exactly empty and full rows. The value is drawn only for set bits, so the numbers used up
      // depend on the density, and reordering calls that share a generator changes the later
      // matrices.
      if (random() % 1000 < density) matrix.at(i, j) = static_cast<std::uint8_t>(1 + random() % 255);
    }
  }
  return matrix;
}

// Row `row` with exactly `count` set bits at random places.
void set_exactly(ByteMatrix& matrix, std::uint64_t row, std::uint64_t count, std::mt19937_64& random) {
  for (std::uint64_t j = 0; j < matrix.columns; ++j) matrix.at(row, j) = 0;
  // Counts only bytes that were still zero, so a place drawn twice is not counted twice. The count
  // must not exceed the columns, or the loop would not end.
  for (std::uint64_t set = 0; set < count;) {
    std::uint8_t& byte = matrix.at(row, random() % matrix.columns);
    if (byte == 0) {
      byte = 1;
      ++set;
    }
  }
}

// The similarity straight from the bytes, with no packing.
float reference_similarity(const ByteMatrix& query, std::uint64_t i, const ByteMatrix& library,
                           std::uint64_t j) {
  // Counts columns set in both rows and columns set in either, straight from the bytes, so a
  // packing error cannot hide in the expected value.
  std::uint32_t common = 0;
  std::uint32_t either = 0;
  for (std::uint64_t k = 0; k < query.columns; ++k) {
    const bool in_query = query.bytes[i * query.columns + k] != 0;
    const bool in_library = library.bytes[j * library.columns + k] != 0;
    common += in_query && in_library ? 1 : 0;
    either += in_query || in_library ? 1 : 0;
  }
  // Two empty rows give 0, where the division would give NaN. Both counts are small enough to be
  // exact as floats, so the quotient is the correctly rounded one and can be compared bit for bit.
  return either == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(either);
}

// The whole matrix from the packed words with a plain popcount of AND and OR.
std::vector<float> reference_matrix(const PackedMatrix& query, const PackedMatrix& library) {
  // Pushed row by row of the query, the order in which the tests index a result's data. It counts
  // whole words, so it relies on packing to leave the bits past the last column zero.
  std::vector<float> similarities;
  for (std::size_t i = 0; i < query.rows; ++i) {
    for (std::size_t j = 0; j < library.rows; ++j) {
      std::uint32_t common = 0;
      std::uint32_t either = 0;
      for (std::size_t w = 0; w < query.words_per_row; ++w) {
        common += static_cast<std::uint32_t>(std::popcount(query.row(i)[w] & library.row(j)[w]));
        either += static_cast<std::uint32_t>(std::popcount(query.row(i)[w] | library.row(j)[w]));
      }
      similarities.push_back(either == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(either));
    }
  }
  return similarities;
}

std::vector<std::uint64_t> packed_row(const ByteMatrix& matrix) {
  const PackedMatrix packed = pack_matrix(matrix.view());
  return {packed.words.begin(), packed.words.end()};
}

// Compares the first rows only. The word count comes from a, so both matrices need the same width.
float packed_similarity(const ByteMatrix& a, const ByteMatrix& b) {
  const PackedMatrix packed_a = pack_matrix(a.view());
  const PackedMatrix packed_b = pack_matrix(b.view());
  return tanimoto_packed(packed_a.row(0), packed_b.row(0), packed_a.words_per_row);
}

// Stricter than ==: it tells 0.0 from -0.0, so a kernel has to give the very float the reference
// gives.
bool same_bits(float left, float right) {
  return std::bit_cast<std::uint32_t>(left) == std::bit_cast<std::uint32_t>(right);
}

}  // namespace

NATIVE_TEST(pack_places_bit_k_in_word_k_over_64) {
  struct Case {
    std::uint64_t nbits;
    std::vector<std::uint64_t> set_bits;
    std::vector<std::uint64_t> words;
  };
  // Bit 69 is bit 5 of word 1 and bit 64 its bit 0, which together make 0x21. In the widest row,
  // bit 130 is bit 2 of word 2, so 4, and bit 199 is bit 7 of word 3, so 0x80.
  const std::vector<Case> cases = {
      {70, {0, 63, 64, 69}, {0x8000000000000001, 0x21}},
      {65, {64}, {0, 1}},
      {65, {}, {0, 0}},
      {64, {0, 63}, {0x8000000000000001}},
      {63, {62}, {0x4000000000000000}},
      {1, {0}, {1}},
      {0, {}, {}},
      {200, {3, 130, 199}, {8, 0, 4, 0x80}},
  };
  for (const Case& c : cases) {
    const std::string label = "nbits " + std::to_string(c.nbits);
    EXPECT_CASE(label, packed_row(row_with_bits(c.nbits, c.set_bits)) == c.words);
    // A byte of 255 must still give one bit, and 0x80 below must give one although its lowest bit
    // is clear.
    EXPECT_CASE(label, packed_row(row_with_bits(c.nbits, c.set_bits, 255)) == c.words);
    EXPECT_CASE(label, packed_row(row_with_bits(c.nbits, c.set_bits, 0x80)) == c.words);
    // One word more than the row needs, all filled with a nonzero pattern: the last must survive,
    // and the others must be replaced rather than have bits added to them. At zero width only the
    // guard word is left.
    std::vector<std::uint64_t> words(c.words.size() + 1, 0xdeadbeef);
    pack(row_with_bits(c.nbits, c.set_bits).bytes.data(), c.nbits, 1, words.data());
    EXPECT_CASE(label + ", writes only its words", words.back() == 0xdeadbeef);
    words.pop_back();
    EXPECT_CASE(label + ", overwrites what was there", words == c.words);
  }
}

NATIVE_TEST(pack_matrix_keeps_row_popcounts) {
  ByteMatrix matrix(3, 130);
  // Row 0 stays empty and row 1 is full: 130 bits are two whole words and 2 bits, so its last word
  // is 3.
  for (std::uint64_t column = 0; column < 130; ++column) matrix.at(1, column) = 7;
  // Column 129 is bit 1 of word 2, hence the value 2.
  matrix.at(2, 129) = 1;
  const PackedMatrix packed = pack_matrix(matrix.view());
  EXPECT(packed.rows == 3);
  EXPECT(packed.words_per_row == 3);
  // Three rows of three words each, with no padding between them.
  EXPECT(packed.words.size() == 9);
  EXPECT(std::ranges::equal(packed.popcounts, std::vector<std::uint32_t>{0, 130, 1}));
  EXPECT(packed.row(1)[2] == 3);
  EXPECT(packed.row(2)[2] == 2);
}

NATIVE_TEST(views_of_any_strides_pack_like_their_contiguous_copy) {
  std::mt19937_64 random(7);
  // 130 columns: two whole words and a tail; odd row count.
  const ByteMatrix storage = random_matrix(7, 130, random);
  // The views below share these bytes and differ only in start, shape and strides. A negative
  // stride needs a start at the far end, as the view walks down from there.
  const std::uint8_t* base = storage.bytes.data();
  const std::int64_t row_step = 130;
  struct Case {
    const char* name;
    ByteMatrixView view;
  };
  // Each view stays inside the 7 x 130 bytes: with a step of 3, 44 columns end at 43 * 3 = 129;
  // with a step of -2, 65 columns run from 129 down to 1. Strides of 0 read the same row or byte
  // again and again.
  const std::vector<Case> cases = {
      {"contiguous", storage.view()},
      {"transposed", {base, 130, 7, 1, row_step}},
      {"rows and columns reversed", {base + 6 * 130 + 129, 7, 130, -row_step, -1}},
      {"columns reversed", {base + 129, 7, 130, row_step, -1}},
      {"every second row, every third column", {base, 4, 44, 2 * row_step, 3}},
      {"reversed with step -2", {base + 129, 7, 65, row_step, -2}},
      {"one row repeated", {base + 2 * 130, 5, 130, 0, 1}},
      {"one byte repeated along the row", {base, 7, 70, row_step, 0}},
      {"one element everywhere", {base + 1, 3, 65, 0, 0}},
  };
  for (const Case& c : cases) {
    const ByteMatrix copy = contiguous_copy(c.view);
    const PackedMatrix from_view = pack_matrix(c.view);
    const PackedMatrix from_copy = pack_matrix(copy.view());
    EXPECT_CASE(c.name, from_view.rows == c.view.rows);
    EXPECT_CASE(c.name, from_view.words_per_row == packed_word_count(c.view.columns));
    EXPECT_CASE(c.name, std::ranges::equal(from_view.words, from_copy.words));
    EXPECT_CASE(c.name, std::ranges::equal(from_view.popcounts, from_copy.popcounts));
    for (std::uint64_t i = 0; i < copy.rows; ++i) {
      for (std::uint64_t k = 0; k < copy.columns; ++k) {
        // Checks the packed bits against the bytes themselves. Comparing the two packings alone
        // would miss an error they share.
        const bool packed_bit = ((from_copy.row(i)[k / 64] >> (k % 64)) & 1) != 0;
        EXPECT_CASE(std::string(c.name) + ", row " + std::to_string(i) + ", bit " + std::to_string(k),
                    packed_bit == (copy.at(i, k) != 0));
      }
    }
  }
}

NATIVE_TEST(tanimoto_of_worked_pairs) {
  struct Case {
    const char* name;
    std::uint64_t nbits;
    std::vector<std::uint64_t> a;
    std::vector<std::uint64_t> b;
    std::uint32_t expected_bits;
  };
  // Expected values are the bits of the floats: 2 common of 4 in either is 0.5, or 0x3f000000; 1
  // of 3 is 0x3eaaaaab; equal rows give 1.0, or 0x3f800000. Pairs with nothing in common give
  // plain 0, as do two empty rows.
  const std::vector<Case> cases = {
      {"{0,1,2} against {1,2,3}", 2048, {0, 1, 2}, {1, 2, 3}, 0x3f000000},
      {"{0} against {0,1,2}", 2048, {0}, {0, 1, 2}, 0x3eaaaaab},
      {"both empty", 2048, {}, {}, 0},
      {"empty against set bits", 2048, {}, {5, 700}, 0},
      {"set bits against empty", 2048, {5, 700}, {}, 0},
      {"a row against itself", 2048, {0, 64, 2047}, {0, 64, 2047}, 0x3f800000},
      {"disjoint", 2048, {1}, {2}, 0},
      {"no bits at all", 0, {}, {}, 0},
      {"one-bit rows, equal", 1, {0}, {0}, 0x3f800000},
  };
  for (const Case& c : cases) {
    const ByteMatrix a = row_with_bits(c.nbits, c.a);
    const ByteMatrix b = row_with_bits(c.nbits, c.b);
    const float expected = std::bit_cast<float>(c.expected_bits);
    EXPECT_CASE(c.name, same_bits(packed_similarity(a, b), expected));
    // The same row written with bytes of 255 must not change the result.
    EXPECT_CASE(c.name, same_bits(packed_similarity(row_with_bits(c.nbits, c.a, 255), b), expected));
    for (const std::string_view kernel : detail::runnable_kernel_names()) {
      // Each kernel gets the pair as a 1 x 1 matrix, which leaves it nothing but a tail of rows.
      const ResultMatrix<float> matrix =
          detail::tanimoto_matrix_with_kernel(kernel, pack_matrix(a.view()), pack_matrix(b.view()));
      EXPECT_CASE(std::string(c.name) + ", kernel " + std::string(kernel),
                  same_bits(matrix.data()[0], expected));
    }
  }
}

NATIVE_TEST(every_kernel_matches_the_byte_count) {
  std::mt19937_64 random(2024);
  struct Shape {
    std::uint64_t query_rows;
    std::uint64_t library_rows;
    std::uint64_t nbits;
  };
  // Widths around a word and 4- and 8-word vectors, the usual 2048, one with
  // a 3-word tail, and one past 31 full vectors of full rows (byte counters
  // must be flushed). Row counts leave partial groups of 4 and 8 and partial
  // tiles.
  const std::vector<Shape> shapes = {
      {5, 7, 1},     {3, 9, 63},    {6, 5, 64},       {7, 6, 65},   {4, 11, 255},
      {5, 15, 511},  {3, 17, 512},  {4, 23, 513},     {6, 9, 1023}, {37, 1031, 2048},
      {9, 13, 3000}, {6, 7, 8200},
  };
  const std::vector<std::string_view> kernels = detail::runnable_kernel_names();
  // The serial kernel is the last in the list, so there is at least one kernel to test on any CPU.
  EXPECT(!kernels.empty() && kernels.back() == "serial");
  // The widest shape is there for 256-bit vectors: a byte counter gains at most 8 per vector, so
  // 31 vectors bring it to 248 and a 32nd to 256, more than a byte holds. 8200 bits go past the
  // 7936 of 31 such vectors, and row 1 is full in both matrices, so the counters do get that far.
  for (const Shape& shape : shapes) {
    const ByteMatrix query = random_matrix(shape.query_rows, shape.nbits, random);
    const ByteMatrix library = random_matrix(shape.library_rows, shape.nbits, random);
    const PackedMatrix packed_query = pack_matrix(query.view());
    const PackedMatrix packed_library = pack_matrix(library.view());
    std::vector<float> expected;
    // The expected values are built once per shape and shared by the kernels, in the row order of
    // the result.
    for (std::uint64_t i = 0; i < query.rows; ++i) {
      for (std::uint64_t j = 0; j < library.rows; ++j) {
        expected.push_back(reference_similarity(query, i, library, j));
      }
    }
    for (const std::string_view kernel : kernels) {
      const std::string label = std::string(kernel) + " at " + std::to_string(shape.query_rows) + " x " +
                                std::to_string(shape.library_rows) + " x " + std::to_string(shape.nbits);
      const ResultMatrix<float> matrix =
          detail::tanimoto_matrix_with_kernel(kernel, packed_query, packed_library);
      EXPECT_CASE(label, matrix.rows() == query.rows && matrix.columns() == library.rows);
      // Mismatches are counted and checked once per matrix, so a broken kernel gives one failure
      // and not thousands: the 37 x 1031 shape alone has 38147 values.
      std::size_t mismatches = 0;
      for (std::size_t index = 0; index < expected.size(); ++index) {
        mismatches += same_bits(matrix.data()[index], expected[index]) ? 0 : 1;
      }
      EXPECT_CASE(label, mismatches == 0);
    }
    // The public entry point writes into a result the caller has sized, and picks the kernel
    // itself.
    ResultMatrix<float> chosen(query.rows, library.rows);
    tanimoto_matrix(packed_query, packed_library, chosen);
    std::size_t mismatches = 0;
    for (std::size_t index = 0; index < expected.size(); ++index) {
      mismatches += same_bits(chosen.data()[index], expected[index]) ? 0 : 1;
    }
    EXPECT_CASE("chosen kernel at width " + std::to_string(shape.nbits), mismatches == 0);
  }
}

NATIVE_TEST(every_kernel_matches_on_sparse_and_mixed_rows) {
  std::mt19937_64 random(99);
  // Fingerprint-like rows of 1-3 % bits and empty ones; mixed query rows add
  // dense ones, and rows of exactly the sliced kernel's limit and one more.
  // Widths around words, vectors and the limit, library rows around lane
  // blocks of 256 and 512; 33 mixed query rows are enough sparse ones for the
  // sliced kernels to transpose the library.
  const std::vector<unsigned> sparse = {10, 20, 30, 0, 15};
  const std::vector<unsigned> mixed = {20, 300, 10, 0, 500, 30, 1000};
  // Taken from the kernels' own constant, so the rows at the limit and one above it follow when it
  // changes.
  const std::uint32_t limit = detail::sliced_query_bits_limit;
  const std::vector<std::string_view> kernels = detail::runnable_kernel_names();
  const std::vector<std::uint64_t> widths = {0,   1,   63,  64,  65,  127,  128,  129, 255,
                                             256, 257, 511, 512, 513, 1000, 2048, 3000};
  // The loops make 17 * 8 * 2 * 2 = 544 pairs of matrices, each run through every runnable kernel.
  // Width 0 is among them, where no row has any words.
  for (const std::uint64_t nbits : widths) {
    for (const std::uint64_t library_rows : {1, 255, 256, 257, 511, 512, 513, 1031}) {
      for (const std::uint64_t query_rows : {1, 33}) {
        for (const bool is_mixed : {false, true}) {
          ByteMatrix query = random_matrix(query_rows, nbits, random, is_mixed ? mixed : sparse);
          const ByteMatrix library = random_matrix(library_rows, nbits, random, is_mixed ? mixed : sparse);
          // Rows 1 and 2 must exist, and limit + 1 bits must fit in a row, or set_exactly would
          // not end. Both rows are overwritten, whatever density they were drawn with.
          if (is_mixed && nbits > limit && query_rows > 2) {
            set_exactly(query, 1, limit, random);
            set_exactly(query, 2, limit + 1, random);
          }
          const PackedMatrix packed_query = pack_matrix(query.view());
          const PackedMatrix packed_library = pack_matrix(library.view());
          // Counted from packed words, which is far cheaper than from bytes at this many sizes;
          // the tests of packing cover the step this leaves out.
          const std::vector<float> expected = reference_matrix(packed_query, packed_library);
          for (const std::string_view kernel : kernels) {
            const std::string label = std::string(kernel) + (is_mixed ? " mixed " : " sparse ") +
                                      std::to_string(query_rows) + " x " + std::to_string(library_rows) +
                                      " x " + std::to_string(nbits);
            const ResultMatrix<float> matrix =
                detail::tanimoto_matrix_with_kernel(kernel, packed_query, packed_library);
            std::size_t mismatches = 0;
            for (std::size_t index = 0; index < expected.size(); ++index) {
              mismatches += same_bits(matrix.data()[index], expected[index]) ? 0 : 1;
            }
            EXPECT_CASE(label, mismatches == 0);
          }
        }
      }
    }
  }
}

NATIVE_TEST(tanimoto_matrix_of_empty_and_zero_width_inputs) {
  struct Case {
    std::uint64_t query_rows;
    std::uint64_t library_rows;
    std::uint64_t nbits;
  };
  // 40 empty query rows are enough for the sliced kernel to consider slicing.
  const std::vector<Case> cases = {{0, 5, 2048}, {4, 0, 2048}, {0, 0, 64}, {3, 2, 0},
                                   {0, 3, 0},    {40, 3, 0},   {40, 300, 2048}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.query_rows) + " x " + std::to_string(c.library_rows) +
                              " x " + std::to_string(c.nbits);
    // Both matrices keep their initial zeros, so each pair is of two empty rows.
    ByteMatrix query(c.query_rows, c.nbits);
    ByteMatrix library(c.library_rows, c.nbits);
    for (const std::string_view kernel : detail::runnable_kernel_names()) {
      const ResultMatrix<float> matrix = detail::tanimoto_matrix_with_kernel(
          kernel, pack_matrix(query.view()), pack_matrix(library.view()));
      EXPECT_CASE(label, matrix.rows() == c.query_rows && matrix.columns() == c.library_rows);
      bool all_zero = true;
      for (std::uint64_t index = 0; index < c.query_rows * c.library_rows; ++index) {
        // Compared by bits, so that neither NaN from 0 / 0 nor -0.0 passes.
        all_zero = all_zero && same_bits(matrix.data()[index], 0.0f);
      }
      EXPECT_CASE(label, all_zero);
    }
  }
}

NATIVE_TEST(kernels_this_cpu_cannot_run_are_skipped_with_a_reason) {
  const std::vector<std::string_view> all = detail::kernel_names();
  const std::vector<std::string_view> runnable = detail::runnable_kernel_names();
  for (const std::string_view kernel : all) {
    if (std::find(runnable.begin(), runnable.end(), kernel) == runnable.end()) {
      // A string_view need not end in a null byte, so its length is passed as the precision, which
      // printf takes as an int.
      std::printf("skipped: kernel %.*s, which this CPU cannot run\n", static_cast<int>(kernel.size()),
                  kernel.data());
    }
  }
  // The runnable ones keep the table's order.
  std::vector<std::string_view> runnable_in_table_order;
  // Filters the full table by what is runnable. The result equals the runnable list only if that
  // list has the same order, no duplicates and no name the table lacks.
  std::copy_if(all.begin(), all.end(), std::back_inserter(runnable_in_table_order),
               [&](std::string_view name) {
                 return std::find(runnable.begin(), runnable.end(), name) != runnable.end();
               });
  EXPECT(runnable_in_table_order == runnable);
}

NATIVE_TEST(kernel_choice_follows_the_request_only_when_runnable) {
  const std::vector<std::string_view> runnable = detail::runnable_kernel_names();
  // The list's order is the order of preference: its first name is what the choice falls back to.
  const std::string_view fastest = runnable.front();
  for (const std::string_view kernel : runnable) {
    // The string supplies the null-terminated name the function takes, and lives until the
    // comparison is done.
    EXPECT_CASE(std::string(kernel), detail::choose_kernel_name(std::string(kernel).c_str()) == kernel);
  }
  // A null pointer is what getenv returns for an unset variable.
  EXPECT(detail::choose_kernel_name(nullptr) == fastest);
  EXPECT(detail::choose_kernel_name("") == fastest);
  // An unknown name is no error: it leads to the fastest kernel, as if nothing had been asked for.
  EXPECT(detail::choose_kernel_name("no-such-kernel") == fastest);
  EXPECT(detail::choose_kernel_name("AVX2") == fastest);
  // Compares with the variable as this run finds it, so the test holds whether a kernel was
  // requested or not.
  EXPECT(tanimoto_kernel_name() == detail::choose_kernel_name(std::getenv("PIROVEX_KERNEL")));
}
