// The index file. All integers are little-endian.
//
//   offset  size  field
//        0     8  magic "PRVXFPIX"
//        8     4  version, 2 (1 is still read)
//       12     4  header size, 256
//       16     8  nbits (below 2^31)
//       24     8  rows N
//       32     8  words per row W = ceil(nbits / 64)
//       40     8  bucket count B (0 when N is 0, else 1 to min(N, nbits + 1))
//       48     8  file size in bytes
//       56    96  six sections, each (offset, size in bytes), in this order:
//                   rows             u64: the rows sorted by popcount, then
//                                    library index; bits from nbits on zero.
//                                    Version 2: as RowLayout (fingerprint_index.hpp)
//                                    lays them out: the full lane blocks of 512 rows
//                                    bit-transposed in bands of 63 blocks (bit r % 64
//                                    of word r / 64 of a plane p is bit p of the
//                                    block's row r), then the N % 512 rows after
//                                    them, packed: bit k of a row is bit k % 64 of
//                                    its word k / 64. Version 1: N * W words, every
//                                    row packed.
//                   library index    N u64: library index of each sorted row
//                   bucket popcounts B u32, strictly increasing, at most nbits
//                   bucket starts    B + 1 u64: first sorted row of each bucket,
//                                    strictly increasing from 0, the last N
//                   checksums        version 2: one u64 per band, then one for
//                                    the rows after the bands: the checksum of
//                                    its words, then (as seed) of its rows'
//                                    library indices. Version 1: B u64, the
//                                    same per bucket.
//                   metadata         the caller's bytes
//                 Sections follow the header in this order, each at an offset
//                 that is a multiple of 8 (the rows at 4096), none overlapping.
//      152     8  checksum of the bucket popcounts, starts and checksums, chained
//      160     8  checksum of the metadata
//      168     8  checksum of bytes 0 to 167
//      176    80  zero
//
// The checksum is search/checksum.hpp's. Opening a version 2 file checks
// everything but the rows, library indices and metadata, which are checked a
// band at a time when a search first reads them, so that opening a huge
// file costs only the mapping. A version 1 file is checked whole and laid
// out anew in memory.
#include "search/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "runtime/parallel.hpp"
#include "runtime/result_buffer.hpp"
#include "search/checksum.hpp"
#include "similarity/popcount.hpp"
#include "similarity/sliced_kernel.hpp"

namespace pirovex {

namespace {

using namespace index_layout;

constexpr std::array<char, 8> magic{'P', 'R', 'V', 'X', 'F', 'P', 'I', 'X'};
constexpr std::uint32_t format_version = 2;
constexpr std::uint32_t first_format_version = 1;
constexpr std::size_t checked_header_bytes = header_checksum_field;

struct SectionPlace {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

struct Header {
  std::uint32_t version = 0;
  std::uint64_t nbits = 0;
  std::uint64_t rows = 0;
  std::uint64_t words_per_row = 0;
  std::uint64_t bucket_count = 0;
  std::uint64_t file_bytes = 0;
  std::array<SectionPlace, section_count> sections{};
  std::uint64_t arrangement_checksum = 0;
  std::uint64_t metadata_checksum = 0;
};

void put(std::array<std::byte, header_bytes>& bytes, std::size_t offset, std::uint64_t value, std::size_t size = 8) {
  for (std::size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint64_t get(const std::byte* bytes, std::size_t offset, std::size_t size = 8) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{std::to_integer<std::uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

std::array<std::byte, header_bytes> encode(const Header& header) {
  std::array<std::byte, header_bytes> bytes{};
  std::memcpy(bytes.data(), magic.data(), magic.size());
  put(bytes, version_field, header.version, 4);
  put(bytes, header_size_field, header_bytes, 4);
  put(bytes, nbits_field, header.nbits);
  put(bytes, rows_field, header.rows);
  put(bytes, words_per_row_field, header.words_per_row);
  put(bytes, bucket_count_field, header.bucket_count);
  put(bytes, file_bytes_field, header.file_bytes);
  for (std::size_t s = 0; s < section_count; ++s) {
    put(bytes, section_offset_field(s), header.sections[s].offset);
    put(bytes, section_size_field(s), header.sections[s].bytes);
  }
  put(bytes, arrangement_checksum_field, header.arrangement_checksum);
  put(bytes, metadata_checksum_field, header.metadata_checksum);
  put(bytes, checked_header_bytes, checksum(std::span(bytes).first(checked_header_bytes)));
  return bytes;
}

std::uint64_t aligned(std::uint64_t offset, std::uint64_t alignment) { return (offset + alignment - 1) / alignment * alignment; }

std::uint64_t arrangement_checksum(const IndexArrays& arrays, std::span<const std::uint64_t> checksums) {
  return checksum_of(checksums, checksum_of(arrays.bucket_starts, checksum_of(arrays.bucket_popcounts)));
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const { return descriptor_; }
  // close() reports delayed write errors.
  bool close() { return ::close(std::exchange(descriptor_, -1)) == 0; }

 private:
  int descriptor_;
};

// Writes at `offset`, in pieces, so that a stopped map (see run_stoppable)
// ends the writing soon; what is written then is thrown away with the file.
// Threads may write at once, each its own part of the file.
bool write_all_at(int descriptor, const void* data, std::size_t bytes, std::uint64_t offset) {
  constexpr std::size_t piece_bytes = std::size_t{64} << 20;
  const auto* next = static_cast<const char*>(data);
  while (bytes > 0 && !map_stopped()) {
    const ssize_t written = ::pwrite(descriptor, next, std::min(bytes, piece_bytes), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    offset += static_cast<std::uint64_t>(written);
    bytes -= static_cast<std::size_t>(written);
  }
  return true;
}

// A new file written beside its target and renamed over it once it is
// complete and on disk: the target is always either the old file, which a
// loaded index keeps mapping, or the whole new one. Removed on every other
// way out.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& target) : target_(target) {
    // O_EXCL and a name no other writer picks; the mode is the one a plain
    // open(..., 0666) would give, the umask applied.
    static std::atomic<std::uint64_t> made{0};
    for (int attempt = 0; attempt < 100 && descriptor_.get() < 0; ++attempt) {
      temporary_ = target + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
      descriptor_ = FileDescriptor(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (descriptor_.get() < 0 && errno != EEXIST) break;
    }
    created_ = descriptor_.get() >= 0;
  }
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  ~ReplacingFile() {
    if (created_ && !committed_) ::unlink(temporary_.c_str());
  }

  // -1 with errno set when no file could be made.
  int descriptor() const { return descriptor_.get(); }

  // Flushes the file, renames it over the target and flushes the folder;
  // false with errno set.
  bool commit() {
    if (::fsync(descriptor_.get()) != 0 || !descriptor_.close()) return false;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    const std::filesystem::path folder = std::filesystem::path(target_).parent_path();
    const FileDescriptor directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && ::fsync(directory.get()) == 0;
  }

 private:
  std::string target_;
  std::string temporary_;
  FileDescriptor descriptor_{-1};
  bool created_ = false;
  bool committed_ = false;
};

struct Mapping {
  void* start = nullptr;
  std::size_t bytes = 0;
  Mapping(void* mapped_start, std::size_t mapped_bytes) : start(mapped_start), bytes(mapped_bytes) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(start, bytes); }
};

InvalidIndexFile invalid(const std::string& why) { return {"not a valid fingerprint index file: " + why}; }

// The sizes each section must have; false when they overflow.
bool expected_sizes(const Header& header, std::array<std::uint64_t, section_count - 1>& sizes) {
  std::uint64_t words = 0;
  // The layout at most doubles rows * words_per_row, so 2^60 words leave room.
  if (__builtin_mul_overflow(header.rows, header.words_per_row, &words) || words >= (std::uint64_t{1} << 60)) return false;
  const RowLayout layout{header.rows, header.words_per_row};
  const bool first_version = header.version == first_format_version;
  sizes[rows_section] = 8 * (first_version ? words : layout.word_count());
  return !__builtin_mul_overflow(header.rows, 8, &sizes[index_section]) &&
         !__builtin_mul_overflow(header.bucket_count, 4, &sizes[popcounts_section]) &&
         !__builtin_mul_overflow(header.bucket_count + 1, 8, &sizes[starts_section]) &&
         !__builtin_mul_overflow(first_version ? header.bucket_count : layout.bands() + 1, 8,
                                 &sizes[checksums_section]);
}

std::optional<InvalidIndexFile> check_header(const std::byte* bytes, std::uint64_t file_bytes, Header& header) {
  if (file_bytes < header_bytes) return invalid("shorter than its header (truncated?)");
  if (std::memcmp(bytes, magic.data(), magic.size()) != 0) return invalid("wrong magic number");
  header.version = static_cast<std::uint32_t>(get(bytes, version_field, 4));
  if (header.version != format_version && header.version != first_format_version) {
    return invalid("unsupported version " + std::to_string(header.version));
  }
  if (get(bytes, checked_header_bytes) != checksum(std::span(bytes, checked_header_bytes))) {
    return invalid("header checksum mismatch");
  }
  for (std::size_t i = checked_header_bytes + 8; i < header_bytes; ++i) {
    if (bytes[i] != std::byte{0}) return invalid("nonzero header padding");
  }
  header.nbits = get(bytes, nbits_field);
  header.rows = get(bytes, rows_field);
  header.words_per_row = get(bytes, words_per_row_field);
  header.bucket_count = get(bytes, bucket_count_field);
  header.file_bytes = get(bytes, file_bytes_field);
  for (std::size_t s = 0; s < section_count; ++s) {
    header.sections[s] = {get(bytes, section_offset_field(s)), get(bytes, section_size_field(s))};
  }
  header.arrangement_checksum = get(bytes, arrangement_checksum_field);
  header.metadata_checksum = get(bytes, metadata_checksum_field);
  if (get(bytes, header_size_field, 4) != header_bytes) return invalid("wrong header size");
  if (header.file_bytes != file_bytes) {
    return invalid("file has " + std::to_string(file_bytes) + " bytes but its header says " +
                   std::to_string(header.file_bytes) + " (truncated?)");
  }
  if (header.nbits > max_index_nbits || header.words_per_row != packed_word_count(header.nbits)) {
    return invalid("inconsistent width");
  }
  if ((header.rows == 0) != (header.bucket_count == 0) || header.bucket_count > header.rows ||
      header.bucket_count > header.nbits + 1) {
    return invalid("inconsistent bucket count");
  }
  std::array<std::uint64_t, section_count - 1> sizes{};
  if (!expected_sizes(header, sizes)) return invalid("sizes overflow");
  std::uint64_t end = header_bytes;
  for (std::size_t s = 0; s < section_count; ++s) {
    const SectionPlace place = header.sections[s];
    const std::uint64_t alignment = s == rows_section ? rows_alignment : section_alignment;
    if (s != metadata_section && place.bytes != sizes[s]) return invalid("wrong section size");
    if (place.offset % alignment != 0 || place.offset < end || place.offset > file_bytes ||
        place.bytes > file_bytes - place.offset) {
      return invalid("section outside the file");
    }
    end = place.offset + place.bytes;
  }
  return std::nullopt;
}

template <class T>
std::span<const T> section_span(const std::byte* base, const SectionPlace& place) {
  return {reinterpret_cast<const T*>(base + place.offset), static_cast<std::size_t>(place.bytes / sizeof(T))};
}

std::optional<InvalidIndexFile> check_arrangement(const IndexArrays& arrays, std::span<const std::uint64_t> checksums,
                                                  std::uint64_t expected_checksum) {
  if (arrangement_checksum(arrays, checksums) != expected_checksum) {
    return invalid("bucket checksum mismatch");
  }
  const auto popcounts = arrays.bucket_popcounts;
  const auto starts = arrays.bucket_starts;
  if (starts.front() != 0 || starts.back() != arrays.rows) return invalid("buckets do not cover the rows");
  for (std::size_t b = 0; b < popcounts.size(); ++b) {
    if (popcounts[b] > arrays.nbits || (b > 0 && popcounts[b] <= popcounts[b - 1]) || starts[b + 1] <= starts[b]) {
      return invalid("buckets out of order");
    }
  }
  return std::nullopt;
}

// A file's mapping and the index's own copies of its bucket arrays and
// checksums, and the row popcounts they give.
struct LoadedStorage {
  LoadedStorage(void* start, std::size_t bytes) : mapping(start, bytes) {}
  Mapping mapping;
  std::vector<std::uint32_t> bucket_popcounts;
  std::vector<std::uint64_t> bucket_starts;
  std::vector<std::uint64_t> checksums;
  std::vector<std::uint32_t> popcounts;
};

// A version 1 file's index, laid out anew, and a copy of its metadata,
// checked once like the rest.
struct ConvertedStorage {
  FingerprintIndex index;
  std::vector<std::byte> metadata;
};

// Whether every library index is below the row count and none repeats, so
// that every hit names a row and a copy by library index writes each row
// once: one bit per row, set in parallel. A few percent of the file.
bool is_permutation_of_rows(std::span<const std::uint64_t> library_index) {
  const std::size_t rows = library_index.size();
  std::vector<std::atomic<std::uint64_t>> seen((rows + 63) / 64);
  std::atomic<bool> valid{true};
  constexpr std::size_t block_rows = std::size_t{1} << 16;
  ordered_parallel_map((rows + block_rows - 1) / block_rows, [&](std::size_t block) {
    const std::size_t end = std::min(rows, (block + 1) * block_rows);
    for (std::size_t position = block * block_rows; position < end; ++position) {
      const std::uint64_t index = library_index[position];
      const std::uint64_t bit = std::uint64_t{1} << (index % 64);
      if (index >= rows || (seen[index / 64].fetch_or(bit, std::memory_order_relaxed) & bit) != 0) {
        valid.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return valid.load();
}

// Every bucket of a version 1 file against its checksum, and its rows
// against its popcount and the width, all at once: the file is laid out anew.
bool version_1_rows_intact(const IndexArrays& arrays, std::span<const std::uint64_t> bucket_checksums) {
  const std::uint64_t words_per_row = arrays.words_per_row;
  const std::uint64_t width_bits = arrays.nbits % 64;
  const std::uint64_t last_word_mask = width_bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << width_bits) - 1;
  std::atomic<bool> intact{true};
  ordered_parallel_map(arrays.bucket_count(), [&](std::size_t bucket) {
    const std::uint64_t begin = arrays.bucket_starts[bucket];
    const std::uint64_t end = arrays.bucket_starts[bucket + 1];
    const auto rows = arrays.words.subspan(begin * words_per_row, (end - begin) * words_per_row);
    bool fits = checksum_of(arrays.library_index.subspan(begin, end - begin), checksum_of(rows)) ==
                bucket_checksums[bucket];
    for (std::uint64_t position = begin; fits && position < end; ++position) {
      const std::uint64_t* const row = arrays.words.data() + position * words_per_row;
      fits = similarity::count_bits(row, words_per_row) == arrays.bucket_popcounts[bucket] &&
             (words_per_row == 0 || (row[words_per_row - 1] & ~last_word_mask) == 0);
    }
    if (!fits) intact.store(false, std::memory_order_relaxed);
  });
  return intact.load();
}

}  // namespace

namespace {

// Writes bytes of a file at their offsets, from any thread; the first
// failure's errno is kept, and nothing is written after it.
class FileWriter {
 public:
  explicit FileWriter(int descriptor) : descriptor_(descriptor) {}

  bool write(const void* data, std::size_t bytes, std::uint64_t offset) const {
    if (failed()) return false;
    if (write_all_at(descriptor_, data, bytes, offset)) return true;
    int none = 0;
    first_errno_.compare_exchange_strong(none, errno);
    return false;
  }
  bool failed() const { return first_errno_.load() != 0; }
  int first_errno() const { return first_errno_.load(); }

 private:
  int descriptor_;
  mutable std::atomic<int> first_errno_{0};
};

// Writes the file of `arrays`, whose rows section write_rows(write, beside)
// writes through write(data, bytes, offset in the section), which may be
// called from several threads, and whose segment checksums it returns;
// beside() is work of its own, done once while the rows are written (the
// metadata's checksum: the rows' writes wait for the file, the pool does not). Sections are
// written where they go, the gaps between them left to read as zeros; the
// header, which holds the checksums' checksum, goes in last.
template <class WriteRows>
std::optional<IndexFileFailure> write_index_file(const IndexArrays& arrays, const std::string& path,
                                                 std::span<const std::byte> metadata, WriteRows write_rows) {
  Header header;
  header.version = format_version;
  header.nbits = arrays.nbits;
  header.rows = arrays.rows;
  header.words_per_row = arrays.words_per_row;
  header.bucket_count = arrays.bucket_count();
  const std::array<std::uint64_t, section_count> section_bytes{
      8 * arrays.layout().word_count(),     8 * arrays.library_index.size(), 4 * arrays.bucket_popcounts.size(),
      8 * arrays.bucket_starts.size(), 8 * arrays.segment_count(), metadata.size()};
  std::uint64_t end = header_bytes;
  for (std::size_t s = 0; s < section_count; ++s) {
    header.sections[s] = {aligned(end, s == rows_section ? rows_alignment : section_alignment), section_bytes[s]};
    end = header.sections[s].offset + header.sections[s].bytes;
  }
  header.file_bytes = end;

  ReplacingFile file(path);
  if (file.descriptor() < 0) return FileSystemFailure{errno};
  const FileWriter writer(file.descriptor());
  std::vector<std::uint64_t> segment_checksums;
  run_stoppable([&] {
    const std::uint64_t rows_offset = header.sections[rows_section].offset;
    segment_checksums = write_rows(
        [&](const void* data, std::size_t bytes, std::uint64_t offset) {
          return writer.write(data, bytes, rows_offset + offset);
        },
        [&] { header.metadata_checksum = checksum(metadata); });
  });
  if (writer.failed()) return FileSystemFailure{writer.first_errno()};
  header.arrangement_checksum = arrangement_checksum(arrays, segment_checksums);
  const std::array<std::span<const std::byte>, section_count - 1> contents{
      std::as_bytes(arrays.library_index), std::as_bytes(arrays.bucket_popcounts),
      std::as_bytes(arrays.bucket_starts), std::as_bytes(std::span<const std::uint64_t>(segment_checksums)), metadata};
  const auto header_content = encode(header);
  run_stoppable([&] {
    for (std::size_t s = rows_section + 1; s < section_count; ++s) {
      if (!writer.write(contents[s - 1].data(), contents[s - 1].size(), header.sections[s].offset)) return;
    }
    writer.write(header_content.data(), header_content.size(), 0);
  });
  if (writer.failed()) return FileSystemFailure{writer.first_errno()};
  // The gaps between sections read as zeros, and so does the alignment before an empty last section.
  if (::ftruncate(file.descriptor(), static_cast<off_t>(header.file_bytes)) != 0) return FileSystemFailure{errno};
  if (!file.commit()) return FileSystemFailure{errno};
  return std::nullopt;
}

}  // namespace

std::optional<IndexFileFailure> save_index(const FingerprintIndex& index, const std::string& path,
                                           std::span<const std::byte> metadata) {
  const IndexArrays& arrays = index.arrays();
  std::vector<std::uint64_t> segment_checksums(arrays.segment_count());
  std::atomic<bool> corrupted{false};
  ordered_parallel_map(arrays.segment_count(), [&](std::size_t segment) {
    // A corrupted mapped index must not be written out as intact.
    if (!index.segment_intact(segment)) corrupted.store(true, std::memory_order_relaxed);
    segment_checksums[segment] = segment_checksum(arrays, segment);
  });
  if (corrupted.load()) return InvalidIndexFile{"the index file is corrupted: stored rows do not match their checksum"};
  return write_index_file(arrays, path, metadata, [&](const auto& write, const auto& beside) {
    write(arrays.words.data(), arrays.words.size_bytes(), 0);
    beside();
    return segment_checksums;
  });
}

std::optional<IndexFileFailure> save_arranged_words(const ArrangedWords& rows, const std::string& path,
                                                    std::span<const std::byte> metadata) {
  const IndexArrays arrays = rows.arrays();
  const RowLayout layout = arrays.layout();
  // Segments go a group at a time, each group laid out into one of two
  // buffers by a map whose later items write and checksum the group before,
  // so that the pool lays out while the file takes the last group. Writes
  // go in parts, which any thread may take once the layout items are taken.
  constexpr std::size_t group_segments = 4;
  constexpr std::size_t write_part_words = std::size_t{1} << 19;  // 4 MiB
  const std::size_t segments = arrays.segment_count();
  const std::size_t groups = (segments + group_segments - 1) / group_segments;
  const auto first_segment = [&](std::size_t group) { return std::min(segments, group * group_segments); };
  return write_index_file(arrays, path, metadata, [&](const auto& write, const auto& beside) {
    std::vector<std::uint64_t> segment_checksums(segments);
    const auto group_words = [&](std::size_t group) -> std::size_t {
      const std::size_t begin = first_segment(group);
      const std::size_t end = first_segment(group + 1);
      return end == begin ? 0 : layout.segment_first_word(end - 1) + layout.segment_word_count(end - 1) -
                                    layout.segment_first_word(begin);
    };
    std::size_t most_words = 0;
    for (std::size_t group = 0; group < groups; ++group) most_words = std::max(most_words, group_words(group));
    // Unfilled (the pieces write every word) and on the pool's large pages:
    // zeroing two fresh buffers of a group's size took longer than laying out the first group.
    std::array<UninitialisedArray<std::uint64_t>, 2> storage{UninitialisedArray<std::uint64_t>(most_words),
                                                             UninitialisedArray<std::uint64_t>(most_words)};
    std::array<std::span<std::uint64_t>, 2> buffers;
    for (std::size_t group = 0; group <= groups; ++group) {
      std::span<std::uint64_t>& laid_out = buffers[group % 2];
      const std::span<const std::uint64_t> last = buffers[(group + 1) % 2];
      struct Piece {
        std::size_t segment;
        std::size_t piece;
      };
      std::vector<Piece> pieces;
      const std::size_t begin = first_segment(group);
      const std::size_t end = first_segment(group + 1);
      for (std::size_t segment = begin; segment < end; ++segment) {
        for (std::size_t piece = 0; piece < rows.segment_pieces(segment); ++piece) pieces.push_back({segment, piece});
      }
      laid_out = std::span(storage[group % 2].data(), group_words(group));
      const std::size_t last_begin = group == 0 ? 0 : first_segment(group - 1);
      const std::size_t last_end = begin;
      const std::uint64_t last_first_word = layout.segment_first_word(last_begin);
      const std::size_t write_parts = (last.size() + write_part_words - 1) / write_part_words;
      const std::size_t group_first_word = layout.segment_first_word(begin);
      // The work beside the rows goes with the first writes, after the layout pieces.
      const std::size_t beside_items = group == 1 ? 1 : 0;
      const std::size_t writes_from = pieces.size() + beside_items;
      ordered_parallel_map(writes_from + write_parts + (last_end - last_begin), [&](std::size_t item) {
        if (item < pieces.size()) {
          const Piece& piece = pieces[item];
          rows.lay_out_piece(piece.segment, piece.piece,
                             laid_out.data() + (layout.segment_first_word(piece.segment) - group_first_word));
        } else if (item < writes_from) {
          beside();
        } else if (item < writes_from + write_parts) {
          const std::size_t first = (item - writes_from) * write_part_words;
          const std::size_t words = std::min(write_part_words, last.size() - first);
          write(last.data() + first, words * sizeof(std::uint64_t), (last_first_word + first) * sizeof(std::uint64_t));
        } else {
          const std::size_t segment = last_begin + (item - writes_from - write_parts);
          const std::span<const std::uint64_t> words(
              last.data() + (layout.segment_first_word(segment) - last_first_word), layout.segment_word_count(segment));
          segment_checksums[segment] = segment_checksum(arrays, segment, words);
        }
      });
    }
    return segment_checksums;
  });
}

std::variant<LoadedIndex, IndexFileFailure> load_index(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return FileSystemFailure{errno};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return FileSystemFailure{errno};
  if (!S_ISREG(status.st_mode)) return invalid("not a regular file");
  const auto file_bytes = static_cast<std::uint64_t>(status.st_size);
  if (file_bytes < header_bytes) return invalid("shorter than its header (truncated?)");
  void* start = ::mmap(nullptr, file_bytes, PROT_READ, MAP_SHARED, file.get(), 0);
  if (start == MAP_FAILED) return FileSystemFailure{errno};
  auto storage = std::make_shared<LoadedStorage>(start, file_bytes);
  const auto* base = static_cast<const std::byte*>(start);
  Header header;
  if (auto failure = check_header(base, file_bytes, header)) return *failure;
  // The bucket arrays are read on every search: copied once, so that what
  // was checked is what is used, whatever happens to the file.
  const auto copy = [&]<class T>(std::vector<T>& owned, Section section) {
    const std::span<const T> mapped = section_span<T>(base, header.sections[section]);
    owned.assign(mapped.begin(), mapped.end());
    return std::span<const T>(owned);
  };
  IndexArrays arrays;
  arrays.nbits = header.nbits;
  arrays.rows = header.rows;
  arrays.words_per_row = header.words_per_row;
  arrays.words = section_span<std::uint64_t>(base, header.sections[rows_section]);
  arrays.library_index = section_span<std::uint64_t>(base, header.sections[index_section]);
  arrays.bucket_popcounts = copy(storage->bucket_popcounts, popcounts_section);
  arrays.bucket_starts = copy(storage->bucket_starts, starts_section);
  const std::span<const std::uint64_t> checksums = copy(storage->checksums, checksums_section);
  arrays.metadata = section_span<std::byte>(base, header.sections[metadata_section]);
  arrays.metadata_checksum = header.metadata_checksum;
  arrays.from_file = true;
  if (auto failure = check_arrangement(arrays, checksums, header.arrangement_checksum)) return *failure;
  if (!is_permutation_of_rows(arrays.library_index)) return invalid("library indices are not a permutation of the rows");
  const FileIdentity identity{file_bytes, get(base, checked_header_bytes)};
  if (header.version == first_format_version) {
    if (!version_1_rows_intact(arrays, checksums) || checksum(arrays.metadata) != arrays.metadata_checksum) {
      return InvalidIndexFile{"the index file is corrupted: stored rows do not match their checksum"};
    }
    auto converted = std::make_shared<ConvertedStorage>(
        ConvertedStorage{FingerprintIndex::from_arranged_rows(arrays.nbits, arrays.words, arrays.library_index),
                         std::vector<std::byte>(arrays.metadata.begin(), arrays.metadata.end())});
    IndexArrays converted_arrays = converted->index.arrays();
    converted_arrays.metadata = converted->metadata;
    return LoadedIndex{FingerprintIndex(converted_arrays, std::move(converted)), identity};
  }
  storage->popcounts.resize(arrays.rows);
  for (std::size_t bucket = 0; bucket < arrays.bucket_count(); ++bucket) {
    std::fill(storage->popcounts.begin() + static_cast<std::ptrdiff_t>(arrays.bucket_starts[bucket]),
              storage->popcounts.begin() + static_cast<std::ptrdiff_t>(arrays.bucket_starts[bucket + 1]),
              arrays.bucket_popcounts[bucket]);
  }
  arrays.popcounts = storage->popcounts;
  arrays.segment_checksums = checksums;
  return LoadedIndex{FingerprintIndex(arrays, std::move(storage)), identity};
}

}  // namespace pirovex
