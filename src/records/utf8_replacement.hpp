// Text read from files is UTF-8 with U+FFFD in place of the bytes that are
// not, exactly as Python decodes bytes with errors="replace": each maximal
// part of an ill-formed sequence (a lead byte and the continuation bytes
// that fit it so far) becomes one U+FFFD. So a field that is copied here and
// a field that Python decodes give the same text. Plain C++.
#pragma once

#include <string>
#include <string_view>

namespace pirovex::records {

void append_replacing_invalid_utf8(std::string& out, std::string_view bytes);

}  // namespace pirovex::records
