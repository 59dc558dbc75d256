// Tables are read as CSV readers read them (doubled quotes inside quoted
// fields, a quote elsewhere taken as it stands, a stray character after a
// closing quote kept), so that files written by spreadsheets and databases
// give the fields they meant.
#include "records/record_splitter.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "records/utf8_replacement.hpp"

namespace pirovex::records {

namespace {

// Python's str.isspace() on ASCII, less the line ends a line never holds;
// by table, as ids are scanned byte by byte for their end.
constexpr std::array<bool, 256> blank_bytes = [] {
  std::array<bool, 256> blank{};
  for (const unsigned char c : {' ', '\t', '\v', '\f', '\x1c', '\x1d', '\x1e', '\x1f'}) blank[c] = true;
  return blank;
}();
bool is_blank(char c) { return blank_bytes[static_cast<unsigned char>(c)]; }

// The first position from `from` whose byte is blank (or not, `blank`
// false), or the text's end.
std::size_t first_blank(std::string_view text, std::size_t from, bool blank = true) {
  while (from < text.size() && is_blank(text[from]) != blank) ++from;
  return from;
}

// The first position from `from` of any of the `wanted` bytes, or the
// text's end: eight bytes at a time, as SMILES and fields run for dozens.
template <std::size_t count>
std::size_t first_of(std::string_view text, std::size_t from, const std::array<char, count>& wanted) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  std::size_t position = from;
  for (std::uint64_t word = 0; position + sizeof word <= text.size(); position += sizeof word) {
    std::memcpy(&word, text.data() + position, sizeof word);
    std::uint64_t found = 0;
    for (const char byte : wanted) {
      // The bytes equal to `byte` get their high bit, and none below the first of them.
      const std::uint64_t differences = word ^ (ones * static_cast<unsigned char>(byte));
      found |= (differences - ones) & ~differences & high_bits;
    }
    if (found != 0) return position + static_cast<std::size_t>(std::countr_zero(found)) / 8;
  }
  while (position < text.size() && std::find(wanted.begin(), wanted.end(), text[position]) == wanted.end()) ++position;
  return position;
}

// Where the line end at `at` (a '\r' or '\n') stops, or nullopt when a '\r'
// ends a block that is not the file's last: a '\n' may follow.
std::optional<std::size_t> line_end_after(std::string_view block, std::size_t at, bool at_end) {
  if (block[at] == '\n') return at + 1;
  if (at + 1 < block.size()) return block[at + 1] == '\n' ? at + 2 : at + 1;
  if (at_end) return at + 1;
  return std::nullopt;
}

// One record of a SMILES file or a table, wherever it was found.
struct Scanned {
  std::size_t text_end = 0;  // before the record's final line end
  std::size_t next = 0;      // past it
  std::uint64_t lines = 0;   // line ends passed, that one included
};

// The fields of the current table record: unquoted and joined, with their ends.
struct Fields {
  std::string text;
  std::vector<std::size_t> ends;

  void clear() {
    text.clear();
    ends.clear();
  }
  void close() { ends.push_back(text.size()); }
  std::size_t count() const noexcept { return ends.size(); }
  std::string_view field(std::size_t index) const noexcept {
    if (index >= ends.size()) return {};
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(text).substr(begin, ends[index] - begin);
  }
};

enum class Scan { record, incomplete, too_long };

// The table record that starts at `start`, its fields into `fields` (none
// for a blank line).
Scan scan_table_record(std::string_view block, std::size_t start, bool at_end, char delimiter, Fields& fields,
                       Scanned& scanned) {
  enum class State { record_start, field_start, in_field, in_quotes, quote_in_quotes };
  fields.clear();
  State state = State::record_start;
  std::size_t field_bytes = 0;
  std::uint64_t lines = 0;
  const auto add = [&](char c) {
    fields.text.push_back(c);
    return ++field_bytes <= max_field_bytes;
  };
  // The bytes from `at` up to the first of `ends`, at once; false past the field limit.
  const auto add_run = [&](std::size_t& at, const auto& ends) {
    const std::size_t run_end = first_of(block, at, ends);
    fields.text.append(block.substr(at, run_end - at));
    field_bytes += run_end - at;
    at = run_end;
    return field_bytes <= max_field_bytes;
  };
  const std::array unquoted_ends{delimiter, '\n', '\r'};
  const std::array quoted_ends{'"', '\n', '\r'};
  const auto close_field = [&] {
    fields.close();
    field_bytes = 0;
  };
  for (std::size_t at = start; at < block.size(); ++at) {
    // Runs of bytes that are no delimiter, quote or line end, where they are plain text.
    if (state == State::in_field || (state == State::in_quotes && block[at] != '"')) {
      if (!add_run(at, state == State::in_field ? unquoted_ends : quoted_ends)) return Scan::too_long;
      if (at == block.size()) break;
    }
    const char c = block[at];
    const bool line_end = c == '\n' || c == '\r';
    if (line_end && state != State::in_quotes) {
      const auto next = line_end_after(block, at, at_end);
      if (!next) return Scan::incomplete;
      if (state != State::record_start) close_field();
      scanned = {at, *next, lines + 1};
      return Scan::record;
    }
    switch (state) {
      case State::record_start:
      case State::field_start:
        if (c == '"') {
          state = State::in_quotes;
        } else if (c == delimiter) {
          close_field();
          state = State::field_start;
        } else {
          if (!add(c)) return Scan::too_long;
          state = State::in_field;
        }
        break;
      case State::in_field:
        if (c == delimiter) {
          close_field();
          state = State::field_start;
        } else if (!add(c)) {
          return Scan::too_long;
        }
        break;
      case State::in_quotes:
        if (c == '"') {
          state = State::quote_in_quotes;
          break;
        }
        if (c == '\n') ++lines;
        if (c == '\r') {
          // A line end inside quotes belongs to the field and still counts as a line.
          if (at + 1 == block.size() && !at_end) return Scan::incomplete;
          if (at + 1 == block.size() || block[at + 1] != '\n') ++lines;
        }
        if (!add(c)) return Scan::too_long;
        break;
      case State::quote_in_quotes:
        if (c == '"') {
          if (!add('"')) return Scan::too_long;
          state = State::in_quotes;
        } else if (c == delimiter) {
          close_field();
          state = State::field_start;
        } else {
          if (!add(c)) return Scan::too_long;
          state = State::in_field;
        }
        break;
    }
  }
  if (!at_end || state == State::record_start) return Scan::incomplete;
  close_field();
  scanned = {block.size(), block.size(), lines + 1};
  return Scan::record;
}

// The SMILES-file line that starts at `start`.
Scan scan_line(std::string_view block, std::size_t start, bool at_end, Scanned& scanned) {
  // memchr twice: find_first_of would ask memchr about every byte.
  const char* const begin = block.data() + start;
  const std::size_t rest = block.size() - start;
  const void* newline = std::memchr(begin, '\n', rest);
  std::size_t end = newline == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(newline) - block.data());
  const void* carriage_return = std::memchr(begin, '\r', end - start);
  if (carriage_return != nullptr) end = static_cast<std::size_t>(static_cast<const char*>(carriage_return) - block.data());
  if (end == block.size()) {
    if (!at_end || start == block.size()) return Scan::incomplete;
    scanned = {block.size(), block.size(), 1};
    return Scan::record;
  }
  const auto next = line_end_after(block, end, at_end);
  if (!next) return Scan::incomplete;
  scanned = {end, *next, 1};
  return Scan::record;
}

void add_field(FieldColumn& column, std::string_view bytes) {
  if (is_ascii(bytes)) {
    column.text.append(bytes);
  } else {
    append_replacing_invalid_utf8(column.text, bytes);
  }
  column.ends.push_back(static_cast<std::int64_t>(column.text.size()));
}

void add_line_number(FieldColumn& column, std::uint64_t line) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), line);
  add_field(column, std::string_view(digits.data(), written.ptr));
}

// Adds the SMILES and id of a SMILES-file line; false for a blank one.
bool add_line_fields(std::string_view line, std::uint64_t line_number, RecordBatch& batch) {
  // Blank: no byte but blanks, which the first byte nearly always shows.
  if (first_blank(line, 0, false) == line.size()) return false;
  const std::size_t smiles_end = first_of(line, 0, std::array{' ', '\t'});
  add_field(batch.smiles, line.substr(0, smiles_end));
  const std::size_t id_begin = first_blank(line, smiles_end, false);
  const std::size_t id_end = first_blank(line, id_begin);
  if (id_begin == id_end) {
    add_line_number(batch.ids, line_number);
  } else {
    add_field(batch.ids, line.substr(id_begin, id_end - id_begin));
  }
  return true;
}

RecordError field_too_long(std::uint64_t line) {
  return {"line " + std::to_string(line) + ": field larger than field limit (" + std::to_string(max_field_bytes) +
          ")"};
}

}  // namespace

void RecordBatch::clear() noexcept {
  for (FieldColumn* column : {&smiles, &ids}) {
    column->text.clear();
    column->ends.clear();
  }
  for (std::vector<std::size_t>* places : {&text_begin, &text_end}) places->clear();
  line_numbers.clear();
  consumed = 0;
  lines = 0;
}

std::variant<RecordBatch, RecordError> split_records(std::string_view block, bool at_end, const Layout& layout,
                                                     std::uint64_t first_line, std::size_t max_records,
                                                     RecordBatch reused) {
  RecordBatch batch = std::move(reused);
  batch.clear();
  // Room for all the block's bytes and line numbers (more only where bytes
  // that are not UTF-8 grow into U+FFFD): pages are taken only as they are
  // written, and the columns do not move while they grow.
  const std::size_t most_records = std::min(max_records, block.size() + 1);
  for (FieldColumn* column : {&batch.smiles, &batch.ids}) {
    column->text.reserve(block.size() + 24 * most_records);
    column->ends.reserve(most_records);
  }
  for (std::vector<std::size_t>* places : {&batch.text_begin, &batch.text_end}) places->reserve(most_records);
  batch.line_numbers.reserve(most_records);
  const Table* table = std::get_if<Table>(&layout);
  Fields fields;
  Scanned scanned;
  while (batch.size() < max_records) {
    const std::uint64_t line = first_line + batch.lines;
    const Scan scan = table != nullptr
                          ? scan_table_record(block, batch.consumed, at_end, table->delimiter, fields, scanned)
                          : scan_line(block, batch.consumed, at_end, scanned);
    if (scan == Scan::too_long) return field_too_long(line);
    if (scan == Scan::incomplete) break;
    const std::size_t start = batch.consumed;
    bool kept = false;
    if (table == nullptr) {
      kept = add_line_fields(block.substr(start, scanned.text_end - start), line, batch);
    } else if (fields.count() != 0) {
      add_field(batch.smiles, fields.field(table->smiles_column));
      if (table->id_column) {
        add_field(batch.ids, fields.field(*table->id_column));
      } else {
        add_line_number(batch.ids, line);
      }
      kept = true;
    }
    if (kept) {
      batch.line_numbers.push_back(line);
      batch.text_begin.push_back(start);
      batch.text_end.push_back(scanned.text_end);
    }
    batch.consumed = scanned.next;
    batch.lines += scanned.lines;
  }
  return batch;
}

std::variant<std::optional<Header>, RecordError> split_header(std::string_view block, bool at_end, char delimiter) {
  Fields fields;
  Scanned scanned;
  const Scan scan = scan_table_record(block, 0, at_end, delimiter, fields, scanned);
  if (scan == Scan::too_long) return field_too_long(1);
  if (scan == Scan::incomplete) {
    if (at_end) return std::optional<Header>(Header{});
    return std::optional<Header>();
  }
  Header header{{}, scanned.next, scanned.lines};
  for (std::size_t index = 0; index < fields.count(); ++index) header.fields.emplace_back(fields.field(index));
  return std::optional<Header>(std::move(header));
}

char sniff_delimiter(std::string_view header_line, char fallback) {
  constexpr std::array<char, 3> candidates = {',', ';', '\t'};
  std::array<std::size_t, 3> counts{};
  bool quoted = false;
  for (const char c : header_line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    for (std::size_t index = 0; index < candidates.size(); ++index) counts[index] += c == candidates[index];
  }
  char chosen = fallback;
  std::size_t most = 0;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (candidates[index] == fallback) most = std::max(most, counts[index]);
  }
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    if (counts[index] > most) {
      most = counts[index];
      chosen = candidates[index];
    }
  }
  return chosen;
}

}  // namespace pirovex::records
