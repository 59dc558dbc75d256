// libFuzzer target for bit packing and the Tanimoto kernels: views of any
// shape, strides and byte values must pack to their plain bit counts, and
// every kernel this CPU runs must give exactly the similarities of a plain
// count over the bytes.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "similarity/tanimoto.hpp"

namespace {

using namespace pirovex;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "tanimoto_fuzzer: %s\n", what);
  __builtin_trap();
}

// Reads the input front to back; past its end every read is zero.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::uint8_t byte() {
    if (bytes.empty()) return 0;
    const std::uint8_t value = bytes.front();
    bytes = bytes.subspan(1);
    return value;
  }
  std::uint16_t pair() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

// A matrix view over storage of its own, laid out as one layout byte says:
// row- or column-major, gaps between elements and rows, strides of either
// sign or zero (every row, or every column, the same bytes).
struct StridedMatrix {
  std::vector<std::uint8_t> storage;
  ByteMatrixView view;
};

StridedMatrix strided_matrix(std::uint64_t rows, std::uint64_t columns, std::uint8_t layout,
                             std::uint8_t density, std::span<const std::uint8_t> values,
                             std::uint64_t seed) {
  const auto gap = static_cast<std::int64_t>(layout >> 6);
  const auto row_count = static_cast<std::int64_t>(rows);
  const auto column_count = static_cast<std::int64_t>(columns);
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
  if (layout & 1) {
    row_stride = 1 + gap;
    column_stride = row_count * row_stride + gap;
  } else {
    column_stride = 1 + gap;
    row_stride = column_count * column_stride + gap;
  }
  if (layout & 2) row_stride = -row_stride;
  if (layout & 4) column_stride = -column_stride;
  if (layout & 8) row_stride = 0;
  if (layout & 16) column_stride = 0;
  const std::int64_t row_reach = std::max<std::int64_t>(row_count - 1, 0) * row_stride;
  const std::int64_t column_reach = std::max<std::int64_t>(column_count - 1, 0) * column_stride;
  const std::int64_t lowest = std::min<std::int64_t>(row_reach, 0) + std::min<std::int64_t>(column_reach, 0);
  const std::int64_t highest = std::max<std::int64_t>(row_reach, 0) + std::max<std::int64_t>(column_reach, 0);

  StridedMatrix matrix;
  matrix.storage.resize(static_cast<std::size_t>(highest - lowest + 1));
  // A cheap mixer decides which bytes are set, so sparse and dense rows need
  // no input of their own; the input's bytes give the set values.
  std::uint64_t state = seed;
  for (std::size_t k = 0; k < matrix.storage.size(); ++k) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    if ((state >> 56) < density) {
      matrix.storage[k] = values.empty() ? 1 : values[k % values.size()];
    }
  }
  matrix.view = {matrix.storage.data() - lowest, rows, columns, row_stride, column_stride};
  return matrix;
}

std::vector<std::uint64_t> plain_bits(const ByteMatrixView& view, std::uint64_t row) {
  std::vector<std::uint64_t> bits((view.columns + 63) / 64, 0);
  for (std::uint64_t column = 0; column < view.columns; ++column) {
    const std::uint8_t value = view.data[static_cast<std::int64_t>(row) * view.row_stride +
                                         static_cast<std::int64_t>(column) * view.column_stride];
    if (value != 0) bits[column / 64] |= std::uint64_t{1} << (column % 64);
  }
  return bits;
}

std::uint32_t plain_count(const std::vector<std::uint64_t>& bits) {
  std::uint32_t count = 0;
  for (const std::uint64_t word : bits) count += static_cast<std::uint32_t>(std::popcount(word));
  return count;
}

std::uint32_t plain_common(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < a.size(); ++k) count += static_cast<std::uint32_t>(std::popcount(a[k] & b[k]));
  return count;
}

std::vector<std::vector<std::uint64_t>> checked_rows(const ByteMatrixView& view, const PackedMatrix& packed) {
  require(packed.rows == view.rows && packed.words_per_row == packed_word_count(view.columns),
          "packed shape");
  std::vector<std::vector<std::uint64_t>> rows;
  for (std::uint64_t row = 0; row < view.rows; ++row) {
    rows.push_back(plain_bits(view, row));
    require(std::equal(rows.back().begin(), rows.back().end(), packed.row(row)), "packed words");
    require(packed.popcounts[row] == plain_count(rows.back()), "packed popcount");
  }
  return rows;
}

// Query rows from none to past the sliced kernel's minimum, library rows
// past one lane block, widths past a few vectors; the plain count stays small.
constexpr std::uint64_t max_query_rows = 40;
constexpr std::uint64_t max_library_rows = 300;
constexpr std::uint64_t max_columns = 700;
constexpr std::uint64_t max_plain_work = 2'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader input{{data, size}};
  const std::uint64_t query_rows = input.byte() % (max_query_rows + 1);
  std::uint64_t library_rows = input.pair() % (max_library_rows + 1);
  const std::uint64_t columns = 1 + input.pair() % max_columns;
  library_rows = std::min(library_rows, max_plain_work / (std::max<std::uint64_t>(query_rows, 1) * columns));
  const std::uint8_t query_layout = input.byte();
  const std::uint8_t library_layout = input.byte();
  const std::uint8_t query_density = input.byte();
  const std::uint8_t library_density = input.byte();
  const std::uint64_t seed = input.pair();
  const StridedMatrix query =
      strided_matrix(query_rows, columns, query_layout, query_density, input.bytes, seed);
  const StridedMatrix library =
      strided_matrix(library_rows, columns, library_layout, library_density, input.bytes, ~seed);

  const PackedMatrix packed_query = pack_matrix(query.view);
  const PackedMatrix packed_library = pack_matrix(library.view);
  const auto query_bits = checked_rows(query.view, packed_query);
  const auto library_bits = checked_rows(library.view, packed_library);

  std::vector<float> expected;
  for (std::uint64_t i = 0; i < query_rows; ++i) {
    for (std::uint64_t j = 0; j < library_rows; ++j) {
      const std::uint32_t common = plain_common(query_bits[i], library_bits[j]);
      const std::uint32_t either = plain_count(query_bits[i]) + plain_count(library_bits[j]) - common;
      expected.push_back(either == 0 ? 0.0f : static_cast<float>(common) / static_cast<float>(either));
    }
  }
  for (const std::string_view kernel : detail::runnable_kernel_names()) {
    const ResultMatrix<float> result =
        detail::tanimoto_matrix_with_kernel(kernel, packed_query, packed_library);
    require(result.rows() == query_rows && result.columns() == library_rows, "result shape");
    for (std::size_t k = 0; k < expected.size(); ++k) {
      if (std::bit_cast<std::uint32_t>(result.data()[k]) != std::bit_cast<std::uint32_t>(expected[k])) {
        std::fprintf(stderr, "kernel %.*s, pair %zu: %.9g, plain count %.9g\n", static_cast<int>(kernel.size()),
                     kernel.data(), k, result.data()[k], expected[k]);
        require(false, "similarity differs from the plain count");
      }
    }
  }
  return 0;
}
