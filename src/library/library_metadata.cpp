/*
 * Sizes, writes and reads back the texts that follow the header of a library's metadata blob.
 * Writing takes two calls over the same parts: encoded_texts_bytes() checks them and gives the
 * size to allocate, then encode_texts() fills that buffer without checks of its own. Reading goes
 * through read_text_layout(), which turns the stored lengths into running ends and refuses a blob
 * whose lengths do not add up to its size. Numbers pass through two little-endian helpers, so the
 * bytes do not depend on the host.
 */
#include "library/library_metadata.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include "runtime/parallel.hpp"

namespace pirovex::library {

namespace {

// Goes from the last byte down, so 01 02 00 00 gives 0x0201 = 513. `bytes` may be at most 8.
std::uint64_t read_little_endian(const std::byte* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t index = bytes; index-- > 0;) value = value << 8 | std::to_integer<std::uint64_t>(at[index]);
  return value;
}

// Returns the position after the four bytes, where the next length goes.
std::byte* write_little_endian(std::byte* out, std::uint32_t value) {
  for (int index = 0; index < 4; ++index) *out++ = static_cast<std::byte>(value >> (8 * index) & 0xff);
  return out;
}

}  // namespace

std::variant<std::uint64_t, TextsRefused> encoded_texts_bytes(std::span<const LibraryPart> parts) {
  std::uint64_t bytes = 0;
  for (const LibraryPart& part : parts) {
    if (part.ids.size() != part.smiles.size()) {
      return TextsRefused{std::to_string(part.ids.size()) + " ids for " + std::to_string(part.smiles.size()) +
                          " SMILES"};
    }
    for (const std::int64_t row : part.rows) {
      // encode_texts() indexes with these rows unchecked and relies on this test. A row may occur
      // twice; its texts are then counted and written twice.
      if (row < 0 || static_cast<std::uint64_t>(row) >= part.ids.size()) {
        return TextsRefused{"row " + std::to_string(row) + " is out of range for " + std::to_string(part.ids.size()) +
                            " texts"};
      }
      for (const std::string_view text : {part.ids[static_cast<std::size_t>(row)], part.smiles[static_cast<std::size_t>(row)]}) {
        // The length field has 32 bits; the cast in encode_texts() would cut a larger size.
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
          return TextsRefused{"a text of " + std::to_string(text.size()) + " bytes is too long for the library metadata"};
        }
        // An id of 3 bytes and a SMILES of 5 add 4 + 3 + 4 + 5 = 16 bytes for the row.
        bytes += 4 + text.size();
      }
    }
  }
  return bytes;
}

void encode_texts(std::span<const LibraryPart> parts, std::span<std::byte> out) {
  // Where each part's lengths and texts go: its first row, and the bytes of
  // the ids and of the SMILES of the parts before it.
  std::vector<std::size_t> first_rows(parts.size() + 1, 0);
  std::vector<std::size_t> id_bytes_before(parts.size() + 1, 0);
  std::vector<std::size_t> smiles_bytes_before(parts.size() + 1, 0);
  for (std::size_t index = 0; index < parts.size(); ++index) {
    std::size_t id_bytes = 0;
    std::size_t smiles_bytes = 0;
    for (const std::int64_t row : parts[index].rows) {
      id_bytes += parts[index].ids[static_cast<std::size_t>(row)].size();
      smiles_bytes += parts[index].smiles[static_cast<std::size_t>(row)].size();
    }
    // Running totals: parts of 2 and 3 rows give 0, 2, 5, so the last entry is the total.
    first_rows[index + 1] = first_rows[index] + parts[index].rows.size();
    id_bytes_before[index + 1] = id_bytes_before[index] + id_bytes;
    smiles_bytes_before[index + 1] = smiles_bytes_before[index] + smiles_bytes;
  }
  const std::size_t rows = first_rows.back();
  // The four regions lie back to back. With 5 rows and 30 bytes of ids, the SMILES lengths start
  // at 20, the ids at 40 and the SMILES at 70.
  std::byte* const id_lengths = out.data();
  std::byte* const smiles_lengths = id_lengths + 4 * rows;
  std::byte* const ids = smiles_lengths + 4 * rows;
  std::byte* const smiles = ids + id_bytes_before.back();
  const auto copy = [](std::byte* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
  };
  // The parts at once: copying is most of writing a large library's metadata.
  ordered_parallel_map(parts.size(), [&](std::size_t index) {
    // Each part writes only to its own stretch of each region, so the parts need no locking among
    // themselves.
    std::byte* id_length = id_lengths + 4 * first_rows[index];
    std::byte* smiles_length = smiles_lengths + 4 * first_rows[index];
    std::byte* id_text = ids + id_bytes_before[index];
    std::byte* smiles_text = smiles + smiles_bytes_before[index];
    for (const std::int64_t row : parts[index].rows) {
      // Stopping here leaves the rest of the part unwritten: the buffer is whole only if the map
      // ran to its end.
      if (map_stopped()) return;
      const std::string_view id = parts[index].ids[static_cast<std::size_t>(row)];
      const std::string_view text = parts[index].smiles[static_cast<std::size_t>(row)];
      id_length = write_little_endian(id_length, static_cast<std::uint32_t>(id.size()));
      smiles_length = write_little_endian(smiles_length, static_cast<std::uint32_t>(text.size()));
      id_text = copy(id_text, id);
      smiles_text = copy(smiles_text, text);
    }
  });
}

std::variant<TextLayout, NotLibrary, DamagedLibrary> read_text_layout(std::span<const std::byte> blob) {
  const auto has_magic = [&](std::string_view expected) {
    return blob.size() >= expected.size() && std::memcmp(blob.data(), expected.data(), expected.size()) == 0;
  };
  if (!has_magic(magic) && !has_magic(first_magic)) return NotLibrary{};
  if (blob.size() < header_bytes) return DamagedLibrary{"the library metadata of the index is truncated"};
  TextLayout layout;
  layout.count = read_little_endian(blob.data() + 16, 8);
  // A row has two lengths of 4 bytes, so this is the most rows the blob has room for. Dividing the
  // size, rather than multiplying a damaged count by 8, cannot overflow, and the test bounds the
  // resize below.
  const std::uint64_t length_bytes = (blob.size() - header_bytes) / 8;
  if (layout.count > length_bytes) return DamagedLibrary{"the library metadata of the index is truncated"};
  layout.text_start = header_bytes + 8 * static_cast<std::size_t>(layout.count);
  layout.ends.resize(2 * static_cast<std::size_t>(layout.count));
  // The ends run on from the ids into the SMILES: ids of 3 and 2 bytes and SMILES of 4 and 1 give
  // 3, 5, 9, 10.
  std::uint64_t end = 0;
  for (std::size_t slot = 0; slot < layout.ends.size(); ++slot) {
    end += read_little_endian(blob.data() + header_bytes + 4 * slot, 4);
    layout.ends[slot] = end;
  }
  // Refuses missing and surplus bytes alike. As the ends never decrease, a match also puts each
  // slot inside the blob.
  if (layout.text_start + end != blob.size()) {
    return DamagedLibrary{"the library metadata of the index is inconsistent: its texts have " +
                          std::to_string(blob.size() - layout.text_start) + " bytes, its lengths add up to " +
                          std::to_string(end)};
  }
  return layout;
}

}  // namespace pirovex::library
