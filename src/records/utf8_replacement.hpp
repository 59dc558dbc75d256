// Text read from files is UTF-8 with U+FFFD in place of the bytes that are
// not, exactly as Python decodes bytes with errors="replace": each maximal
// part of an ill-formed sequence (a lead byte and the continuation bytes
// that fit it so far) becomes one U+FFFD. So a field that is copied here and
// a field that Python decodes give the same text. Plain C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pirovex::records {

void append_replacing_invalid_utf8(std::string& out, std::string_view bytes);

// Whether every byte is ASCII, as in nearly every field read, which then is
// copied as it stands: eight bytes at a time, inline, as fields are short.
inline bool is_ascii(std::string_view bytes) noexcept {
  std::uint64_t seen = 0;
  std::uint64_t word = 0;
  if (bytes.size() < sizeof word) {
    for (const char c : bytes) seen |= static_cast<unsigned char>(c);
  } else {
    // Whole words, the last one ending where the bytes end.
    for (std::size_t position = 0; position < bytes.size(); position += sizeof word) {
      std::memcpy(&word, bytes.data() + std::min(position, bytes.size() - sizeof word), sizeof word);
      seen |= word;
    }
  }
  return (seen & 0x8080808080808080u) == 0;
}

}  // namespace pirovex::records
