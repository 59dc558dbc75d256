#include "records/text_column.hpp"

namespace pirovex::records {

std::optional<std::string> column_refusal(std::size_t data_bytes, std::span<const std::int64_t> ends) {
  std::int64_t previous = 0;
  for (std::size_t index = 0; index < ends.size(); ++index) {
    if (ends[index] < previous) {
      return "the ends of the texts must not decrease, but end " + std::to_string(index) + " is " +
             std::to_string(ends[index]) + " after " + std::to_string(previous);
    }
    previous = ends[index];
  }
  if (static_cast<std::uint64_t>(previous) > data_bytes) {
    return "the texts end at byte " + std::to_string(previous) + " of " + std::to_string(data_bytes);
  }
  return std::nullopt;
}

std::vector<std::string_view> column_texts(std::string_view data, std::span<const std::int64_t> ends) {
  std::vector<std::string_view> texts(ends.size());
  std::size_t begin = 0;
  for (std::size_t index = 0; index < ends.size(); ++index) {
    const auto end = static_cast<std::size_t>(ends[index]);
    texts[index] = data.substr(begin, end - begin);
    begin = end;
  }
  return texts;
}

}  // namespace pirovex::records
