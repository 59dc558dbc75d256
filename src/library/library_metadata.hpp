// The metadata blob that `pirovex index` stores beside the fingerprints (the
// layout is described in python/pirovex/_library_metadata.py): the texts of
// its rows written a batch at a time, and found again in a mapped file
// without decoding any but the one asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/text_column.hpp"

namespace pirovex::library {

inline constexpr std::string_view first_magic = "PVXLIB01";
inline constexpr std::string_view magic = "PVXLIB02";
// Magic, radius, fingerprint field, row count.
inline constexpr std::size_t header_bytes = 24;

// The library rows ids[rows[i]] and smiles[rows[i]] of one part of a
// library (a chunk of its records), in row order.
struct LibraryPart {
  records::TextColumnView ids;
  records::TextColumnView smiles;
  std::span<const std::int64_t> rows;
};

// The bytes after the header that the rows of the parts, one part after the
// other, take; parts with ids and SMILES of different counts, rows out of
// range and texts of 2^32 bytes or more are refused.
struct TextsRefused {
  std::string message;
};
std::variant<std::uint64_t, TextsRefused> encoded_texts_bytes(std::span<const LibraryPart> parts);

// Writes those bytes: every row's id length, then every SMILES length (as
// little-endian uint32), then the ids, then the SMILES. `out` is as long as
// encoded_texts_bytes() said.
void encode_texts(std::span<const LibraryPart> parts, std::span<std::byte> out);

// Where the texts of a blob's rows are: the text of slot s (row r's id is
// slot r, its SMILES slot count + r) is blob[text_start + ends[s - 1],
// text_start + ends[s]), ends[-1] being 0.
struct TextLayout {
  std::uint64_t count = 0;
  std::size_t text_start = 0;
  std::vector<std::uint64_t> ends;

  std::string_view text(std::span<const std::byte> blob, std::uint64_t slot) const noexcept {
    const std::uint64_t begin = slot == 0 ? 0 : ends[slot - 1];
    return {reinterpret_cast<const char*>(blob.data()) + text_start + begin, ends[slot] - begin};
  }
};

// A blob of another format (no magic): none of the package's.
struct NotLibrary {};
// A blob with the magic whose lengths do not fit it.
struct DamagedLibrary {
  std::string message;
};

std::variant<TextLayout, NotLibrary, DamagedLibrary> read_text_layout(std::span<const std::byte> blob);

}  // namespace pirovex::library
