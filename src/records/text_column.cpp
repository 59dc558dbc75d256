/*
 * Checks a column's ends in one pass, so that TextColumnView can subtract neighbouring ends
 * unchecked.
 */
#include "records/text_column.hpp"

namespace pirovex::records {

std::optional<std::string> column_refusal(std::size_t data_bytes, std::span<const std::int64_t> ends) {
  // Starting from 0 refuses a negative first end too.
  std::int64_t previous = 0;
  for (std::size_t index = 0; index < ends.size(); ++index) {
    if (ends[index] < previous) {
      return "the ends of the texts must not decrease, but end " + std::to_string(index) + " is " +
             std::to_string(ends[index]) + " after " + std::to_string(previous);
    }
    previous = ends[index];
  }
  // The last end is the largest and not negative, so one unsigned comparison covers all.
  if (static_cast<std::uint64_t>(previous) > data_bytes) {
    return "the texts end at byte " + std::to_string(previous) + " of " + std::to_string(data_bytes);
  }
  return std::nullopt;
}

}  // namespace pirovex::records
