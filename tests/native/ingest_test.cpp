// Tests of the SMILES reader: complete graphs, every error message and the
// scanning rules (the tables under tests/cases, shared with the Python
// tests), ring membership against the plain per-bond search, very long
// inputs and the reuse of buffers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph_checks.hpp"
#include "ingest/ingest.hpp"
#include "json_reader.hpp"
#include "native_test.hpp"

using namespace pirovex;
using graph_checks::ring_atoms_by_search;
using graph_checks::same_atom;
using graph_checks::same_graph;
using native_test::Json;

namespace {

// The cases of a table, after checking that its atom rows hold the fields
// this reader expects, in this order.
std::vector<Json> cases_of_table(const std::string& name, const std::vector<std::string>& atom_fields) {
  const Json table = native_test::read_json_file(native_test::case_file(name));
  std::vector<std::string> fields;
  for (const Json& field : table["atom_fields"].items) fields.push_back(field.text);
  EXPECT_CASE(name, fields == atom_fields);
  return table["cases"].items;
}

BondOrder order_named(const std::string& name) {
  if (name == "single") return BondOrder::Single;
  if (name == "double") return BondOrder::Double;
  if (name == "triple") return BondOrder::Triple;
  EXPECT_CASE(name, name == "aromatic");
  return BondOrder::Aromatic;
}

// Checks the bonds against rows [first, second, order name].
void expect_bonds(const std::string& label, const MolGraph& graph, const Json& bonds) {
  EXPECT_CASE(label, graph.bond_count() == bonds.items.size());
  if (graph.bond_count() != bonds.items.size()) return;
  for (BondIndex index = 0; index < bonds.items.size(); ++index) {
    const std::string where = label + " bond " + std::to_string(index);
    const std::vector<Json>& row = bonds.items[index].items;
    const BondOrder order = order_named(row[2].text);
    EXPECT_CASE(where, graph.ends(index).first == static_cast<AtomIndex>(row[0].integer));
    EXPECT_CASE(where, graph.ends(index).second == static_cast<AtomIndex>(row[1].integer));
    EXPECT_CASE(where, graph.bond(index).order == order);
    EXPECT_CASE(where, graph.bond(index).is_aromatic == (order == BondOrder::Aromatic));
  }
}

void expect_ring_atoms_match_search(const std::string& label, const MolGraph& graph) {
  const std::vector<bool> expected = ring_atoms_by_search(graph);
  bool same = true;
  for (AtomIndex index = 0; index < graph.atom_count(); ++index) {
    same = same && graph.atom(index).in_ring == expected[index];
  }
  EXPECT_CASE(label, same);
}

// Parses with ingest_into and scan_into, checks that they agree, and for an
// accepted text that ring membership matches the per-bond search. Returns
// whether the text was accepted.
bool check_against_definitions(const std::string& smiles, MolGraph& graph, MolGraph& scanned,
                               IngestScratch& scratch) {
  const std::optional<IngestionError> error = ingest_into(smiles, graph, scratch);
  const std::optional<IngestionError> scan_error = scan_into(smiles, scanned, scratch);
  EXPECT_CASE(smiles, error.has_value() == scan_error.has_value());
  if (error && scan_error) EXPECT_CASE(smiles, error->message == scan_error->message);
  if (error || scan_error) return false;
  EXPECT_CASE(smiles, same_graph(graph, scanned, true));
  expect_ring_atoms_match_search(smiles, graph);
  return true;
}

// The numbers of an "unclosed ring bond(s): [..]" message.
std::vector<unsigned> listed_numbers(std::string_view message) {
  std::vector<unsigned> numbers;
  unsigned value = 0;
  bool in_number = false;
  for (const char character : message.substr(message.find('['))) {
    if (character >= '0' && character <= '9') {
      value = value * 10 + static_cast<unsigned>(character - '0');
      in_number = true;
    } else if (in_number) {
      numbers.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  return numbers;
}

// The lines of a file, none when it is missing.
std::vector<std::string> lines_of_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t k = 0; k < count; ++k) text += piece;
  return text;
}

void expect_ingestion_error(const std::string& smiles, const std::string& message) {
  const auto result = ingest(smiles);
  EXPECT_CASE(smiles, std::holds_alternative<IngestionError>(result));
  if (!std::holds_alternative<IngestionError>(result)) return;
  const IngestionError& error = std::get<IngestionError>(result);
  EXPECT_CASE(smiles + " gave " + error.message, error.message == message);
  EXPECT_CASE(smiles, error.display() == "invalid SMILES: " + message);
}

}  // namespace

NATIVE_TEST(ingest_builds_complete_graphs_with_derived_fields) {
  for (const Json& test : cases_of_table("reader_graphs.json",
                                         {"atomic_num", "is_aromatic", "formal_charge", "num_hs", "degree",
                                          "in_ring", "hybridization", "chirality"})) {
    const std::string& smiles = test["smiles"].text;
    const std::vector<Json>& atoms = test["atoms"].items;
    const auto result = ingest(smiles);
    EXPECT_CASE(smiles, std::holds_alternative<ParsedSmiles>(result));
    if (!std::holds_alternative<ParsedSmiles>(result)) continue;
    const ParsedSmiles& parsed = std::get<ParsedSmiles>(result);
    EXPECT_CASE(smiles, parsed.smiles == smiles);
    EXPECT_CASE(smiles, parsed.graph.atom_count() == atoms.size());
    for (AtomIndex index = 0; index < parsed.graph.atom_count() && index < atoms.size(); ++index) {
      const std::vector<Json>& row = atoms[index].items;
      const Atom expected{static_cast<std::uint8_t>(row[0].integer), row[1].integer != 0,
                          static_cast<std::int8_t>(row[2].integer), static_cast<std::uint8_t>(row[3].integer),
                          static_cast<std::uint8_t>(row[4].integer), row[5].integer != 0,
                          static_cast<std::uint8_t>(row[6].integer), static_cast<std::uint8_t>(row[7].integer)};
      EXPECT_CASE(smiles + " atom " + std::to_string(index), same_atom(parsed.graph.atom(index), expected));
    }
    expect_bonds(smiles, parsed.graph, test["bonds"]);
  }
}

NATIVE_TEST(ingest_keeps_the_text_byte_for_byte) {
  const auto spaced = ingest(" CCO ");
  const auto plain = ingest("CCO");
  EXPECT(std::get<ParsedSmiles>(spaced).smiles == " CCO ");
  EXPECT(same_graph(std::get<ParsedSmiles>(spaced).graph, std::get<ParsedSmiles>(plain).graph, false));
}

NATIVE_TEST(ingest_reports_the_first_fault_with_character_positions) {
  for (const Json& test : cases_of_table("reader_errors.json", {})) {
    expect_ingestion_error(test["smiles"].text, test["message"].text);
  }
  // Invalid UTF-8, which a table of text cannot hold: each bad byte is one
  // character, shown as U+FFFD.
  expect_ingestion_error("C\xff", "unexpected character '\xEF\xBF\xBD' at position 1");
  expect_ingestion_error("[\xe2\x82]C*", "unexpected character '*' at position 5");
}

NATIVE_TEST(scan_follows_the_chain_branch_ring_and_bracket_rules) {
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  for (const Json& test : cases_of_table("reader_scans.json", {"atomic_num", "is_aromatic", "chirality"})) {
    const std::string& smiles = test["smiles"].text;
    const std::vector<Json>& atoms = test["atoms"].items;
    const std::optional<IngestionError> error = ingest_into(smiles, graph, scratch);
    const std::optional<IngestionError> scan_error = scan_into(smiles, scanned, scratch);
    EXPECT_CASE(smiles + (error ? " gave " + error->message : ""), !error);
    EXPECT_CASE(smiles, !scan_error);
    if (error || scan_error) continue;
    EXPECT_CASE(smiles, graph.atom_count() == atoms.size());
    for (AtomIndex index = 0; index < graph.atom_count() && index < atoms.size(); ++index) {
      const std::string where = smiles + " atom " + std::to_string(index);
      const std::vector<Json>& row = atoms[index].items;
      EXPECT_CASE(where, graph.atom(index).atomic_num == row[0].integer);
      EXPECT_CASE(where, graph.atom(index).is_aromatic == (row[1].integer != 0));
      EXPECT_CASE(where, graph.atom(index).chirality == row[2].integer);
      EXPECT_CASE(where, graph.atom(index).formal_charge == 0);
    }
    expect_bonds(smiles, graph, test["bonds"]);
    EXPECT_CASE(smiles, same_graph(graph, scanned, true));
  }
  // An invalid UTF-8 byte ends the symbol like any non-letter.
  EXPECT(!ingest_into("[C\xff@]", graph, scratch));
  EXPECT(graph.atom_count() == 1 && graph.bond_count() == 0);
  EXPECT(graph.atom(0).atomic_num == 6 && !graph.atom(0).is_aromatic && graph.atom(0).chirality == 0);
  EXPECT(!scan_into("[C\xff@]", scanned, scratch));
  EXPECT(same_graph(graph, scanned, true));
}

NATIVE_TEST(ring_membership_equals_the_per_bond_search_on_random_texts) {
  // Few ring numbers and short texts, so that bonds to itself ("C11"),
  // parallel bonds ("C1C1"), reused numbers and pieces without a bond
  // between them ("(C)C") come up often.
  const std::vector<std::string> pieces = {"C", "c", "N", "[nH]", "[Na]", "O", "(", ")", "(", ")", "1", "1",
                                           "2", "3", "%10", "%11", "=", "#", "-", ".", "11"};
  std::mt19937 random(20240611);
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string smiles;
    const int length = 1 + static_cast<int>(random() % 30);
    int depth = 0;
    for (int k = 0; k < length; ++k) {
      const std::string& piece = pieces[random() % pieces.size()];
      if (piece == ")") {
        if (depth == 0) continue;
        --depth;
      }
      if (piece == "(") ++depth;
      smiles += piece;
    }
    // Close the numbers left open on a new atom, so most texts are accepted.
    if (const std::optional<IngestionError> error = scan_into(smiles, scanned, scratch);
        error && error->message.starts_with("unclosed ring bond(s)")) {
      smiles += "C";
      for (const unsigned number : listed_numbers(error->message)) {
        if (number >= 10) smiles += '%';
        smiles += std::to_string(number);
      }
    }
    if (check_against_definitions(smiles, graph, scanned, scratch)) ++accepted;
  }
  EXPECT(accepted > 10000);
}

NATIVE_TEST(ring_membership_equals_the_per_bond_search_on_special_graphs) {
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  for (const char* smiles : {"C11", "CC11", "C11C", "C1122", "C11C11", "C1C1", "C1C1C", "C12C12", "C1CC1C11",
                             "(C)C", "C1.C1", "C1CCCCC1C1CCCCC1", "C12CCC1CC2", "C1CC(C1)C11"}) {
    EXPECT_CASE(smiles, check_against_definitions(smiles, graph, scanned, scratch));
  }
}

NATIVE_TEST(ring_membership_equals_the_per_bond_search_on_real_molecules) {
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  std::size_t accepted = 0;
  for (const std::filesystem::path& path :
       {native_test::repository_root() / "data" / "nci_sample.smi", native_test::shared_data_file("parser_cases.smi"),
        native_test::shared_data_file("moleculenet_hiv.smi")}) {
    const std::vector<std::string> lines = lines_of_file(path);
    if (lines.empty()) {
      std::printf("skipped: %s not found\n", path.string().c_str());
      continue;
    }
    for (const std::string& line : lines) {
      if (check_against_definitions(line, graph, scanned, scratch)) ++accepted;
    }
  }
  // The bundled sample alone has thousands of molecules.
  EXPECT(accepted > 1000);
}

NATIVE_TEST(ingest_handles_deep_nesting_long_chains_and_big_ring_systems) {
  constexpr std::size_t depth = 200000;
  MolGraph graph;
  IngestScratch scratch;

  // A ring through every atom of a 200,001-deep branch nesting.
  const std::string nested = "C1(" + repeated("C(", depth - 1) + "C1" + std::string(depth, ')');
  EXPECT(!ingest_into(nested, graph, scratch));
  EXPECT(graph.atom_count() == depth + 1);
  EXPECT(graph.bond_count() == depth + 1);
  bool all_in_ring = true;
  for (const Atom& atom : graph.atoms()) all_in_ring = all_in_ring && atom.in_ring;
  EXPECT(all_in_ring);

  // The same nesting without the ring: a tree, no ring atom, same counts of
  // atoms and one bond fewer.
  const std::string tree = repeated("C(", depth) + "C" + std::string(depth, ')');
  EXPECT(!scan_into(tree, graph, scratch));
  EXPECT(graph.atom_count() == depth + 1 && graph.bond_count() == depth);
  EXPECT(!ingest_into(tree, graph, scratch));
  bool none_in_ring = true;
  for (const Atom& atom : graph.atoms()) none_in_ring = none_in_ring && !atom.in_ring;
  EXPECT(none_in_ring);

  // 50,000 three-membered rings, each followed by a bridge atom: ring
  // numbers are reused 50,000 times, and every fourth atom is off-ring.
  constexpr std::size_t units = 50000;
  const std::string rings = repeated("C1CC1C", units);
  EXPECT(!ingest_into(rings, graph, scratch));
  EXPECT(graph.atom_count() == 4 * units && graph.bond_count() == 5 * units - 1);
  bool pattern_holds = true;
  for (AtomIndex index = 0; index < graph.atom_count(); ++index) {
    pattern_holds = pattern_holds && graph.atom(index).in_ring == (index % 4 != 3);
  }
  EXPECT(pattern_holds);

  // One ring of 200,000 atoms written as a plain chain; then 1.4 million
  // characters of a chain whose links are alternately single and tripled by
  // two ring numbers closed together.
  EXPECT(!ingest_into("C1" + std::string(depth - 2, 'C') + "C1", graph, scratch));
  EXPECT(graph.atom_count() == depth && graph.bond_count() == depth);
  EXPECT(graph.atom(0).in_ring && graph.atom(depth / 2).in_ring && graph.atom(depth - 1).in_ring);
  const std::string ladder = "C%10C%11" + repeated("C%10%11C%10%11", 100000) + "C%10C%11";
  EXPECT(ladder.size() > 1000000);
  EXPECT(!ingest_into(ladder, graph, scratch));
  EXPECT(graph.atom_count() == 200004);
  all_in_ring = true;
  for (const Atom& atom : graph.atoms()) all_in_ring = all_in_ring && atom.in_ring;
  EXPECT(all_in_ring);
}

NATIVE_TEST(reused_graph_and_scratch_give_the_results_of_fresh_ones) {
  const std::vector<std::string> texts = {
      "C1CC2CC1C2" + repeated("C(C)", 300),   // large first, so later ones leave stale capacity
      "C1CC",                                  // fails with a ring number left open
      "CC",                                    // must not see the stale ring number
      "C((((C",                                // leaves an unclosed branch stack
      "C)",                                    // must fail: the stack starts empty
      "c1ccccc1C(=O)[O-]",
      "[C\xff",
      "C11",
      "C1C1.[Na+]",
      "",
      "OC[C@@H](O)C1OC(=O)C(O)=C1O",
  };
  MolGraph reused;
  MolGraph reused_scan;
  IngestScratch scratch;
  for (const std::string& smiles : texts) {
    const auto fresh = ingest(smiles);
    const std::optional<IngestionError> error = ingest_into(smiles, reused, scratch);
    EXPECT_CASE(smiles, std::holds_alternative<IngestionError>(fresh) == error.has_value());
    if (error) {
      if (std::holds_alternative<IngestionError>(fresh)) {
        EXPECT_CASE(smiles, std::get<IngestionError>(fresh).message == error->message);
      }
      continue;
    }
    if (!std::holds_alternative<ParsedSmiles>(fresh)) continue;
    const MolGraph& fresh_graph = std::get<ParsedSmiles>(fresh).graph;
    EXPECT_CASE(smiles, same_graph(fresh_graph, reused, false));
    EXPECT_CASE(smiles, !scan_into(smiles, reused_scan, scratch));
    EXPECT_CASE(smiles, same_graph(fresh_graph, reused_scan, true));
  }
}
