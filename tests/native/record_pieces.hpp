// The records a reader of the splitter gets from a file fed to it a few
// bytes at a time, as a pipe may feed it: each block split as far as it
// goes, its unused tail kept for the next. For the splitter's tests and
// fuzzer, which compare them with the records of the whole file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/record_splitter.hpp"

namespace record_pieces {

struct Record {
  std::string smiles;
  std::string id;
  std::uint64_t line;
  std::string text;

  bool operator==(const Record&) const = default;
};

inline std::vector<Record> records_of(std::string_view block, const pirovex::records::RecordBatch& batch) {
  std::vector<Record> records;
  for (std::size_t record = 0; record < batch.size(); ++record) {
    records.push_back({std::string(batch.smiles.field(record)), std::string(batch.ids.field(record)),
                       batch.line_numbers[record],
                       std::string(block.substr(batch.text_begin[record],
                                                batch.text_end[record] - batch.text_begin[record]))});
  }
  return records;
}

// The records, taking at most `most` per split; nullopt when a split refuses the file.
// Each split reuses the last one's batch, as a reader of block after block does.
inline std::optional<std::vector<Record>> split_in_pieces(std::string_view file,
                                                          const pirovex::records::Layout& layout,
                                                          std::size_t piece, std::size_t most) {
  std::vector<Record> records;
  std::string buffer;
  std::size_t given = 0;
  std::uint64_t line = 1;
  pirovex::records::RecordBatch reused;
  while (true) {
    const bool at_end = given == file.size();
    auto outcome = pirovex::records::split_records(buffer, at_end, layout, line, most, std::move(reused));
    if (!std::holds_alternative<pirovex::records::RecordBatch>(outcome)) return std::nullopt;
    reused = std::move(std::get<pirovex::records::RecordBatch>(outcome));
    const auto& batch = reused;
    const std::vector<Record> more = records_of(buffer, batch);
    records.insert(records.end(), more.begin(), more.end());
    buffer.erase(0, batch.consumed);
    line += batch.lines;
    if (batch.size() == most) continue;
    if (at_end) return records;
    buffer.append(file.substr(given, piece));
    given = std::min(file.size(), given + piece);
  }
}

}  // namespace record_pieces
