// Saving a FingerprintIndex to one file and opening it again by mapping it
// read-only. The layout is described at the top of index_file.cpp.
#pragma once

#include <cstddef>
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

// Checks the header, every size and the bucket arrays now; the rows and the
// metadata are checked against their checksums when first read.
std::variant<FingerprintIndex, IndexFileFailure> load_index(const std::string& path);

}  // namespace pirovex
