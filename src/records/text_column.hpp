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
#include <vector>

namespace pirovex::records {

// Why the ends cannot be those of texts in `data_bytes` bytes; nullopt when they can.
std::optional<std::string> column_refusal(std::size_t data_bytes, std::span<const std::int64_t> ends);

// The texts of a column the refusal above let through.
std::vector<std::string_view> column_texts(std::string_view data, std::span<const std::int64_t> ends);

}  // namespace pirovex::records
