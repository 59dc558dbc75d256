// Tests of the SMILES reader: complete graphs, every error message, the
// scanning rules, ring membership against the plain per-bond search, very
// long inputs and the reuse of buffers.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph_checks.hpp"
#include "ingest/ingest.hpp"
#include "native_test.hpp"

using namespace pirovex;
using graph_checks::ring_atoms_by_search;
using graph_checks::same_atom;
using graph_checks::same_graph;

namespace {

constexpr BondOrder S = BondOrder::Single;
constexpr BondOrder D = BondOrder::Double;
constexpr BondOrder T = BondOrder::Triple;
constexpr BondOrder A = BondOrder::Aromatic;

struct ExpectedBond {
  AtomIndex first;
  AtomIndex second;
  BondOrder order;
};

void expect_bonds(const std::string& label, const MolGraph& graph,
                  const std::vector<ExpectedBond>& bonds) {
  EXPECT_CASE(label, graph.bond_count() == bonds.size());
  if (graph.bond_count() != bonds.size()) return;
  for (BondIndex index = 0; index < bonds.size(); ++index) {
    const std::string where = label + " bond " + std::to_string(index);
    EXPECT_CASE(where, graph.ends(index).first == bonds[index].first);
    EXPECT_CASE(where, graph.ends(index).second == bonds[index].second);
    EXPECT_CASE(where, graph.bond(index).order == bonds[index].order);
    EXPECT_CASE(where, graph.bond(index).is_aromatic == (bonds[index].order == A));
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

// The lines of a file of the shared data, none when it is missing.
std::vector<std::string> lines_of_shared_file(const std::string& name) {
  std::ifstream file(native_test::shared_data_file(name));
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

}  // namespace

NATIVE_TEST(ingest_builds_complete_graphs_with_derived_fields) {
  struct Case {
    const char* smiles;
    std::vector<Atom> atoms;  // atomic_num, is_aromatic, formal_charge, num_hs, degree, in_ring, hybridization, chirality
    std::vector<ExpectedBond> bonds;
  };
  const Atom aromatic_ring_carbon{6, true, 0, 1, 2, true, 2, 0};
  const Atom three_ring_carbon{6, false, 0, 2, 2, true, 3, 0};
  const std::vector<Case> cases = {
      {"CCO", {{6, false, 0, 3, 1, false, 3, 0}, {6, false, 0, 2, 2, false, 3, 0}, {8, false, 0, 1, 1, false, 3, 0}},
       {{0, 1, S}, {1, 2, S}}},
      {"c1ccccc1", std::vector<Atom>(6, aromatic_ring_carbon),
       {{0, 1, A}, {1, 2, A}, {2, 3, A}, {3, 4, A}, {4, 5, A}, {0, 5, S}}},
      {"[NH4+]", {{0, false, 0, 0, 0, false, 3, 0}}, {}},
      {"C(=O)O", {{6, false, 0, 1, 2, false, 2, 0}, {8, false, 0, 0, 1, false, 2, 0}, {8, false, 0, 1, 1, false, 3, 0}},
       {{0, 1, D}, {0, 2, S}}},
      {"C#N", {{6, false, 0, 1, 1, false, 1, 0}, {7, false, 0, 0, 1, false, 1, 0}}, {{0, 1, T}}},
      {"C=C=C", {{6, false, 0, 2, 1, false, 2, 0}, {6, false, 0, 0, 2, false, 2, 0}, {6, false, 0, 2, 1, false, 2, 0}},
       {{0, 1, D}, {1, 2, D}}},
      {"C:C", {{6, false, 0, 3, 1, false, 3, 0}, {6, false, 0, 3, 1, false, 3, 0}}, {{0, 1, A}}},
      {"c", {{6, true, 0, 4, 0, false, 2, 0}}, {}},
      {"[H]", {{1, false, 0, 1, 0, false, 3, 0}}, {}},
      {"[H][H]", {{1, false, 0, 0, 1, false, 3, 0}, {1, false, 0, 0, 1, false, 3, 0}}, {{0, 1, S}}},
      {"c1ccncc1",
       {aromatic_ring_carbon, aromatic_ring_carbon, aromatic_ring_carbon, {7, true, 0, 0, 2, true, 2, 0},
        aromatic_ring_carbon, aromatic_ring_carbon},
       {{0, 1, A}, {1, 2, A}, {2, 3, A}, {3, 4, A}, {4, 5, A}, {0, 5, S}}},
      {"c1cc[nH]c1",
       {aromatic_ring_carbon, aromatic_ring_carbon, aromatic_ring_carbon, {0, true, 0, 0, 2, true, 2, 0},
        aromatic_ring_carbon},
       {{0, 1, A}, {1, 2, A}, {2, 3, A}, {3, 4, A}, {0, 4, S}}},
      {"[Na+].[Cl-]", {{11, false, 0, 0, 1, false, 3, 0}, {17, false, 0, 0, 1, false, 3, 0}}, {{0, 1, S}}},
      {"C1CC1C", {three_ring_carbon, three_ring_carbon, {6, false, 0, 1, 3, true, 3, 0}, {6, false, 0, 3, 1, false, 3, 0}},
       {{0, 1, S}, {1, 2, S}, {0, 2, S}, {2, 3, S}}},
      {"C1C1", {three_ring_carbon, three_ring_carbon}, {{0, 1, S}, {0, 1, S}}},
      {"C11", {{6, false, 0, 3, 1, false, 3, 0}}, {{0, 0, S}}},
      // The bond to itself finds its way back through the other bond.
      {"CC11", {{6, false, 0, 3, 1, false, 3, 0}, {6, false, 0, 2, 2, true, 3, 0}}, {{0, 1, S}, {1, 1, S}}},
      {"[C@@H](F)Cl", {{6, false, 0, 2, 2, false, 3, 2}, {9, false, 0, 0, 1, false, 3, 0}, {17, false, 0, 0, 1, false, 3, 0}},
       {{0, 1, S}, {0, 2, S}}},
  };
  for (const Case& test : cases) {
    const auto result = ingest(test.smiles);
    EXPECT_CASE(test.smiles, std::holds_alternative<ParsedSmiles>(result));
    if (!std::holds_alternative<ParsedSmiles>(result)) continue;
    const ParsedSmiles& parsed = std::get<ParsedSmiles>(result);
    EXPECT_CASE(test.smiles, parsed.smiles == test.smiles);
    EXPECT_CASE(test.smiles, parsed.graph.atom_count() == test.atoms.size());
    for (AtomIndex index = 0; index < parsed.graph.atom_count() && index < test.atoms.size(); ++index) {
      EXPECT_CASE(std::string(test.smiles) + " atom " + std::to_string(index),
                 same_atom(parsed.graph.atom(index), test.atoms[index]));
    }
    expect_bonds(test.smiles, parsed.graph, test.bonds);
  }
}

NATIVE_TEST(ingest_keeps_the_text_byte_for_byte) {
  const auto spaced = ingest(" CCO ");
  const auto plain = ingest("CCO");
  EXPECT(std::get<ParsedSmiles>(spaced).smiles == " CCO ");
  EXPECT(same_graph(std::get<ParsedSmiles>(spaced).graph, std::get<ParsedSmiles>(plain).graph, false));
}

NATIVE_TEST(ingest_reports_the_first_fault_with_character_positions) {
  struct Case {
    std::string smiles;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "no atoms parsed"},
      {"()", "no atoms parsed"},
      {"=", "no atoms parsed"},
      {".", "no atoms parsed"},
      {" ", "no atoms parsed"},
      {"1", "no atoms parsed"},
      {")", "unmatched ')'"},
      {"C)", "unmatched ')'"},
      {"C1)", "unmatched ')'"},
      {"C)*", "unmatched ')'"},
      {"CC l", "unexpected character 'l' at position 3"},
      {"H", "unexpected character 'H' at position 0"},
      {"C*)", "unexpected character '*' at position 1"},
      {"C]", "unexpected character ']' at position 1"},
      {"C\n", "unexpected character '\n' at position 1"},
      {"Cé", "unexpected character 'é' at position 1"},
      {"é", "unexpected character 'é' at position 0"},
      {"[ü]C€", "unexpected character '€' at position 4"},
      {"C😀", "unexpected character '😀' at position 1"},
      // Invalid UTF-8: each bad byte is one character, shown as U+FFFD.
      {"C\xff", "unexpected character '\xEF\xBF\xBD' at position 1"},
      {"[\xe2\x82]C*", "unexpected character '*' at position 5"},
      {"C%1", "bad '%' at pos 1"},
      {"C%1a", "bad '%' at pos 1"},
      {"%", "bad '%' at pos 0"},
      {"C%1[", "bad '%' at pos 1"},
      {"[é]C%1", "bad '%' at pos 4"},
      {"[😀]C%x", "bad '%' at pos 4"},
      {"[", "unclosed '['"},
      {"[C", "unclosed '['"},
      {"C[C", "unclosed '['"},
      {"C1", "unclosed ring bond(s): [1]"},
      {"1CC1", "unclosed ring bond(s): [1]"},
      {"(C1", "unclosed ring bond(s): [1]"},
      {"C1CC2C3", "unclosed ring bond(s): [1, 2, 3]"},
      {"C%99C5C%10C0", "unclosed ring bond(s): [0, 5, 10, 99]"},
  };
  for (const Case& test : cases) {
    const auto result = ingest(test.smiles);
    EXPECT_CASE(test.smiles, std::holds_alternative<IngestionError>(result));
    if (!std::holds_alternative<IngestionError>(result)) continue;
    const IngestionError& error = std::get<IngestionError>(result);
    EXPECT_CASE(test.smiles + " gave " + error.message, error.message == test.message);
    EXPECT_CASE(test.smiles, error.display() == "invalid SMILES: " + test.message);
  }
}

NATIVE_TEST(scan_follows_the_chain_branch_ring_and_bracket_rules) {
  struct ScannedAtom {
    std::uint8_t atomic_num;
    bool is_aromatic = false;
    std::uint8_t chirality = 0;
  };
  struct Case {
    std::string smiles;
    std::vector<ScannedAtom> atoms;
    std::vector<ExpectedBond> bonds;
  };
  const ScannedAtom carbon{6};
  const ScannedAtom aromatic_carbon{6, true};
  const std::vector<Case> cases = {
      {"C(C", {carbon, carbon}, {{0, 1, S}}},
      {"CCl", {carbon, {17}}, {{0, 1, S}}},
      {"Br", {{35}}, {}},
      {"BC", {{5}, carbon}, {{0, 1, S}}},
      {"C \tC/C\\C.C", {carbon, carbon, carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}, {2, 3, S}, {3, 4, S}}},
      {"NOPSFI", {{7}, {8}, {15}, {16}, {9}, {53}}, {{0, 1, S}, {1, 2, S}, {2, 3, S}, {3, 4, S}, {4, 5, S}}},
      {"bcnops", {{5, true}, {6, true}, {7, true}, {8, true}, {15, true}, {16, true}},
       {{0, 1, A}, {1, 2, A}, {2, 3, A}, {3, 4, A}, {4, 5, A}}},
      {"CC=", {carbon, carbon}, {{0, 1, S}}},
      {"=CC", {carbon, carbon}, {{0, 1, D}}},
      {"C=C", {carbon, carbon}, {{0, 1, D}}},
      {"C#N", {carbon, {7}}, {{0, 1, T}}},
      {"C:C", {carbon, carbon}, {{0, 1, A}}},
      {"Cc", {carbon, aromatic_carbon}, {{0, 1, A}}},
      {"cC", {aromatic_carbon, carbon}, {{0, 1, S}}},
      {"c-c", {aromatic_carbon, aromatic_carbon}, {{0, 1, S}}},
      {"C=#C", {carbon, carbon}, {{0, 1, T}}},
      {"C.C", {carbon, carbon}, {{0, 1, S}}},
      {"CC(C)(C)C", {carbon, carbon, carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}, {1, 3, S}, {1, 4, S}}},
      {"C(=O)O", {carbon, {8}, {8}}, {{0, 1, D}, {0, 2, S}}},
      {"C(C=)C", {carbon, carbon, carbon}, {{0, 1, S}, {0, 2, D}}},
      {"(C)C", {carbon, carbon}, {}},
      {"C1CC1", {carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}, {0, 2, S}}},
      {"c1ccccc1", std::vector<ScannedAtom>(6, aromatic_carbon),
       {{0, 1, A}, {1, 2, A}, {2, 3, A}, {3, 4, A}, {4, 5, A}, {0, 5, S}}},
      {"C=1CCCCC1", std::vector<ScannedAtom>(6, carbon),
       {{0, 1, S}, {1, 2, S}, {2, 3, S}, {3, 4, S}, {4, 5, S}, {0, 5, S}}},
      {"C1CCCCC=1", std::vector<ScannedAtom>(6, carbon),
       {{0, 1, S}, {1, 2, S}, {2, 3, S}, {3, 4, S}, {4, 5, S}, {0, 5, D}}},
      {"c1:c:c1", {aromatic_carbon, aromatic_carbon, aromatic_carbon}, {{0, 1, A}, {1, 2, A}, {0, 2, S}}},
      {"C%10CC%10", {carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}, {0, 2, S}}},
      {"C%05CC5", {carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}, {0, 2, S}}},
      // "%123" is ring number 12 followed by ring number 3.
      {"C%123C3%12", {carbon, carbon}, {{0, 1, S}, {0, 1, S}, {0, 1, S}}},
      {"C1CC1C1CC1", std::vector<ScannedAtom>(6, carbon),
       {{0, 1, S}, {1, 2, S}, {0, 2, S}, {2, 3, S}, {3, 4, S}, {4, 5, S}, {3, 5, S}}},
      {"C11", {carbon}, {{0, 0, S}}},
      {"C1C1", {carbon, carbon}, {{0, 1, S}, {0, 1, S}}},
      // A closing digit without a previous atom closes without a bond and
      // leaves the bond symbol pending for the next bond.
      {"(C1)=1CC", {carbon, carbon, carbon}, {{1, 2, D}}},
      {"[Na+]", {{11}}, {}},
      {"[Cl-]", {{17}}, {}},
      {"[Fe+2]", {{26}}, {}},
      {"[K]", {{19}}, {}},
      {"[2H]", {{1}}, {}},
      {"[13C@H]", {{6, false, 1}}, {}},
      {"[C@@H]", {{6, false, 2}}, {}},
      {"[@]", {{0, false, 1}}, {}},
      {"[C1@]", {{6}}, {}},
      {"[NH4+]", {{0}}, {}},
      {"[OH-]", {{0}}, {}},
      {"[CH4]", {{0}}, {}},
      {"[nH]", {{0, true}}, {}},
      {"[se]", {{0, true}}, {}},
      {"[U]", {{0}}, {}},
      {"[*]", {{0}}, {}},
      {"[]", {{0}}, {}},
      {"[CL][Cl][cl][xE]", {{17}, {17}, {17, true}, {54, true}}, {{0, 1, S}, {1, 2, A}, {2, 3, A}}},
      {"c[nH]c", {aromatic_carbon, {0, true}, aromatic_carbon}, {{0, 1, A}, {1, 2, A}}},
      {"[c]C[C]", {aromatic_carbon, carbon, carbon}, {{0, 1, S}, {1, 2, S}}},
      {"[Na+].[Cl-]", {{11}, {17}}, {{0, 1, S}}},
      // Unicode symbols: KELVIN SIGN lower-cases to "k"; other non-ASCII
      // letters miss the table but still count as letters for the run and
      // for the aromatic flag.
      {"[\u212A][\u212Ar]", {{19}, {36}}, {{0, 1, S}}},
      {"[é][É][\u01C5][\u00AA][\u0130]", {{0, true}, {0}, {0}, {0, true}, {0}},
       {{0, 1, S}, {1, 2, S}, {2, 3, A}, {3, 4, S}}},
      {"[Cé@]", {{0, false, 1}}, {}},
      {"[C\xff@]", {carbon}, {}},
  };
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  for (const Case& test : cases) {
    const std::optional<IngestionError> error = ingest_into(test.smiles, graph, scratch);
    const std::optional<IngestionError> scan_error = scan_into(test.smiles, scanned, scratch);
    EXPECT_CASE(test.smiles + (error ? " gave " + error->message : ""), !error);
    EXPECT_CASE(test.smiles, !scan_error);
    if (error || scan_error) continue;
    EXPECT_CASE(test.smiles, graph.atom_count() == test.atoms.size());
    for (AtomIndex index = 0; index < graph.atom_count() && index < test.atoms.size(); ++index) {
      const std::string where = test.smiles + " atom " + std::to_string(index);
      EXPECT_CASE(where, graph.atom(index).atomic_num == test.atoms[index].atomic_num);
      EXPECT_CASE(where, graph.atom(index).is_aromatic == test.atoms[index].is_aromatic);
      EXPECT_CASE(where, graph.atom(index).chirality == test.atoms[index].chirality);
      EXPECT_CASE(where, graph.atom(index).formal_charge == 0);
    }
    expect_bonds(test.smiles, graph, test.bonds);
    EXPECT_CASE(test.smiles, same_graph(graph, scanned, true));
  }
}

NATIVE_TEST(ring_membership_equals_the_per_bond_search_on_random_texts) {
  // Few ring numbers and short texts, so that bonds to itself ("C11"),
  // parallel bonds ("C1C1"), reused numbers and pieces without a bond
  // between them ("(C)C") come up often.
  const std::vector<std::string> pieces = {"C", "c", "N", "[nH]", "O", "(", ")", "(", ")", "1", "1", "2",
                                           "3", "%10", "=", "#", ".", "11"};
  std::mt19937 random(20240611);
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string smiles;
    const int length = 1 + static_cast<int>(random() % 24);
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

NATIVE_TEST(ring_membership_equals_the_per_bond_search_on_shared_corpora) {
  MolGraph graph;
  MolGraph scanned;
  IngestScratch scratch;
  for (const char* name : {"nci_5k.smi", "parser_cases.smi"}) {
    const std::vector<std::string> lines = lines_of_shared_file(name);
    if (lines.empty()) {
      std::printf("skipped: %s not found\n", name);
      continue;
    }
    for (const std::string& line : lines) check_against_definitions(line, graph, scanned, scratch);
  }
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
