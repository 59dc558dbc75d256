// Saving a FingerprintIndex to one file and opening it again by mapping it
// read-only. The layout is described at the top of index_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "search/fingerprint_index.hpp"

namespace pirovex {

// The places of the index file's fields, as the layout at the top of
// index_file.cpp describes them; shared with the tools that craft files.
namespace index_layout {

inline constexpr std::size_t header_bytes = 256;
inline constexpr std::uint64_t rows_alignment = 4096;
inline constexpr std::uint64_t section_alignment = 8;
inline constexpr std::size_t section_count = 6;

// Byte offsets of the header's fields.
enum Field : std::size_t {
  magic_field = 0,
  version_field = 8,  // 4 bytes
  header_size_field = 12,  // 4 bytes
  nbits_field = 16,
  rows_field = 24,
  words_per_row_field = 32,
  bucket_count_field = 40,
  file_bytes_field = 48,
  sections_field = 56,  // section_count (offset, size) pairs
  arrangement_checksum_field = 152,
  metadata_checksum_field = 160,
  // The checksum of every byte before it.
  header_checksum_field = 168,
};

enum Section : std::size_t {
  rows_section,
  index_section,
  popcounts_section,
  starts_section,
  checksums_section,
  metadata_section,
};

constexpr std::size_t section_offset_field(std::size_t section) { return sections_field + 16 * section; }
constexpr std::size_t section_size_field(std::size_t section) { return sections_field + 16 * section + 8; }

}  // namespace index_layout

// A system call failed: errno_value says why.
struct FileSystemFailure {
  int errno_value;
};

// The file is not an intact index file, or the index to save is corrupted.
struct InvalidIndexFile {
  std::string message;
};

using IndexFileFailure = std::variant<FileSystemFailure, InvalidIndexFile>;

std::optional<IndexFileFailure> save_index(const FingerprintIndex& index, const std::string& path,
                                           std::span<const std::byte> metadata);

// The file save_index() writes for the index rows.laid_out() would be,
// written a segment at a time: a large library is held once, as given, and
// one segment beside it.
std::optional<IndexFileFailure> save_arranged_words(const ArrangedWords& rows, const std::string& path,
                                                    std::span<const std::byte> metadata);

// What tells one saved file from another: its size and its header's
// checksum, which covers every section's checksum.
struct FileIdentity {
  std::uint64_t bytes = 0;
  std::uint64_t header_checksum = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct LoadedIndex {
  FingerprintIndex index;
  FileIdentity identity;
};

// Checks the header, every size, the bucket arrays (copied from the file)
// and the library indices now; the rows and the metadata are checked against
// their checksums when first read. The rest stays mapped: a file truncated
// in place by another program can still end the process with SIGBUS, which
// is why save() never writes over a file in place.
std::variant<LoadedIndex, IndexFileFailure> load_index(const std::string& path);

}  // namespace pirovex
