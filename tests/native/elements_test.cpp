// Tests of the periodic table's lookups: every documented record is found by
// its number and by its lower-cased symbol, numbers and texts outside the
// documented elements find nothing there, and the faithful reader's lookups
// find every element by its symbol as written.
#include <cstdint>
#include <string>
#include <string_view>

#include "molecule/elements.hpp"
#include "native_test.hpp"

using namespace pirovex;

// Comparing addresses rather than fields proves that find returns this very entry of the table, so
// two documented records sharing a number would fail here.
NATIVE_TEST(every_documented_record_is_found_by_number_and_lowercase_symbol) {
  for (const ElementRecord& record : periodic_table.records()) {
    // Records without the documented mark are in the table too, but find must act as if they were
    // absent.
    if (!record.documented) {
      EXPECT(periodic_table.find(record.atomic_num) == nullptr);
      continue;
    }
    EXPECT(periodic_table.find(record.atomic_num) == &record);
    std::string lowercase(record.symbol);
    // Setting bit 0x20 lowers an ASCII capital and leaves a small letter alone: 'C' (0x43) becomes
    // 'c' (0x63), while 'l' (0x6C) stays.
    for (char& letter : lowercase) letter = static_cast<char>(letter | 0x20);
    EXPECT(periodic_table.atomic_num_of_lowercase(lowercase) == record.atomic_num);
  }
}

NATIVE_TEST(numbers_outside_the_table_have_no_record_and_neutral_values) {
  // 34 has no record for find, yet the last test reads an average weight for it: the two groups of
  // lookups cover different elements.
  for (const unsigned number : {0u, 21u, 25u, 31u, 34u, 37u, 46u, 48u, 52u, 55u, 255u}) {
    const auto atomic_num = static_cast<std::uint8_t>(number);
    EXPECT(periodic_table.find(atomic_num) == nullptr);
    EXPECT(periodic_table.default_valence(atomic_num) == 0);
    EXPECT(!periodic_table.mass(atomic_num).has_value());
    EXPECT(periodic_table.logp_contribution(atomic_num) == 0.0f);
  }
}

NATIVE_TEST(texts_that_are_no_lowercase_symbol_find_no_element) {
  using namespace std::string_view_literals;
  // The sv literals keep their full length, so "b\0" arrives as two characters; a plain C string
  // would end at the null byte and test "b" instead.
  for (const std::string_view text :
       {""sv, "Br"sv, "BR"sv, "x"sv, "nh"sv, "se"sv, "brr"sv, "b "sv, "1"sv, "b\0"sv}) {
    EXPECT(periodic_table.atomic_num_of_lowercase(text) == element::unknown);
  }
}

NATIVE_TEST(every_element_is_found_by_its_written_symbol_only) {
  for (const ElementRecord& record : periodic_table.records()) {
    EXPECT(periodic_table.element(record.atomic_num) == &record);
    EXPECT(periodic_table.atomic_num_of_symbol(record.symbol) == record.atomic_num);
    std::string lowercase(record.symbol);
    lowercase[0] = static_cast<char>(lowercase[0] | 0x20);
    EXPECT(periodic_table.atomic_num_of_symbol(lowercase) == element::unknown);
  }
  using namespace std::string_view_literals;
  for (const std::string_view text : {""sv, "CL"sv, "Xx"sv, "Cll"sv, "*"sv}) {
    EXPECT(periodic_table.atomic_num_of_symbol(text) == element::unknown);
  }
  // These compare doubles without tolerance, so the table has to hold exactly the values written
  // here.
  EXPECT(periodic_table.average_weight(0) == 0.0);
  EXPECT(periodic_table.average_weight(element::carbon) == 12.011);
  EXPECT(periodic_table.average_weight(34) == 78.96);
}
