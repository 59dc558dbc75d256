// A column of texts as one block of bytes and where each text ends in it:
// text i is data[ends[i - 1], ends[i]), ends[-1] being 0. Chunks of records
// travel between the splitter, the fingerprints and the library metadata in
// this form, so that no text becomes an object of its own on the way. Plain
// C++.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pirovex::records {

// Why the ends cannot be those of texts in `data_bytes` bytes; nullopt when they can.
std::optional<std::string> column_refusal(std::size_t data_bytes, std::span<const std::int64_t> ends);

// A column the refusal above let through, its texts found from the ends as
// they are asked for.
struct TextColumnView {
  std::string_view data;
  std::span<const std::int64_t> ends;

  std::size_t size() const noexcept { return ends.size(); }
  std::string_view operator[](std::size_t index) const noexcept {
    const auto begin = static_cast<std::size_t>(index == 0 ? 0 : ends[index - 1]);
    return data.substr(begin, static_cast<std::size_t>(ends[index]) - begin);
  }
};

}  // namespace pirovex::records
