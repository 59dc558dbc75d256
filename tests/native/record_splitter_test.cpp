// Tests of the record splitter: a table of files with the records each must
// give, every file split whole and fed a few bytes at a time as a pipe feeds
// it (the records must not depend on where the blocks end), the header row,
// the field limit and the sniffing of delimiters.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_test.hpp"
#include "record_pieces.hpp"
#include "records/record_splitter.hpp"

using namespace pirovex::records;

namespace {

using Expected = record_pieces::Record;
using record_pieces::records_of;
using record_pieces::split_in_pieces;

// One file and the records it must give under a layout. Each record holds its SMILES, its id, the
// line it starts on and its raw text, so a case also fixes what the text keeps and the fields
// drop, such as quotes.
struct Case {
  const char* name;
  std::string_view file;
  Layout layout;
  std::vector<Expected> records;
};

// Columns count from 0: the SMILES is in column 1 and the id in column 0, so "a,CCO,x" gives CCO
// with the id a.
const Table comma_table{',', 1, 0};
const Table table_without_ids{';', 0, std::nullopt};

const Case cases[] = {
    {"smiles file, ids and line numbers", "CCO ethanol\nc1ccccc1\tbenzene extra\nC\n",
     SmilesLines{},
     {{"CCO", "ethanol", 1, "CCO ethanol"}, {"c1ccccc1", "benzene", 2, "c1ccccc1\tbenzene extra"}, {"C", "3", 3, "C"}}},
    {"blank lines are skipped but counted", "\n  \t\nCC x\n\n", SmilesLines{}, {{"CC", "x", 3, "CC x"}}},
    {"CRLF and lone CR end lines", "C a\r\nCC b\rCCC\r\n", SmilesLines{},
     {{"C", "a", 1, "C a"}, {"CC", "b", 2, "CC b"}, {"CCC", "3", 3, "CCC"}}},
    {"no line end after the last line", "C a\nCC", SmilesLines{}, {{"C", "a", 1, "C a"}, {"CC", "2", 2, "CC"}}},
    {"a line that starts with a space has an empty SMILES", " C x\n", SmilesLines{}, {{"", "C", 1, " C x"}}},
    {"bytes that are not UTF-8 split as any others, and become U+FFFD in fields", "C\xff\tid\xfe\nCC\n", SmilesLines{},
     {{"C\xef\xbf\xbd", "id\xef\xbf\xbd", 1, "C\xff\tid\xfe"}, {"CC", "2", 2, "CC"}}},
    {"table columns by position", "a,CCO,x\nb,CC\n", comma_table, {{"CCO", "a", 1, "a,CCO,x"}, {"CC", "b", 2, "b,CC"}}},
    {"missing fields are empty", "only\n", comma_table, {{"", "only", 1, "only"}}},
    {"quotes: delimiters, doubled quotes, line ends inside", "\"a,\"\"b\"\"\",\"C\r\nC\"\nc,C\n", comma_table,
     {{"C\r\nC", "a,\"b\"", 1, "\"a,\"\"b\"\"\",\"C\r\nC\""}, {"C", "c", 3, "c,C"}}},
    {"a quote inside an unquoted field is kept", "a\"b,C\"C\n", comma_table, {{"C\"C", "a\"b", 1, "a\"b,C\"C"}}},
    {"text after a closing quote joins the field", "\"a\"b,C\n", comma_table, {{"C", "ab", 1, "\"a\"b,C"}}},
    {"an unclosed quote runs to the end of the file", "\"a,C\nCC", comma_table, {{"", "a,C\nCC", 1, "\"a,C\nCC"}}},
    {"blank table rows are skipped, a row of empty fields is not", "\n,\r\n\r\nC;\n", table_without_ids,
     {{",", "2", 2, ","}, {"C", "4", 4, "C;"}}},
    {"the table's ids are line numbers without an id column", "C;x\nCC\n", table_without_ids,
     {{"C", "1", 1, "C;x"}, {"CC", "2", 2, "CC"}}},
};

}  // namespace

NATIVE_TEST(record_splitter_gives_each_files_records_wherever_its_blocks_end) {
  for (const Case& test : cases) {
    // A limit of 1000 is more than any case holds, so this one call must take the whole file.
    const auto whole = split_records(test.file, true, test.layout, 1, 1000);
    EXPECT_CASE(test.name, std::holds_alternative<RecordBatch>(whole));
    if (!std::holds_alternative<RecordBatch>(whole)) continue;
    const auto& batch = std::get<RecordBatch>(whole);
    EXPECT_CASE(test.name, records_of(test.file, batch) == test.records);
    // Line ends and trailing blank lines count as consumed, though they give no record.
    EXPECT_CASE(test.name, batch.consumed == test.file.size());
    // Pieces of 1 end a block after each byte, so also between "\r" and "\n", inside quotes and
    // between doubled quotes.
    for (const std::size_t piece : {1, 2, 3, 7}) {
      // With at most 1 or 2 records per split, a split can stop while whole records are still in
      // the buffer, and the line numbers must carry on from there.
      for (const std::size_t most : {1, 2, 1000}) {
        const std::string label = std::string(test.name) + ", pieces of " + std::to_string(piece) +
                                  ", at most " + std::to_string(most);
        // A refused file gives nullopt, which equals no list of records, so a refusal fails here
        // too.
        EXPECT_CASE(label, split_in_pieces(test.file, test.layout, piece, most) == test.records);
      }
    }
  }
}

NATIVE_TEST(record_splitter_waits_for_a_line_end_before_a_block_ends) {
  // Without the file's end, a last line without its end, and a "\r" that a
  // "\n" may follow, are left for the next block.
  const auto partial = std::get<RecordBatch>(split_records("C a\nCC b\r", false, SmilesLines{}, 1, 10));
  // The 4 bytes consumed are "C a\n". If "CC b\r" were taken as a line now, a "\n" opening the
  // next block would count as a further line and shift the later line numbers.
  EXPECT(partial.size() == 1 && partial.consumed == 4 && partial.lines == 1);
  const auto quoted = std::get<RecordBatch>(split_records("x,\"C\r", false, comma_table, 1, 10));
  // The quote is still open, so the "\r" belongs to the field and the whole row stays for the next
  // block.
  EXPECT(quoted.size() == 0 && quoted.consumed == 0);
}

NATIVE_TEST(record_splitter_refuses_a_field_beyond_the_limit) {
  // A field of exactly the limit is still accepted; the delimiter before it does not count towards
  // it.
  const std::string longest = "a," + std::string(max_field_bytes, 'C') + "\n";
  EXPECT(std::holds_alternative<RecordBatch>(split_records(longest, true, comma_table, 1, 10)));
  const std::string unclosed = "a\nb,\"" + std::string(max_field_bytes + 1, 'C');
  const auto refused = split_records(unclosed, false, comma_table, 1, 10);
  EXPECT(std::holds_alternative<RecordError>(refused) &&
         std::get<RecordError>(refused).message == "line 2: field larger than field limit (131072)");
}

NATIVE_TEST(record_splitter_reads_header_rows) {
  struct HeaderCase {
    std::string_view block;
    bool at_end;
    // nullopt stands for a header row that is not complete yet, unlike the empty list, which is
    // the header of an empty file.
    std::optional<std::vector<std::string>> fields;
    // Includes the line end: name; is 5 bytes, the quoted name 9 and the CRLF 2, which makes 16.
    std::size_t consumed;
  };
  const HeaderCase headers[] = {
      {"name;\"Sm;iles\"\r\nx;C\n", false, std::vector<std::string>{"name", "Sm;iles"}, 16},
      {"name;\"multi\nline\";x\n", false, std::vector<std::string>{"name", "multi\nline", "x"}, 20},
      {"name;smi", false, std::nullopt, 0},
      {"name;smi", true, std::vector<std::string>{"name", "smi"}, 8},
      {"", true, std::vector<std::string>{}, 0},
  };
  for (const HeaderCase& test : headers) {
    const std::string label(test.block);
    const auto outcome = std::get<std::optional<Header>>(split_header(test.block, test.at_end, ';'));
    EXPECT_CASE(label, outcome.has_value() == test.fields.has_value());
    // Either side may be empty here, and a mismatch between them has been reported above.
    if (!outcome || !test.fields) continue;
    EXPECT_CASE(label, outcome->fields == *test.fields && outcome->consumed == test.consumed);
  }
}

NATIVE_TEST(delimiter_sniffing_counts_outside_quotes_on_the_first_line) {
  struct SniffCase {
    std::string_view header;
    char fallback;
    char chosen;
  };
  // In "a,b;c" both delimiters occur once: the fallback wins if it is one of them, otherwise the
  // comma does.
  const SniffCase sniffed[] = {
      {"Molecule ChEMBL ID;Smiles;Name", ',', ';'},
      {"smiles\tname", ',', '\t'},
      {"\"a;b;c\",smiles", ',', ','},
      {"smiles", '\t', '\t'},
      {"a,b;c", '\t', ','},
      {"a,b;c", ';', ';'},
      {"a;b\nc,d,e,f", ',', ';'},
  };
  for (const SniffCase& test : sniffed) {
    EXPECT_CASE(std::string(test.header), sniff_delimiter(test.header, test.fallback) == test.chosen);
  }
}
