// Tests of the Morgan kernel, the feature invariants and the molecular
// weight on records built by hand: the worked identifiers and counts of the
// reference toolkit, its feature flags and weights, saturation, records that
// name no atom, and the chirality scheme (a mirror image differs, a
// reordered writing does not). Then every record of
// tests/cases/morgan_rdkit_cases.txt (as RDKit reads those molecules) against
// RDKit's identifiers and weight, alone and as copies that make a molecule
// of many bonds, and a polymer-sized chain.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chemistry/molecular_weight.hpp"
#include "chemistry/smiles_reading.hpp"
#include "morgan/feature_invariants.hpp"
#include "morgan/morgan.hpp"
#include "native_test.hpp"

using namespace pirovex;
using chemistry::Atom;
using chemistry::AtomIndex;
using chemistry::Bond;
using chemistry::BondType;
using chemistry::Molecule;

namespace {

// Short names for the bond tables below; double_bond keeps its long form because double is a
// keyword.
constexpr auto single = BondType::single;
constexpr auto double_bond = BondType::double_bond;
constexpr auto aromatic = BondType::aromatic;

// The hydrogens are a count on the atom, not atoms of their own. Ring and aromatic flags keep
// their defaults, so ring members need one of the two helpers below.
Atom aliphatic(std::uint8_t element, std::uint8_t hydrogens, std::int8_t charge = 0) {
  return {.atomic_number = element, .formal_charge = charge, .hydrogens = hydrogens};
}
// For rings that are not aromatic, such as cyclopropane. The bonds between such atoms need their
// own in_ring flag.
Atom ring_atom(std::uint8_t element, std::uint8_t hydrogens) {
  return {.atomic_number = element, .hydrogens = hydrogens, .in_ring = true};
}
Atom aromatic_atom(std::uint8_t element, std::uint8_t hydrogens) {
  return {.atomic_number = element, .hydrogens = hydrogens, .aromatic = true, .in_ring = true};
}
// Element 0 makes a dummy atom: isotope(0, 2, 0) is the atom written [2*].
Atom isotope(std::uint8_t element, std::uint16_t mass_number, std::uint8_t hydrogens) {
  return {.atomic_number = element, .isotope = mass_number, .hydrogens = hydrogens};
}

// Nothing is perceived or checked here: ring and aromatic flags, hydrogen counts and bond ends go
// in as the caller wrote them, which lets a test build a malformed record too.
Molecule molecule(std::vector<Atom> atoms, std::vector<Bond> bonds = {}) {
  Molecule built;
  built.atoms = std::move(atoms);
  built.bonds = std::move(bonds);
  return built;
}

// A ring of aromatic atoms closed by aromatic bonds, atom i bonded to i + 1.
Molecule aromatic_ring(std::vector<Atom> atoms) {
  std::vector<Bond> bonds;
  for (AtomIndex i = 0; i < atoms.size(); ++i) {
    // The remainder closes the ring: with six atoms the last bond runs from 5 to 0. The final true
    // marks the bond as a ring member.
    bonds.push_back({i, static_cast<AtomIndex>((i + 1) % atoms.size()), aromatic, true});
  }
  // The atoms are moved only now, because the loop above still needs their number.
  return molecule(std::move(atoms), std::move(bonds));
}

Molecule benzene() { return aromatic_ring(std::vector<Atom>(6, aromatic_atom(6, 1))); }

// CC(=O)Oc1ccccc1C(=O)O
Molecule aspirin() {
  // Atoms are numbered in the order of the SMILES text, so the ring is atoms 4 to 9 and the bond
  // {9, 4} closes it.
  return molecule({aliphatic(6, 3), aliphatic(6, 0), aliphatic(8, 0), aliphatic(8, 0), aromatic_atom(6, 0),
                   aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1),
                   aromatic_atom(6, 0), aliphatic(6, 0), aliphatic(8, 0), aliphatic(8, 1)},
                  {{0, 1, single},
                   {1, 2, double_bond},
                   {1, 3, single},
                   {3, 4, single},
                   {4, 5, aromatic, true},
                   {5, 6, aromatic, true},
                   {6, 7, aromatic, true},
                   {7, 8, aromatic, true},
                   {8, 9, aromatic, true},
                   {9, 4, aromatic, true},
                   {9, 10, single},
                   {10, 11, double_bond},
                   {10, 12, single}});
}

// [2H]C([2H])([2H])[2H]: the hydrogens are atoms.
Molecule tetradeuteromethane() {
  // The carbon's own hydrogen count is 0, since its four hydrogens stand in the record as atoms;
  // giving both would count them twice.
  return molecule({isotope(1, 2, 0), aliphatic(6, 0), isotope(1, 2, 0), isotope(1, 2, 0), isotope(1, 2, 0)},
                  {{0, 1, single}, {1, 2, single}, {1, 3, single}, {1, 4, single}});
}

// Alanine written C[C@H](N)C(=O)O (L); `clockwise` writes C[C@@H](N)C(=O)O (D).
Molecule alanine(bool clockwise) {
  Molecule built = molecule({aliphatic(6, 3), aliphatic(6, 1), aliphatic(7, 2), aliphatic(6, 0), aliphatic(8, 0),
                             aliphatic(8, 1)},
                            {{0, 1, single}, {1, 2, single}, {1, 3, single}, {3, 4, double_bond}, {3, 5, single}});
  // The neighbours stand in the order of the SMILES text: the carbon before the centre, the
  // bracket hydrogen, the nitrogen, the carboxyl carbon. The winding means nothing without that
  // order.
  built.tetrahedral_centres.push_back(
      {1, {0, chemistry::implicit_hydrogen, 2, 3},
       clockwise ? chemistry::Winding::clockwise : chemistry::Winding::anticlockwise});
  return built;
}

// L-alanine written the other way round: N[C@@H](C)C(=O)O.
Molecule alanine_from_nitrogen() {
  Molecule built = molecule({aliphatic(7, 2), aliphatic(6, 1), aliphatic(6, 3), aliphatic(6, 0), aliphatic(8, 0),
                             aliphatic(8, 1)},
                            {{0, 1, single}, {1, 2, single}, {1, 3, single}, {3, 4, double_bond}, {3, 5, single}});
  // Against alanine(false) the methyl and the nitrogen have changed places in the neighbour list.
  // One exchange flips the winding, so clockwise here is the same molecule as anticlockwise there.
  built.tetrahedral_centres.push_back({1, {0, chemistry::implicit_hydrogen, 2, 3}, chemistry::Winding::clockwise});
  return built;
}

// F/C=C/F (trans) or F/C=C\F (cis).
Molecule difluoroethene(chemistry::Configuration configuration) {
  Molecule built = molecule({aliphatic(9, 0), aliphatic(6, 1), aliphatic(6, 1), aliphatic(9, 0)},
                            {{0, 1, single}, {1, 2, double_bond}, {2, 3, single}});
  // Bond 1 is the double bond. Atoms 0 and 3, the fluorines, are the neighbours that the
  // configuration relates: one on the begin side, one on the end side.
  built.stereo_double_bonds.push_back({1, 0, 3, configuration});
  return built;
}

// The same molecule with atom i moved to order[i], the bonds listed in
// reverse and each written from its other end.
Molecule renumbered(const Molecule& original, const std::vector<AtomIndex>& order) {
  Molecule moved;
  moved.atoms.resize(original.atoms.size());
  // order maps an old index to its new one and must be a permutation, or some atoms would be
  // overwritten and others left at their defaults.
  for (AtomIndex i = 0; i < original.atoms.size(); ++i) moved.atoms[order[i]] = original.atoms[i];
  const auto bond_count = static_cast<chemistry::BondIndex>(original.bonds.size());
  // Counts down without letting the unsigned index pass below 0. Bond b ends up at bond_count - 1
  // - b, the formula the stereo bonds use further down: of four bonds, bond 0 becomes bond 3.
  for (chemistry::BondIndex b = bond_count; b-- > 0;) {
    const Bond& bond = original.bonds[b];
    moved.bonds.push_back({order[bond.end], order[bond.begin], bond.type, bond.in_ring});
  }
  // A centre is copied, then its atoms are renamed in place. The neighbours keep their sequence,
  // so the winding still holds and is not touched.
  for (chemistry::TetrahedralCentre centre : original.tetrahedral_centres) {
    centre.atom = order[centre.atom];
    for (AtomIndex& neighbour : centre.neighbours) {
      // implicit_hydrogen is a marker, not an atom, and must not be used as an index into order.
      if (neighbour != chemistry::implicit_hydrogen) neighbour = order[neighbour];
    }
    moved.tetrahedral_centres.push_back(centre);
  }
  for (const chemistry::StereoDoubleBond& stereo : original.stereo_double_bonds) {
    // The reversed bond runs from the old end: its neighbours swap roles.
    moved.stereo_double_bonds.push_back({bond_count - 1 - stereo.bond, order[stereo.end_neighbour],
                                         order[stereo.begin_neighbour], stereo.configuration});
  }
  return moved;
}

// An order that reverses the atoms and rotates them by a third.
std::vector<AtomIndex> scrambled_order(std::size_t count) {
  std::vector<AtomIndex> order(count);
  // For six atoms this gives 1, 0, 5, 4, 3, 2. The remainder keeps it a permutation for any count.
  for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<AtomIndex>((count - 1 - i + count / 3) % count);
  return order;
}

// Writes one row with a writer of its own, so the result can serve as the reference for tests that
// reuse writers or pass neighbour lists.
std::vector<std::uint8_t> row_of(const Molecule& built, MorganOptions options, std::size_t nbits = 2048) {
  // Filled with a nonzero pattern, so that a position the writer leaves untouched shows up as a
  // wrong value instead of passing for an empty one.
  std::vector<std::uint8_t> row(nbits, 0xAA);
  MorganWriter writer;
  // The writer returns a value only when it refuses the record, so no value means the row was
  // written.
  const auto malformed = writer.write_row(built, options, row);
  EXPECT(!malformed.has_value());
  return row;
}

std::size_t on_bits(const std::vector<std::uint8_t>& row) {
  return static_cast<std::size_t>(std::ranges::count_if(row, [](std::uint8_t value) { return value != 0; }));
}

// The occurrence counts of identifiers folded into nbits positions, saturating.
std::vector<std::uint8_t> folded_counts(const std::map<std::uint32_t, unsigned>& identifiers, std::size_t nbits) {
  std::vector<std::uint8_t> row(nbits, 0);
  for (const auto& [identifier, count] : identifiers) {
    std::uint8_t& position = row[identifier % nbits];
    // Identifiers that fold onto one position add up there: 250 and 10 give 255. The sum is formed
    // as unsigned, so it is clamped before it is narrowed and cannot wrap. Clamping at each step
    // gives the same as clamping the total, since counts only grow.
    position = static_cast<std::uint8_t>(std::min(255u, position + count));
  }
  return row;
}

// Works on its own copy, so the caller's count row stays as it was.
std::vector<std::uint8_t> as_bits(std::vector<std::uint8_t> row) {
  for (std::uint8_t& value : row) value = value != 0 ? 1 : 0;
  return row;
}

}  // namespace

// Unfolded identifiers with their counts, seen through a wide count row.
NATIVE_TEST(morgan_identifiers_are_the_reference_toolkits) {
  struct Case {
    const char* name;
    Molecule built;
    std::uint32_t radius;
    std::map<std::uint32_t, unsigned> identifiers;
  };
  // An environment is counted once for each distinct set of bonds. In CC both atoms give the
  // layer-0 identifier, but their layer-1 environments hold the same single bond, so that
  // identifier counts 1. In C1CC1 three atoms reach two bonds each, and the next layer covers the
  // whole ring once; the higher layers up to 4 add nothing.
  const Case cases[] = {
      {"C", molecule({aliphatic(6, 4)}), 2, {{2246733040u, 1}}},
      {"CC", molecule({aliphatic(6, 3), aliphatic(6, 3)}, {{0, 1, single}}), 2, {{2246728737u, 2}, {3545175291u, 1}}},
      {"CCO layer 0", molecule({aliphatic(6, 3), aliphatic(6, 2), aliphatic(8, 1)}, {{0, 1, single}, {1, 2, single}}),
       0, {{2246728737u, 1}, {2245384272u, 1}, {864662311u, 1}}},
      {"CCO",
       molecule({aliphatic(6, 3), aliphatic(6, 2), aliphatic(8, 1)}, {{0, 1, single}, {1, 2, single}}),
       2,
       {{864662311u, 1}, {1535166686u, 1}, {2245384272u, 1}, {2246728737u, 1}, {3542456614u, 1}, {4018048386u, 1}}},
      {"benzene", benzene(), 2, {{98513984u, 6}, {2763854213u, 6}, {3218693969u, 6}}},
      {"C1CC1", molecule({ring_atom(6, 2), ring_atom(6, 2), ring_atom(6, 2)},
                         {{0, 1, single, true}, {1, 2, single, true}, {2, 0, single, true}}),
       4, {{171200514u, 1}, {2142032900u, 3}, {2968968094u, 3}}},
      {"CC(C)C", molecule({aliphatic(6, 3), aliphatic(6, 1), aliphatic(6, 3), aliphatic(6, 3)},
                          {{0, 1, single}, {1, 2, single}, {1, 3, single}}),
       2, {{1511968919u, 1}, {2245273601u, 1}, {2246728737u, 3}, {3537119515u, 3}}},
      // Bondless atoms give their layer-0 identifiers only.
      {"[Na+].[Cl-]", molecule({aliphatic(11, 0, 1), aliphatic(17, 0, -1)}), 2,
       {{3737048253u, 1}, {3855292234u, 1}}},
      // Hydrogen atoms count among the carbon's hydrogens, as in methane.
      {"[2H]C([2H])([2H])[2H]", tetradeuteromethane(), 2,
       {{2246733040u, 1}, {2822429678u, 1}, {3321496779u, 4}, {4277593707u, 4}}},
      // The mass term truncates: 13.003 - 12.011 counts 0, 14.003 - 12.011 counts 1.
      {"[13CH4]", molecule({isotope(6, 13, 4)}), 2, {{2246733040u, 1}}},
      {"[14CH4]", molecule({isotope(6, 14, 4)}), 2, {{2246733047u, 1}}},
  };
  // 1048576 positions keep identifiers far more apart than a usual row does. The expectation is
  // folded in the same way, so two that still met would add up on both sides.
  constexpr std::size_t nbits = std::size_t{1} << 20;
  for (const Case& test : cases) {
    const std::vector<std::uint8_t> row = row_of(test.built, {.radius = test.radius, .counts = true}, nbits);
    EXPECT_CASE(test.name, row == folded_counts(test.identifiers, nbits));
  }
}

NATIVE_TEST(aspirin_has_the_reference_on_bit_counts) {
  // Empty options mean bits, radius 2, no features and no chirality; the comparison with RDKit's
  // records further down relies on the same defaults.
  EXPECT(on_bits(row_of(aspirin(), {})) == 24);
  EXPECT(on_bits(row_of(aspirin(), {.features = true})) == 22);
  // A bit row is the count row's nonzero positions, at any width.
  for (const std::size_t nbits : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{2048}}) {
    // At width 1 every identifier shares the one position. 7 and 1000 are not powers of two, so
    // the folding has to be a true remainder and not a bit mask.
    const auto bits = row_of(aspirin(), {}, nbits);
    EXPECT(bits == as_bits(row_of(aspirin(), {.counts = true}, nbits)));
  }
}

NATIVE_TEST(counts_saturate_at_255) {
  // 300 bondless methanes: one identifier 300 times.
  const Molecule methanes = molecule(std::vector<Atom>(300, aliphatic(6, 4)));
  const auto row = row_of(methanes, {.counts = true}, 64);
  // The identifier folds to position 48. A count kept in a byte without clamping would wrap to 300
  // - 256 = 44.
  EXPECT(row[2246733040u % 64] == 255);
  // Also shows that the other 63 positions were cleared, since row_of hands over a row filled with
  // a nonzero value.
  EXPECT(on_bits(row) == 1);
}

NATIVE_TEST(feature_invariants_flag_the_reference_atoms) {
  struct Case {
    const char* name;
    Molecule built;
    std::vector<std::uint32_t> masks;
  };
  // A mask is a sum of one-bit flags, one mask per atom in record order. The nitrogen of CCN has
  // 19 = 16 + 2 + 1, while that of CC(=O)N keeps only the 1. The aromatic atoms here all carry 4,
  // alone or with another flag: 5 = 4 + 1 and 6 = 4 + 2.
  const Case cases[] = {
      {"CC(=O)O", molecule({aliphatic(6, 3), aliphatic(6, 0), aliphatic(8, 0), aliphatic(8, 1)},
                           {{0, 1, single}, {1, 2, double_bond}, {1, 3, single}}),
       {0, 32, 2, 1}},
      {"CC(=O)[O-]", molecule({aliphatic(6, 3), aliphatic(6, 0), aliphatic(8, 0), aliphatic(8, 0, -1)},
                              {{0, 1, single}, {1, 2, double_bond}, {1, 3, single}}),
       {0, 32, 2, 2}},
      {"c1cc[nH]c1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(7, 1),
                      aromatic_atom(6, 1)}),
       {4, 4, 4, 5, 4}},
      {"c1ccncc1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(7, 0),
                      aromatic_atom(6, 1), aromatic_atom(6, 1)}),
       {4, 4, 4, 6, 4, 4}},
      {"c1ccoc1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(8, 0),
                      aromatic_atom(6, 1)}),
       {4, 4, 4, 6, 4}},
      // An aromatic n one c away takes the o's acceptor flag.
      {"c1cocn1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(8, 0), aromatic_atom(6, 1),
                      aromatic_atom(7, 0)}),
       {4, 4, 4, 4, 6}},
      {"CCN", molecule({aliphatic(6, 3), aliphatic(6, 2), aliphatic(7, 2)}, {{0, 1, single}, {1, 2, single}}),
       {0, 0, 19}},
      {"CC(=O)N", molecule({aliphatic(6, 3), aliphatic(6, 0), aliphatic(8, 0), aliphatic(7, 2)},
                           {{0, 1, single}, {1, 2, double_bond}, {1, 3, single}}),
       {0, 0, 2, 1}},
      {"CO", molecule({aliphatic(6, 3), aliphatic(8, 1)}, {{0, 1, single}}), {0, 3}},
      {"CN(C)C", molecule({aliphatic(6, 3), aliphatic(7, 0), aliphatic(6, 3), aliphatic(6, 3)},
                          {{0, 1, single}, {1, 2, single}, {1, 3, single}}),
       {0, 18, 0, 0}},
      {"[NH4+]", molecule({aliphatic(7, 4, 1)}), {17}},
      {"C[N+](C)(C)C",
       molecule({aliphatic(6, 3), aliphatic(7, 0, 1), aliphatic(6, 3), aliphatic(6, 3), aliphatic(6, 3)},
                {{0, 1, single}, {1, 2, single}, {1, 3, single}, {1, 4, single}}),
       {0, 16, 0, 0, 0}},
      {"Cl", molecule({aliphatic(17, 1)}), {8}},
      // A hydrogen kept as an atom counts as the O's one hydrogen.
      {"[2H]OC", molecule({isotope(1, 2, 0), aliphatic(8, 0), aliphatic(6, 3)}, {{0, 1, single}, {1, 2, single}}),
       {0, 3, 0}},
  };
  for (const Case& test : cases) {
    chemistry::reading::Neighbours neighbours;
    // The neighbour lists have to be built from the same record before the invariants are taken,
    // as feature_invariants receives them ready made.
    neighbours.build(test.built);
    std::vector<std::uint32_t> masks(test.built.atoms.size());
    feature_invariants(test.built, neighbours, masks);
    EXPECT_CASE(test.name, masks == test.masks);
  }
}

NATIVE_TEST(molecular_weight_is_the_reference_toolkits) {
  struct Case {
    const char* name;
    Molecule built;
    double weight;  // RDKit's MolWt
  };
  // Unlabelled atoms and counted hydrogens weigh their standard atomic weight, labelled atoms the
  // mass of their isotope: [13CH4] is 13.00335484 + 4 * 1.008 = 17.03535484. A dummy atom adds
  // nothing, with or without a mass number, so *C and [2*]C both weigh 12.011 + 3 * 1.008 =
  // 15.035. Charges do not change a weight.
  const Case cases[] = {
      {"c1cc[nH]c1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(7, 1),
                      aromatic_atom(6, 1)}),
       67.091},
      {"c1ccncc1",
       aromatic_ring({aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(6, 1), aromatic_atom(7, 0),
                      aromatic_atom(6, 1), aromatic_atom(6, 1)}),
       79.102},
      {"CS(C)=O", molecule({aliphatic(6, 3), aliphatic(16, 0), aliphatic(6, 3), aliphatic(8, 0)},
                           {{0, 1, single}, {1, 2, single}, {1, 3, double_bond}}),
       78.136},
      {"[Na+].[Cl-]", molecule({aliphatic(11, 0, 1), aliphatic(17, 0, -1)}), 58.443},
      {"[2H]O[2H]", molecule({isotope(1, 2, 0), aliphatic(8, 0), isotope(1, 2, 0)}, {{0, 1, single}, {1, 2, single}}),
       20.027203556},
      {"[13CH4]", molecule({isotope(6, 13, 4)}), 17.03535484},
      {"[2H]C([2H])([2H])[2H]", tetradeuteromethane(), 20.067407112},
      {"[HH]", molecule({aliphatic(1, 1)}), 2.016},
      {"[H+]", molecule({aliphatic(1, 0, 1)}), 1.008},
      {"*C", molecule({isotope(0, 0, 0), aliphatic(6, 3)}, {{0, 1, single}}), 15.035},
      {"[2*]C", molecule({isotope(0, 2, 0), aliphatic(6, 3)}, {{0, 1, single}}), 15.035},
      // A mass number the isotope table lacks weighs itself.
      {"[99C]", molecule({isotope(6, 99, 0)}), 99.0},
      {"aspirin", aspirin(), 180.159},
  };
  for (const Case& test : cases) {
    // A small tolerance, because a floating-point sum depends on the order in which the atoms are
    // added.
    EXPECT_CASE(test.name, std::fabs(chemistry::molecular_weight(test.built) - test.weight) < 1e-9);
  }
}

NATIVE_TEST(records_that_name_no_atom_are_refused) {
  // The record has one atom, index 0, so the bond's end at 1 is the first index outside it.
  Molecule bond_outside = molecule({aliphatic(6, 4)}, {{0, 1, single}});
  Molecule loop = molecule({aliphatic(6, 4)}, {{0, 0, single}});
  Molecule centre_outside = alanine(false);
  // Alanine has atoms 0 to 5, so 6 is one past the last.
  centre_outside.tetrahedral_centres[0].neighbours[3] = 6;
  Molecule stereo_outside = difluoroethene(chemistry::Configuration::cis);
  // The record has bonds 0 to 2, so 3 is one past the last. Its atoms are all valid; only the bond
  // index is wrong.
  stereo_outside.stereo_double_bonds[0].bond = 3;
  MorganWriter writer;
  for (const Molecule* malformed : {&bond_outside, &loop, &centre_outside, &stereo_outside}) {
    std::vector<std::uint8_t> row(64, 7);
    // Two of the four records are wrong only in their stereo entries, so the option that uses
    // those entries is on. One writer takes all four, one after another.
    EXPECT(writer.write_row(*malformed, {.chirality = true}, row).has_value());
  }
}

// A writer's buffers hold nothing from one row to the next, also when a
// second writer on the thread takes fresh ones.
NATIVE_TEST(rows_do_not_depend_on_earlier_rows) {
  const auto alone = row_of(benzene(), {.counts = true});
  MorganWriter outer;
  std::vector<std::uint8_t> row(2048);
  // Aspirin at radius 6 with chirality leaves more behind in the buffers than benzene needs, so a
  // leftover would show in the benzene rows below.
  EXPECT(!outer.write_row(aspirin(), {.radius = 6, .chirality = true}, row).has_value());
  {
    // Made while outer is still alive and has already written a row, so the two writers exist on
    // one thread at the same time.
    MorganWriter inner;
    EXPECT(!inner.write_row(benzene(), {.counts = true}, row).has_value());
    EXPECT(row == alone);
  }
  // outer must still work after inner is gone, and after a larger molecule with other options.
  EXPECT(!outer.write_row(benzene(), {.counts = true}, row).has_value());
  EXPECT(row == alone);
}

NATIVE_TEST(chirality_tells_mirror_images_apart_and_not_writings) {
  const MorganOptions chiral{.chirality = true};
  const auto l_alanine = row_of(alanine(false), chiral);
  EXPECT(row_of(alanine(true), chiral) != l_alanine);
  EXPECT(row_of(alanine_from_nitrogen(), chiral) == l_alanine);
  // Without the chirality option the centre's winding must have no effect, so the two mirror
  // images share one row.
  EXPECT(row_of(alanine(true), {}) == row_of(alanine(false), {}));
  // A marked centre changes the bits.
  EXPECT(row_of(alanine(false), {}) != l_alanine);

  const auto trans = row_of(difluoroethene(chemistry::Configuration::trans), chiral);
  EXPECT(row_of(difluoroethene(chemistry::Configuration::cis), chiral) != trans);

  // Both windings and both configurations are renumbered. A scheme that leaned on atom indices or
  // on bond direction could pass for one of a pair and fail for the other.
  for (const Molecule& built : {alanine(false), alanine(true), difluoroethene(chemistry::Configuration::trans),
                                difluoroethene(chemistry::Configuration::cis)}) {
    const auto order = scrambled_order(built.atoms.size());
    for (const bool counts : {false, true}) {
      const MorganOptions options{.radius = 3, .chirality = true, .counts = counts};
      EXPECT(row_of(renumbered(built, order), options) == row_of(built, options));
    }
  }
}

namespace {

// One molecule of the case file: its record and what RDKit gives for it. The layer is part of the
// key, so one table serves every radius up to the largest it holds.
struct Expected {
  std::string smiles;
  Molecule record;
  // (identifier, layer) -> count
  std::map<std::pair<std::uint32_t, unsigned>, unsigned> ecfp;
  std::map<std::pair<std::uint32_t, unsigned>, unsigned> fcfp;
  double weight = 0.0;
};

// Splits the rest of a line at white space, then each token at ':' if it has one and at ','
// otherwise: "7:0:2" and "7,0,2" both give {7, 0, 2}. long long holds a full 32-bit identifier as
// well as negative charges and markers.
std::vector<std::vector<long long>> tuples(std::istringstream& line) {
  std::vector<std::vector<long long>> items;
  std::string token;
  while (line >> token) {
    std::vector<long long> values;
    std::istringstream fields(token);
    std::string field;
    while (std::getline(fields, field, token.find(':') != std::string::npos ? ':' : ',')) {
      values.push_back(std::stoll(field));
    }
    items.push_back(std::move(values));
  }
  return items;
}

// A "mol" line opens a case and the lines after it fill that case, so a case has to begin with its
// "mol" line.
std::vector<Expected> rdkit_cases() {
  std::ifstream file(native_test::case_file("morgan_rdkit_cases.txt"));
  std::vector<Expected> cases;
  std::string text;
  while (std::getline(file, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "mol") {
      cases.emplace_back();
      line >> cases.back().smiles;
      continue;
    }
    // Taken afresh for each line, because the vector may move its cases when the next "mol" line
    // adds one.
    Expected& current = cases.back();
    Molecule& record = current.record;
    if (key == "weight") {
      line >> current.weight;
      continue;
    }
    for (const std::vector<long long>& v : tuples(line)) {
      if (key == "atoms") {
        // The tuple 6,0,0,1,0,1,1 is an aromatic ring carbon with one hydrogen, no charge, no
        // isotope and no radical electron.
        record.atoms.push_back({.atomic_number = static_cast<std::uint8_t>(v[0]),
                                .isotope = static_cast<std::uint16_t>(v[1]),
                                .formal_charge = static_cast<std::int8_t>(v[2]),
                                .hydrogens = static_cast<std::uint8_t>(v[3]),
                                .radical_electrons = static_cast<std::uint8_t>(v[4]),
                                .aromatic = v[5] != 0,
                                .in_ring = v[6] != 0});
      } else if (key == "bonds") {
        // The third number is cast straight to BondType, so the file must use the enumerators' own
        // values.
        record.bonds.push_back({static_cast<AtomIndex>(v[0]), static_cast<AtomIndex>(v[1]),
                                static_cast<BondType>(v[2]), v[3] != 0});
      } else if (key == "centres") {
        chemistry::TetrahedralCentre centre{.atom = static_cast<AtomIndex>(v[0])};
        for (std::size_t i = 0; i < 4; ++i) {
          // A negative number in the file stands for the implicit hydrogen, which has no atom
          // index.
          centre.neighbours[i] = v[1 + i] < 0 ? chemistry::implicit_hydrogen : static_cast<AtomIndex>(v[1 + i]);
        }
        centre.winding = v[5] != 0 ? chemistry::Winding::clockwise : chemistry::Winding::anticlockwise;
        record.tetrahedral_centres.push_back(centre);
      } else if (key == "stereo") {
        record.stereo_double_bonds.push_back(
            {static_cast<chemistry::BondIndex>(v[0]), static_cast<AtomIndex>(v[1]), static_cast<AtomIndex>(v[2]),
             v[3] != 0 ? chemistry::Configuration::trans : chemistry::Configuration::cis});
      } else {
        // Every key not handled above comes here; ecfp4 fills one table and any other key the fcfp
        // one.
        auto& identifiers = key == "ecfp4" ? current.ecfp : current.fcfp;
        identifiers[{static_cast<std::uint32_t>(v[0]), static_cast<unsigned>(v[1])}] = static_cast<unsigned>(v[2]);
      }
    }
  }
  return cases;
}

// The identifiers of layers up to `radius`, with their counts.
std::map<std::uint32_t, unsigned> up_to(const std::map<std::pair<std::uint32_t, unsigned>, unsigned>& identifiers,
                                        unsigned radius) {
  std::map<std::uint32_t, unsigned> kept;
  for (const auto& [key, count] : identifiers) {
    // An identifier may occur in more than one layer, and its counts are added: 2 in layer 1 and 3
    // in layer 2 make 2 at radius 1 and 5 at radius 2.
    if (key.second <= radius) kept[key.first] += count;
  }
  return kept;
}

}  // namespace

NATIVE_TEST(rdkit_records_give_rdkits_fingerprints_and_weight) {
  const std::vector<Expected> cases = rdkit_cases();
  // If the file could not be opened the list would be empty, and the loop below would pass without
  // checking anything.
  EXPECT(cases.size() >= 100);
  for (const Expected& test : cases) {
    const char* name = test.smiles.c_str();
    const Molecule& record = test.record;
    const auto ecfp2 = up_to(test.ecfp, 2);
    EXPECT_CASE(name, row_of(record, {}) == as_bits(folded_counts(ecfp2, 2048)));
    EXPECT_CASE(name, row_of(record, {.counts = true}, 1009) == folded_counts(ecfp2, 1009));
    // Radius 4 needs the table to hold layers 3 and 4 as well, although its key in the file is
    // ecfp4.
    EXPECT_CASE(name, row_of(record, {.radius = 4, .counts = true}, 4096) == folded_counts(up_to(test.ecfp, 4), 4096));
    EXPECT_CASE(name, row_of(record, {.radius = 1}) == as_bits(folded_counts(up_to(test.ecfp, 1), 2048)));
    EXPECT_CASE(name, row_of(record, {.features = true}) == as_bits(folded_counts(up_to(test.fcfp, 2), 2048)));
    // The tolerance grows with the weight, since these molecules differ widely in size.
    EXPECT_CASE(name, std::fabs(chemistry::molecular_weight(record) - test.weight) <= 1e-9 * test.weight);
    // The file has no chiral identifiers to compare with, so records with stereo entries are
    // checked against themselves: a renumbered writing must give the same row.
    if (!record.tetrahedral_centres.empty() || !record.stereo_double_bonds.empty()) {
      const MorganOptions chiral{.radius = 3, .chirality = true, .counts = true};
      EXPECT_CASE(name, row_of(renumbered(record, scrambled_order(record.atoms.size())), chiral) ==
                            row_of(record, chiral));
    }
  }
}

namespace {

// `count` copies of `original`, not bonded to each other.
Molecule copies(const Molecule& original, std::size_t count) {
  Molecule joined;
  for (std::size_t copy = 0; copy < count; ++copy) {
    // Both bases are read before this copy is appended. For a molecule of three atoms the second
    // copy starts at 3, and its bond 0-1 becomes 3-4.
    const auto atom_base = static_cast<AtomIndex>(joined.atoms.size());
    const auto bond_base = static_cast<chemistry::BondIndex>(joined.bonds.size());
    joined.atoms.insert(joined.atoms.end(), original.atoms.begin(), original.atoms.end());
    for (Bond bond : original.bonds) {
      bond.begin += atom_base;
      bond.end += atom_base;
      joined.bonds.push_back(bond);
    }
    for (chemistry::TetrahedralCentre centre : original.tetrahedral_centres) {
      centre.atom += atom_base;
      for (AtomIndex& neighbour : centre.neighbours) {
        // The marker for an implicit hydrogen stays as it is; shifted, it would no longer be
        // recognised.
        if (neighbour != chemistry::implicit_hydrogen) neighbour += atom_base;
      }
      joined.tetrahedral_centres.push_back(centre);
    }
    for (chemistry::StereoDoubleBond stereo : original.stereo_double_bonds) {
      // A stereo entry names its double bond by index, so it moves by the number of bonds, while
      // its neighbours move by the number of atoms.
      stereo.bond += bond_base;
      stereo.begin_neighbour += atom_base;
      stereo.end_neighbour += atom_base;
      joined.stereo_double_bonds.push_back(stereo);
    }
  }
  return joined;
}

std::map<std::uint32_t, unsigned> times(std::map<std::uint32_t, unsigned> identifiers, unsigned factor) {
  // The products are not clamped here; folded_counts does that after identifiers sharing a
  // position have been added.
  for (auto& [identifier, count] : identifiers) count *= factor;
  return identifiers;
}

// A chain of `length` carbons.
Molecule alkane(std::size_t length) {
  Molecule chain;
  // Every carbon starts as a CH2 and the two ends are then made CH3. The length must be at least
  // 1, as front() and back() need an atom.
  chain.atoms.assign(length, aliphatic(6, 2));
  chain.atoms.front().hydrogens = chain.atoms.back().hydrogens = 3;
  for (AtomIndex atom = 1; atom < length; ++atom) chain.bonds.push_back({atom - 1, atom, single});
  return chain;
}

}  // namespace

// Copies of one molecule share no bond, so each copy keeps the identifiers
// it has alone: enough copies to pass 64 and 256 bonds, where the kernel
// holds its bond sets differently, must count every identifier of the
// molecule that many times, with the atoms and bonds reordered.
NATIVE_TEST(molecules_of_many_bonds_give_the_identifiers_of_their_parts) {
  for (const Expected& test : rdkit_cases()) {
    const std::size_t bonds = test.record.bonds.size();
    // A record without bonds cannot be brought past the limits by copying, and the division below
    // would be by zero.
    if (bonds == 0) continue;
    for (const std::size_t beyond : {std::size_t{64}, std::size_t{256}}) {
      // The added 1 takes the total past the limit even when the division is exact: 13 bonds give
      // 5 copies with 65 bonds for 64, and 20 copies with 260 bonds for 256.
      const auto count = static_cast<unsigned>(beyond / bonds + 1);
      const Molecule joined = copies(test.record, count);
      const Molecule record = renumbered(joined, scrambled_order(joined.atoms.size()));
      const char* name = test.smiles.c_str();
      EXPECT_CASE(name, row_of(record, {.radius = 4, .counts = true}, 4096) ==
                            folded_counts(times(up_to(test.ecfp, 4), count), 4096));
      EXPECT_CASE(name, row_of(record, {.features = true, .counts = true}) ==
                            folded_counts(times(up_to(test.fcfp, 2), count), 2048));
      const MorganOptions chiral{.radius = 3, .chirality = true, .counts = true};
      std::vector<std::uint8_t> expected = row_of(test.record, chiral);
      // There are no chiral reference identifiers, so the row of the single molecule is scaled
      // instead. This holds position by position because copies fold alike, and a position already
      // at 255 stays at 255.
      for (std::uint8_t& position : expected) position = static_cast<std::uint8_t>(std::min(255u, position * count));
      EXPECT_CASE(name, row_of(record, chiral) == expected);
    }
  }
}

// The reading hands its own neighbour lists on; they must be those of the
// record it leaves (hydrogens folded, stereo recorded), or the rows would
// differ from those of the record alone.
NATIVE_TEST(rows_from_the_readings_neighbour_lists_are_those_of_the_record_alone) {
  const std::vector<MorganOptions> option_sets = {
      {}, {.radius = 3, .counts = true}, {.features = true}, {.radius = 3, .chirality = true, .counts = true}};
  // Scratch and molecule are shared by all the texts, so anything left from a longer one would
  // show in the next; the last text is a single atom.
  chemistry::ReadingScratch scratch;
  Molecule molecule;
  for (const char* text : {"CC(=O)Oc1ccccc1C(=O)O", "[H]OC([H])([H])[C@@H](N)C(=O)[O-].[Na+]", "F/C=C/[13CH2]Cl",
                           "c1ccc2[nH]ccc2c1", "[2H]C([2H])([2H])S(=O)(=O)N1CCCC1", "[Cu+2].[O-]C(=O)C", "C"}) {
    // scratch.neighbours() is used below for the record of this reading, so each text is read and
    // its rows are written before the next text is read.
    EXPECT_CASE(text, !chemistry::read_smiles(text, molecule, scratch).has_value());
    for (const MorganOptions& options : option_sets) {
      std::vector<std::uint8_t> row(2048, 0xAA);
      MorganWriter writer;
      EXPECT_CASE(text, !writer.write_row(molecule, scratch.neighbours(), options, row).has_value());
      // row_of passes the record without neighbour lists, which makes it the reference for the row
      // written from the reading's own lists.
      EXPECT_CASE(text, row == row_of(molecule, options));
    }
  }
}

// A polymer-sized record takes memory by its environments, not by atoms
// times bonds; its distinct environments are those of a short chain.
NATIVE_TEST(a_chain_of_200000_atoms_has_the_bits_of_a_short_one) {
  // Bits only, since the counts would differ. At radius 3 an environment reaches three atoms to
  // either side, so a chain of 20 already has both the environments near an end and the one from
  // the middle, which the long chain merely repeats.
  EXPECT(row_of(alkane(200000), {.radius = 3}) == row_of(alkane(20), {.radius = 3}));
}
