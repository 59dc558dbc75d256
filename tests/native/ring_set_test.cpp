// Tests of ring membership, which the ring closures of the text give, also
// when a closure joins two parts of the text; and of the ring set of systems
// of three or more rings, peeled apart ring by ring or searched: the sizes
// of the symmetrised smallest set that the reference toolkit gives, and
// every ring a closed walk over its bonds. Shapes with chains of every
// length between branch atoms, none at all (cubane), bridged and fused ones,
// rings on a spiro atom, a bond in three rings, and a ring whose every bond
// lies in a smaller one, which stays out; and the order of the set where
// rings tie on size and lowest atom.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chemistry/reading_stages.hpp"
#include "native_test.hpp"

using namespace pirovex::chemistry;

namespace {

struct RingCase {
  std::string_view smiles;
  std::string_view sizes;  // ascending, comma-separated
};

constexpr RingCase ring_cases[] = {
    {"C12C3C4C1C5C2C3C45", "4,4,4,4,4,4"},
    {"C1C2CC3CC1CC(C2)C3", "6,6,6,6"},
    {"c1cc2ccc3cccc4ccc(c1)c2c34", "6,6,6,6"},
    {"c1ccc2c(c1)ccc1ccccc12", "6,6,6"},
    {"C1CCC2C(C1)CCC1C2CCC2CCCC12", "5,6,6,6"},
    {"C1CC2CCC3CCCC4CCC(C1)C2C34", "6,6,6,6"},
    {"C1CC23CCC4(CC1)CCC2(CC3)CC4", "4,6,7,7,8"},
    {"C1C2CC3CC1C3C2", "4,5,5"},
    {"c1cc2cccc3c4cccc5cccc(c(c1)c23)c54", "6,6,6,6,6"},
    {"C1CC2CC3CC4CC5CC1C2C3C45", "4,5,5,5,6"},
    {"c1ccc2cc3ccccc3cc2c1", "6,6,6"},
    {"C1CCC2(C1)CCc1ccccc1C2", "5,6,6"},
    {"C1CCC23CCCCC2(C1)CCCC3", "6,6,6"},
    {"C123C4(C5(C6(C7(C1(C7)C2)C6)C5)C4)C3", "3,3,3,3,3,3"},
};

struct MemberCase {
  std::string_view smiles;
  std::string_view ring_bonds;  // per bond in text order: 1 on a ring
};

constexpr MemberCase member_cases[] = {
    {"CCO", "00"},
    {"C1CC1", "111"},
    {"C1CCC1CC2CC2", "111100111"},
    {"C1CC.C1", "000"},
    {"CC.C1CC1", "0111"},
    {"C1CC1.CC1CC1", "1110111"},
    {"C1CC2.C1CC2", "111111"},
    {"C1CC2.C1CC2.C3CC3", "111111111"},
    {"[H]C1CC1", "111"},
    {"C1CC[H]1", "1111"},
};

// The ring set's order, by size and then atoms, where rings tie on size and
// lowest atom: fused, spiro, peeled and searched systems, single rings,
// and parts, also joined by closures.
struct OrderCase {
  std::string_view smiles;
  std::string_view rings;  // each ring's atoms in ring order, rings split by '|'
};

constexpr OrderCase order_cases[] = {
    {"C12CCCC1CCC2", "0 4 3 2 1|0 4 5 6 7"},
    {"C12(CCC1)CCC2", "0 1 2 3|0 4 5 6"},
    {"C1CC2(C1)CCC2", "2 1 0 3|2 4 5 6"},
    {"C1CC2CC1CC2", "2 3 4 0 1|2 3 4 5 6"},
    {"C12CCC1C1CCC21", "3 2 1 0|0 7 4 3|4 5 6 7"},
    {"C12C3CC1CC2C3", "0 3 2 1|0 5 6 1|0 5 4 3"},
    {"C12CCC(CC1)CC2", "0 1 2 3 4 5|0 1 2 3 6 7|0 5 4 3 6 7"},
    {"C12CC3CC1CC(C2)C3", "0 4 3 2 1|0 7 6 5 4|6 7 0 1 2 8|6 5 4 3 2 8"},
    {"C1CCC1.C1CC1", "4 5 6|0 1 2 3"},
    {"C1CC1C1CCC1C1CC1", "0 1 2|7 8 9|3 4 5 6"},
    {"C1CCCC1C1CC1", "5 6 7|0 1 2 3 4"},
    {"C1CC2.C1CC2.C3CC3", "8 7 6|5 4 3 0 1 2"},
};

}  // namespace

NATIVE_TEST(ring_members_from_the_closures) {
  Molecule molecule;
  reading::WrittenMolecule written;
  reading::RingSearch search;
  for (const MemberCase& member_case : member_cases) {
    molecule.clear();
    EXPECT_CASE(member_case.smiles, !reading::parse(member_case.smiles, molecule, written).has_value());
    reading::mark_ring_members(molecule, written, search);
    std::string ring_bonds;
    for (const Bond& bond : molecule.bonds) {
      ring_bonds += bond.in_ring ? '1' : '0';
      const bool ends_in_ring = molecule.atoms[bond.begin].in_ring && molecule.atoms[bond.end].in_ring;
      EXPECT_CASE(member_case.smiles, !bond.in_ring || ends_in_ring);
    }
    EXPECT_CASE(member_case.smiles, ring_bonds == member_case.ring_bonds);
  }
}

NATIVE_TEST(ring_sets_of_peeled_and_searched_systems) {
  Molecule molecule;
  reading::WrittenMolecule written;
  reading::RingSearch search;
  reading::RingSet rings;
  for (const RingCase& ring_case : ring_cases) {
    molecule.clear();
    EXPECT_CASE(ring_case.smiles, !reading::parse(ring_case.smiles, molecule, written).has_value());
    reading::mark_ring_members(molecule, written, search);
    reading::find_rings(molecule, written.neighbours, search, rings);
    std::string sizes;
    for (std::size_t r = 0; r < rings.size(); ++r) {
      const std::uint32_t first = rings.starts[r], last = rings.starts[r + 1];
      if (!sizes.empty()) sizes += ',';
      sizes += std::to_string(last - first);
      for (std::uint32_t k = first; k < last; ++k) {
        const Bond& bond = molecule.bonds[rings.bonds[k]];
        const AtomIndex here = rings.atoms[k], next = rings.atoms[k + 1 == last ? first : k + 1];
        EXPECT_CASE(ring_case.smiles, std::min(here, next) == std::min(bond.begin, bond.end) &&
                                          std::max(here, next) == std::max(bond.begin, bond.end));
      }
    }
    EXPECT_CASE(ring_case.smiles, sizes == ring_case.sizes);
  }
}

NATIVE_TEST(ring_set_order_by_size_then_atoms) {
  Molecule molecule;
  reading::WrittenMolecule written;
  reading::RingSearch search;
  reading::RingSet rings;
  for (const OrderCase& order_case : order_cases) {
    molecule.clear();
    EXPECT_CASE(order_case.smiles, !reading::parse(order_case.smiles, molecule, written).has_value());
    reading::mark_ring_members(molecule, written, search);
    reading::find_rings(molecule, written.neighbours, search, rings);
    std::string found;
    for (std::size_t r = 0; r < rings.size(); ++r) {
      if (r > 0) found += '|';
      for (std::uint32_t k = rings.starts[r]; k < rings.starts[r + 1]; ++k) {
        if (k > rings.starts[r]) found += ' ';
        found += std::to_string(rings.atoms[k]);
      }
    }
    EXPECT_CASE(order_case.smiles, found == order_case.rings);
  }
}
