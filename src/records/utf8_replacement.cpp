#include "records/utf8_replacement.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pirovex::records {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// A lead byte's sequence: its length and the range of its first continuation
// byte, which rules out overlong forms, surrogates and values past U+10FFFF.
struct Sequence {
  std::size_t length = 0;  // 0: no lead byte
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

constexpr Sequence sequence_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

// Where the run of ASCII bytes from `position` ends: eight bytes at a time,
// the last eight of the text too when they are ASCII, as nearly all text is.
std::size_t ascii_end(std::string_view bytes, std::size_t position) {
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  std::uint64_t word = 0;
  for (; position + sizeof word <= bytes.size(); position += sizeof word) {
    std::memcpy(&word, bytes.data() + position, sizeof word);
    if ((word & high_bits) != 0) break;
  }
  if (position + sizeof word > bytes.size() && bytes.size() >= sizeof word) {
    std::memcpy(&word, bytes.data() + bytes.size() - sizeof word, sizeof word);
    if ((word & high_bits) == 0) return bytes.size();
  }
  while (position < bytes.size() && static_cast<unsigned char>(bytes[position]) < 0x80) ++position;
  return position;
}

}  // namespace

void append_replacing_invalid_utf8(std::string& out, std::string_view bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    const std::size_t ascii = ascii_end(bytes, position);
    out.append(bytes.substr(position, ascii - position));
    position = ascii;
    if (position == bytes.size()) break;
    const Sequence sequence = sequence_of(static_cast<unsigned char>(bytes[position]));
    std::size_t fitting = 1;  // the lead byte, and the continuation bytes that fit it
    for (; fitting < sequence.length && position + fitting < bytes.size(); ++fitting) {
      const auto byte = static_cast<unsigned char>(bytes[position + fitting]);
      const unsigned char low = fitting == 1 ? sequence.low : 0x80;
      const unsigned char high = fitting == 1 ? sequence.high : 0xBF;
      if (byte < low || byte > high) break;
    }
    if (fitting == sequence.length) {
      out.append(bytes.substr(position, fitting));
    } else {
      out.append(replacement_character);
    }
    position += fitting;
  }
}

}  // namespace pirovex::records
