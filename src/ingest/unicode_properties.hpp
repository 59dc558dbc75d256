// The Unicode character properties that bracket-atom symbols need. ASCII is
// answered inline by comparisons; everything from U+0080 on goes to the range
// tables that tools/generate_unicode_tables.py writes into
// unicode_properties.cpp.
#pragma once

#include <string_view>

namespace pirovex::unicode {

bool is_alphabetic_non_ascii(char32_t code_point);
bool is_lowercase_non_ascii(char32_t code_point);
// The full lower-case mapping of `code_point` if it is entirely ASCII, else empty.
std::string_view ascii_lowercase_of_non_ascii(char32_t code_point);

inline bool is_ascii_lowercase_letter(char32_t code_point) {
  return code_point >= 'a' && code_point <= 'z';
}

inline bool is_ascii_letter(char32_t code_point) {
  return is_ascii_lowercase_letter(code_point) || (code_point >= 'A' && code_point <= 'Z');
}

// Unicode property Alphabetic.
inline bool is_alphabetic(char32_t code_point) {
  return code_point < 0x80 ? is_ascii_letter(code_point) : is_alphabetic_non_ascii(code_point);
}

// Unicode property Lowercase.
inline bool is_lowercase(char32_t code_point) {
  return code_point < 0x80 ? is_ascii_lowercase_letter(code_point)
                           : is_lowercase_non_ascii(code_point);
}

}  // namespace pirovex::unicode
