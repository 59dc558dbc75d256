// Splitting the bytes of a molecule file into records: SMILES files (the
// SMILES before the first space or tab, then an optional id) and tables with
// a header row, their fields quoted as CSV quotes them. Plain C++ over a
// block of bytes; the caller feeds the file a block at a time and keeps the
// tail the block did not complete.
//
// Lines end in "\n", "\r\n" or a lone "\r". The bytes are split as they are:
// every delimiter is ASCII, so text that is not UTF-8 splits as valid text
// would; each field is then made UTF-8 with U+FFFD, as Python decodes it
// with errors="replace" (utf8_replacement.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pirovex::records {

// Beyond this many bytes a table field is refused, so that an unclosed
// quote cannot make the rest of a file one record held in memory.
inline constexpr std::size_t max_field_bytes = 131072;

struct SmilesLines {};

struct Table {
  char delimiter = ',';
  std::size_t smiles_column = 0;
  std::optional<std::size_t> id_column;  // none: the record's line number
};

using Layout = std::variant<SmilesLines, Table>;

// One field of every record: record i's is text[ends[i - 1], ends[i]),
// ends[-1] being 0 (a column of texts, text_column.hpp).
struct FieldColumn {
  std::string text;
  std::vector<std::int64_t> ends;

  std::string_view field(std::size_t record) const noexcept {
    const std::size_t begin = record == 0 ? 0 : static_cast<std::size_t>(ends[record - 1]);
    return std::string_view(text).substr(begin, static_cast<std::size_t>(ends[record]) - begin);
  }
};

// Records in file order: their SMILES and ids; the record as it stands in
// the block (without its final line end) is block[text_begin[i], text_end[i]).
struct RecordBatch {
  FieldColumn smiles;
  FieldColumn ids;
  std::vector<std::uint64_t> line_numbers;  // each record's first line
  std::vector<std::size_t> text_begin;
  std::vector<std::size_t> text_end;
  std::size_t consumed = 0;  // bytes of the block the records took, blank lines included
  std::uint64_t lines = 0;   // lines in those bytes

  std::size_t size() const noexcept { return line_numbers.size(); }
  // Empties the batch and keeps its memory.
  void clear() noexcept;
};

struct RecordError {
  std::string message;
};

// Up to `max_records` records from the start of `block`, whose first line
// is `first_line`. Without `at_end` a record is taken only when its line end
// is in the block (a lone "\r" ending the block waits for the next byte);
// with it the block is the rest of the file and a last record without a
// line end is taken too. Blank lines (only spaces and tabs in a SMILES file,
// nothing at all in a table) are skipped. The batch is built in `reused`'s
// memory: a caller splitting block after block keeps one batch's pages
// instead of having fresh ones faulted in for every chunk.
std::variant<RecordBatch, RecordError> split_records(std::string_view block, bool at_end, const Layout& layout,
                                                     std::uint64_t first_line, std::size_t max_records,
                                                     RecordBatch reused = {});

// The header row of a table: its fields, and the bytes and lines it took;
// nullopt when the block does not yet hold all of it (an empty file at_end
// gives no fields).
struct Header {
  std::vector<std::string> fields;
  std::size_t consumed = 0;
  std::uint64_t lines = 0;
};

std::variant<std::optional<Header>, RecordError> split_header(std::string_view block, bool at_end, char delimiter);

// Of comma, semicolon and tab, the one a header line holds most often
// outside quotes; `fallback` when none beats it.
char sniff_delimiter(std::string_view header_line, char fallback);

}  // namespace pirovex::records
