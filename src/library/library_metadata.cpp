#include "library/library_metadata.hpp"

#include <cstring>
#include <limits>

namespace pirovex::library {

namespace {

std::uint64_t read_little_endian(const std::byte* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t index = bytes; index-- > 0;) value = value << 8 | std::to_integer<std::uint64_t>(at[index]);
  return value;
}

void write_little_endian(std::string& out, std::uint32_t value) {
  for (int index = 0; index < 4; ++index) out.push_back(static_cast<char>(value >> (8 * index) & 0xff));
}

}  // namespace

std::variant<std::monostate, TextsRefused> append_texts(std::span<const std::string_view> texts,
                                                        std::span<const std::int64_t> rows, std::string& lengths,
                                                        std::string& data) {
  std::size_t bytes = 0;
  for (const std::int64_t row : rows) {
    if (row < 0 || static_cast<std::uint64_t>(row) >= texts.size()) {
      return TextsRefused{"row " + std::to_string(row) + " is out of range for " + std::to_string(texts.size()) +
                          " texts"};
    }
    const std::size_t size = texts[static_cast<std::size_t>(row)].size();
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      return TextsRefused{"a text of " + std::to_string(size) + " bytes is too long for the library metadata"};
    }
    bytes += size;
  }
  lengths.reserve(lengths.size() + 4 * rows.size());
  data.reserve(data.size() + bytes);
  for (const std::int64_t row : rows) {
    const std::string_view text = texts[static_cast<std::size_t>(row)];
    write_little_endian(lengths, static_cast<std::uint32_t>(text.size()));
    data.append(text);
  }
  return std::monostate{};
}

std::variant<TextLayout, NotLibrary, DamagedLibrary> read_text_layout(std::span<const std::byte> blob) {
  const auto has_magic = [&](std::string_view expected) {
    return blob.size() >= expected.size() && std::memcmp(blob.data(), expected.data(), expected.size()) == 0;
  };
  if (!has_magic(magic) && !has_magic(first_magic)) return NotLibrary{};
  if (blob.size() < header_bytes) return DamagedLibrary{"the library metadata of the index is truncated"};
  TextLayout layout;
  layout.count = read_little_endian(blob.data() + 16, 8);
  const std::uint64_t length_bytes = (blob.size() - header_bytes) / 8;
  if (layout.count > length_bytes) return DamagedLibrary{"the library metadata of the index is truncated"};
  layout.text_start = header_bytes + 8 * static_cast<std::size_t>(layout.count);
  layout.ends.resize(2 * static_cast<std::size_t>(layout.count));
  std::uint64_t end = 0;
  for (std::size_t slot = 0; slot < layout.ends.size(); ++slot) {
    end += read_little_endian(blob.data() + header_bytes + 4 * slot, 4);
    layout.ends[slot] = end;
  }
  if (layout.text_start + end != blob.size()) {
    return DamagedLibrary{"the library metadata of the index is inconsistent: its texts have " +
                          std::to_string(blob.size() - layout.text_start) + " bytes, its lengths add up to " +
                          std::to_string(end)};
  }
  return layout;
}

}  // namespace pirovex::library
