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
