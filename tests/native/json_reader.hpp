// A small JSON reader for the case tables under tests/cases: objects, arrays,
// strings (all escapes, UTF-16 pairs included), integers, true, false and
// null. A malformed file throws std::runtime_error, which the runner reports.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace native_test {

// One value of any kind, owning its whole subtree. kind tells which of the other fields counts;
// those it does not name keep their defaults.
struct Json {
  enum class Kind { Null, Boolean, Integer, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string text;
  std::vector<Json> items;         // the elements, or the values of an object
  std::vector<std::string> keys;   // an object's keys, parallel to items

  // The value under key, or null when an object lacks it.
  const Json& operator[](std::string_view key) const {
    // One shared null outlives every lookup, so the reference stays valid and lookups can be
    // chained: value["a"]["b"] is null when "a" is missing.
    static const Json missing;
    // Of duplicate keys the first one wins. A value that is not an object has no keys and so gives
    // null.
    for (std::size_t index = 0; index < keys.size(); ++index) {
      if (keys[index] == key) return items[index];
    }
    return missing;
  }
};

// A recursive descent parser around one cursor, position_: each parse function starts there and
// leaves it just past what it read. The text is only viewed, so it must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  // Trailing space is allowed, a second value is not: "1 2" faults at byte 2.
  Json parse_document() {
    Json value = parse_value();
    skip_space();
    if (position_ != text_.size()) fault("text after the value");
    return value;
  }

 private:
  [[noreturn]] void fault(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at byte " + std::to_string(position_));
  }

  void skip_space() {
    while (position_ < text_.size() && std::string_view(" \t\r\n").find(text_[position_]) != std::string_view::npos) {
      ++position_;
    }
  }

  char next() {
    if (position_ >= text_.size()) fault("unexpected end");
    return text_[position_++];
  }

  // next() has already moved on when the fault is raised, so the reported byte is the one after
  // the mismatch.
  void expect(char wanted) {
    if (next() != wanted) fault(std::string("expected '") + wanted + "'");
  }

  // A mismatch leaves position_ alone, so that parse_value can try the next word at the same
  // place.
  bool take_word(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  Json parse_value() {
    skip_space();
    if (position_ >= text_.size()) fault("unexpected end");
    Json value;
    const char first = text_[position_];
    if (first == '{') {
      value.kind = Json::Kind::Object;
      parse_sequence('}', [&] {
        skip_space();
        // The key goes in just before its value, which keeps keys and items parallel.
        value.keys.push_back(parse_string());
        skip_space();
        expect(':');
        value.items.push_back(parse_value());
      });
    } else if (first == '[') {
      value.kind = Json::Kind::Array;
      parse_sequence(']', [&] { value.items.push_back(parse_value()); });
    } else if (first == '"') {
      value.kind = Json::Kind::String;
      value.text = parse_string();
    } else if (take_word("true")) {
      value.kind = Json::Kind::Boolean;
      value.boolean = true;
    } else if (take_word("false")) {
      value.kind = Json::Kind::Boolean;
    } else if (take_word("null")) {
      value.kind = Json::Kind::Null;
    } else {
      // Whatever is left must be an integer. One that overflows 64 bits faults here; of "1.5" only
      // the 1 is taken, and the caller faults on the point.
      value.kind = Json::Kind::Integer;
      const auto [end, error] = std::from_chars(text_.data() + position_, text_.data() + text_.size(), value.integer);
      if (error != std::errc()) fault("expected a value");
      position_ = static_cast<std::size_t>(end - text_.data());
    }
    return value;
  }

  // The elements of "[...]" or "{...}", read by parse_element, comma separated.
  template <typename ParseElement>
  void parse_sequence(char closing, ParseElement parse_element) {
    // Steps over the opening bracket, which parse_value looked at but did not consume.
    ++position_;
    skip_space();
    // An empty sequence is recognised only here, before the first element, so "[1,]" faults: after
    // a comma an element has to follow.
    if (position_ < text_.size() && text_[position_] == closing) {
      ++position_;
      return;
    }
    for (;;) {
      parse_element();
      skip_space();
      const char separator = next();
      if (separator == closing) return;
      if (separator != ',') fault("expected ',' or the closing bracket");
    }
  }

  // Takes exactly four digits of either case, the first one the highest: "00e9" gives 0xE9.
  unsigned parse_hex4() {
    unsigned value = 0;
    for (int digit = 0; digit < 4; ++digit) {
      const char character = next();
      value <<= 4;
      if (character >= '0' && character <= '9') value |= static_cast<unsigned>(character - '0');
      else if (character >= 'a' && character <= 'f') value |= static_cast<unsigned>(character - 'a' + 10);
      else if (character >= 'A' && character <= 'F') value |= static_cast<unsigned>(character - 'A' + 10);
      else fault("bad \\u escape");
    }
    return value;
  }

  // The lead byte carries the length and the top bits, each later byte six more bits: U+00E9
  // becomes 0xC3 0xA9.
  static void append_utf8(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    for (;;) {
      const char character = next();
      if (character == '"') return out;
      if (character != '\\') {
        // Bytes outside escapes are copied as they are, so UTF-8 in the file passes through
        // unchanged.
        out += character;
        continue;
      }
      const char escape = next();
      switch (escape) {
        case '"': case '\\': case '/': out += escape; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code_point = parse_hex4();
          if (code_point >= 0xD800 && code_point < 0xDC00) {
            expect('\\');
            expect('u');
            const unsigned low = parse_hex4();
            if (low < 0xDC00 || low >= 0xE000) fault("unpaired surrogate");
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code_point);
          break;
        }
        default: fault("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

inline Json read_json_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream content;
  content << file.rdbuf();
  // The named string keeps the bytes alive while the parser views them. The returned Json holds
  // its own copies and may outlive it.
  const std::string text = content.str();
  return JsonParser(text).parse_document();
}

}  // namespace native_test
