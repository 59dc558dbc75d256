// libFuzzer target for the record splitter: any bytes, as a SMILES file or a
// table, must split into the same records whole as fed in small blocks
// (or be refused both ways), each record's text inside what was consumed
// and its lines in order.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "record_pieces.hpp"
#include "records/record_splitter.hpp"

namespace {

using namespace pirovex::records;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: the layout, the size of the blocks and the records per split.
  const std::uint8_t choice = data[0];
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  Layout layout = SmilesLines{};
  if (choice & 1) {
    const std::optional<std::size_t> id_column = (choice & 8) ? std::optional<std::size_t>(0) : std::nullopt;
    layout = Table{(choice & 2) ? ';' : ',', static_cast<std::size_t>((choice >> 2) & 1), id_column};
  }
  const std::size_t piece = 1 + ((choice >> 4) & 3);
  const std::size_t most = 1 + (choice >> 6);
  const auto whole = split_records(file, true, layout, 1, file.size() + 1);
  const auto pieces = record_pieces::split_in_pieces(file, layout, piece, most);
  require(std::holds_alternative<RecordBatch>(whole) == pieces.has_value());
  if (!pieces) return 0;
  const auto& batch = std::get<RecordBatch>(whole);
  require(batch.consumed == file.size());
  require(record_pieces::records_of(file, batch) == *pieces);
  for (std::size_t record = 0; record < batch.size(); ++record) {
    require(batch.text_begin[record] <= batch.text_end[record] && batch.text_end[record] <= batch.consumed);
    require(record == 0 || batch.line_numbers[record] > batch.line_numbers[record - 1]);
    require(batch.line_numbers[record] <= batch.lines);
  }
  const char delimiter = std::holds_alternative<Table>(layout) ? std::get<Table>(layout).delimiter : ',';
  const char sniffed = sniff_delimiter(file, delimiter);
  require(sniffed == ',' || sniffed == ';' || sniffed == '\t');
  return 0;
}
