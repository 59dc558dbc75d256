// Tests of the faithful reading: the worked molecules of the reference
// toolkit (accept or reject, aromatic atoms, hydrogens per atom, as it
// answers), writings of one molecule that must read alike, the bond types
// and stereo centres of the record, and errors with their positions.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chemistry/smiles_reading.hpp"
#include "native_test.hpp"

using namespace pirovex::chemistry;

namespace {

// Per atom, in input order: '1' aromatic / '0' not, and total hydrogens
// (hydrogens kept as atoms counted on their neighbour); null: rejected.
struct WorkedCase {
  const char* smiles;
  const char* aromatic;
  const char* hydrogens;
};

constexpr WorkedCase worked_cases[] = {
      {R"(c1cc[nH]c1)", "11111", "11111"},
      {R"(c1ccnc1)", nullptr, nullptr},
      {R"(c1ccncc1)", "111111", "111011"},
      {R"([O-][n+]1ccccc1)", "0111111", "0011111"},
      {R"(O=n1ccccc1)", "0111111", "0011111"},
      {R"(C[n+]1ccccc1)", "0111111", "3011111"},
      {R"(c1cc[cH+]ccc1)", "1111111", "1111111"},
      {R"([cH-]1cccc1)", "11111", "11111"},
      {R"([cH+]1cc1)", "111", "111"},
      {R"(c1ccc2cccc2cc1)", "1111111111", "1110111011"},
      {R"(c1ccsc1)", "11111", "11101"},
      {R"(c1ccoc1)", "11111", "11101"},
      {R"(c1cc[se]c1)", "11111", "11101"},
      {R"(c1cc[te]c1)", "11111", "11101"},
      {R"(b1ccccc1)", "111111", "011111"},
      {R"(B1C=CC=C1)", "00000", "11111"},
      {R"(B1NBNBN1)", "000000", "111111"},
      {R"(O=C1C=CC=CN1)", "0111111", "0011111"},
      {R"(O=c1cccccc1)", "01111111", "00111111"},
      {R"(O=c1cc1)", "0111", "0011"},
      {R"(O=C1C=CC(=O)C=C1)", "00000000", "00110011"},
      {R"(C=C1C=CC=C1)", "000000", "201111"},
      {R"(c1ccc2[nH]ccc2c1)", "111111111", "111011101"},
      {R"(c1ncc2[nH]cnc2n1)", "111111111", "101011000"},
      {R"(C1=CC=C2C=CC=CC2=C1)", "1111111111", "1110111101"},
      {R"(c1ccn2cccc2c1)", "111111111", "111011101"},
      {R"(c1cc[n+]2ccccc2c1)", "1111111111", "1110111101"},
      {R"(Cn1cnc2c1c(=O)n(C)c(=O)n2C)", "01111110101010", "30100000030003"},
      {R"(C1=CC=C2C(=C1)C=C2)", "11111100", "11100111"},
      // A ring that passes alone beside a fused system whose rings do not;
      // a fused pair of which only one ring passes.
      {R"(c1ccccc1-c1ccc2cccc2cc1)", "1111111111111111", "1111100110111011"},
      {R"(O=C1C=CC(=O)c2ccccc21)", "000000111111", "001100011110"},
      // Systems of two rings: three paths of equal length, a shared bond
      // beside two equal paths, two rings on one atom, three equal paths
      // between saturated bridgeheads.
      {R"(C1=CC2=CC=C1C=C2)", "11111111", "11011011"},
      {R"(C12=CC=C1C=C2)", "111111", "011011"},
      {R"(C1=CC11C=C1)", "00000", "11011"},
      {R"(C1=CC2C=CC1C=C2)", "00000000", "11111111"},
      // Three benzene rings bridged into a system of many equal
      // macrocycles, whose subsets run to the budget; and a fused pair after
      // a chain, so that its atoms and bonds lie beyond the first 64.
      {R"(O=S(=O)(O)c1cc2ccc1ccc1ccc(cc1S(=O)(=O)O)nnc1ccc(ccc3ccc(cc3S(=O)(=O)O)nn2)c(S(=O)(=O)O)c1)",
       "000011111100111111000000111100111111000000100001", "000101011011011010000100011011011010000100000011"},
      {R"(CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCc1ccc2[nH]ccc2c1)",
       "000000000000000000000000000000000000000000000000000000000000000000111111111",
       "322222222222222222222222222222222222222222222222222222222222222222011011101"},
      {R"(c1cc[as]cc1)", "000000", "111011"},
      {R"([SiH]1=CC=CC=C1)", "111111", "111111"},
      {R"(CS(C)=O)", "0000", "3030"},
      {R"(CS(C)(=O)=O)", "00000", "30300"},
      {R"(CS(C)C)", "0000", "3133"},
      {R"(CP(C)(C)C)", "00000", "31333"},
      {R"(CI(C))", "000", "313"},
      {R"(FS(F)(F)(F)(F)F)", "0000000", "0000000"},
      {R"(ClP(Cl)(Cl)(Cl)Cl)", "000000", "000000"},
      {R"(CN(C)(C)C)", nullptr, nullptr},
      {R"([CH5])", nullptr, nullptr},
      {R"([CH4+])", nullptr, nullptr},
      {R"([Na+].[Cl-])", "00", "00"},
      {R"([Na]O)", "00", "01"},
      {R"(N.N.Cl[Pt]Cl)", "00000", "33000"},
      {R"([2H]O[2H])", "000", "020"},
      {R"([2H]C([2H])([2H])[2H])", "00000", "04000"},
      {R"([H][H])", "00", "11"},
      {R"([HH])", "0", "1"},
      {R"([H]C([H])([H])[H])", "0", "4"},
      {R"(c-1-c-c-c-c-c-1)", "000000", "222222"},
      {R"(C:1:C:C:C:C:C:1)", "111111", "111111"},
      {R"(c1ccccccc1)", "00000000", "11111111"},
      {R"(c1cccc1)", nullptr, nullptr},
      {R"(c1cc1)", nullptr, nullptr},
      {R"([bH]1ccccc1)", nullptr, nullptr},
      {R"(c1cc[s+]c1)", nullptr, nullptr},
      {R"(c)", nullptr, nullptr},
      {R"(cc)", nullptr, nullptr},
      {R"(C[se]C)", nullptr, nullptr},
      {R"(c1(c)c(c)c(c)c1c)", nullptr, nullptr},
      {R"(CC(C)(C)(C)[Fe])", "000000", "303330"},
      {R"(C[C-](C)(C)[Fe])", "00000", "30330"},
      {R"(CN(C)(C)[Fe])", "00000", "30330"},
      {R"(F[P-](F)(F)(F)(F)F)", "0000000", "0000000"},
      {R"([c]1ccccc1)", "111111", "011111"},
      {R"(O1C=CN=CN=CN=C1)", "000000000", "011010101"},
      {R"(C((C))O)", nullptr, nullptr},
      {R"([Na+]..[Cl-])", nullptr, nullptr},
      {R"(C%00CCCCC%00)", nullptr, nullptr},
      {R"([N+9999999999])", nullptr, nullptr},
      {R"(C[C@@H]\\C=C/C)", "00000", "31113"},
      {R"(CN(=O)=O)", "0000", "3000"},
      {R"(CN=N#N)", "0000", "3000"},
      {R"(O=Br(=O)c1ccccc1)", nullptr, nullptr},
      {R"([O-]Cl(=O)(=O)=O)", "00000", "00000"},
      {R"(C1=C[N-]C=C1)", "11111", "11011"},
      {R"(c1cc(O.NCCO)ccc1)", "11100000111", "11012221111"},
      {R"(C-1CCCCC=1)", "000000", "222222"},
      {R"([S-2]([Fe])[Fe])", "000", "000"},
      {R"([Cl-][Fe])", nullptr, nullptr},
      {R"([02H])", nullptr, nullptr},
      {R"(C1CCCCC%01)", nullptr, nullptr},
};

std::string hydrogens_per_atom(const Molecule& molecule) {
  std::vector<int> counts;
  for (const Atom& atom : molecule.atoms) counts.push_back(atom.hydrogens);
  for (const Bond& bond : molecule.bonds) {
    if (molecule.atoms[bond.end].atomic_number == 1) ++counts[bond.begin];
    if (molecule.atoms[bond.begin].atomic_number == 1) ++counts[bond.end];
  }
  std::string text;
  for (const int count : counts) text += std::to_string(count);
  return text;
}

std::string aromatic_per_atom(const Molecule& molecule) {
  std::string text;
  for (const Atom& atom : molecule.atoms) text += atom.aromatic ? '1' : '0';
  return text;
}

// What does not depend on the order of atoms and bonds.
using AtomKey = std::tuple<int, bool, int, int>;
using BondKey = std::tuple<int, int, int>;
std::pair<std::vector<AtomKey>, std::vector<BondKey>> order_free(const Molecule& molecule) {
  std::vector<AtomKey> atoms;
  for (const Atom& atom : molecule.atoms) {
    atoms.emplace_back(atom.atomic_number, atom.aromatic, atom.hydrogens, atom.formal_charge);
  }
  std::vector<BondKey> bonds;
  for (const Bond& bond : molecule.bonds) {
    const int x = molecule.atoms[bond.begin].atomic_number, y = molecule.atoms[bond.end].atomic_number;
    bonds.emplace_back(std::min(x, y), std::max(x, y), static_cast<int>(bond.type));
  }
  std::sort(atoms.begin(), atoms.end());
  std::sort(bonds.begin(), bonds.end());
  return {atoms, bonds};
}

}  // namespace

NATIVE_TEST(worked_molecules_read_as_the_reference_toolkit_reads_them) {
  Molecule molecule;
  ReadingScratch scratch;
  for (const WorkedCase& worked : worked_cases) {
    const auto failure = read_smiles(worked.smiles, molecule, scratch);
    if (worked.aromatic == nullptr) {
      EXPECT_CASE(worked.smiles, failure.has_value());
      continue;
    }
    EXPECT_CASE(worked.smiles, !failure.has_value());
    if (failure) continue;
    EXPECT_CASE(worked.smiles, aromatic_per_atom(molecule) == worked.aromatic);
    EXPECT_CASE(worked.smiles, hydrogens_per_atom(molecule) == worked.hydrogens);
  }
}

NATIVE_TEST(writings_of_one_molecule_read_alike) {
  const std::vector<std::vector<std::string_view>> writings = {
      {"c1ccc2ccccc2c1", "C1=CC=C2C=CC=CC2=C1", "C1=CC2=CC=CC=C2C=C1", "c1cc2ccccc2cc1"},
      {"Cn1cnc2c1c(=O)n(C)c(=O)n2C", "CN1C=NC2=C1C(=O)N(C)C(=O)N2C", "O=c1n(C)c(=O)c2n(C)cnc2n1C"},
      {"c1cc[nH]c1", "C1=CNC=C1", "[nH]1cccc1"},
      {"O=C1C=CC=CN1", "O=c1cccc[nH]1", "[nH]1ccccc1=O"},
      {"CC(=O)Oc1ccccc1C(=O)O", "OC(=O)C1=CC=CC=C1OC(C)=O", "CC(=O)OC1=C(C=CC=C1)C(O)=O"},
      {"c1ccc2cccc2cc1", "C1=CC=C2C=CC=C2C=C1"},
      // Branches of one atom, read in one step, against writings read byte by byte.
      {"CC(C)(C)C(=O)O", "CC(-C)(-C)C(=[O])O", "OC(=O)C(C)(C)C", "CC(C)(C)C(O)=O"},
      {"Cc1ccc(Cl)cc1", "c1(C)ccc(-Cl)cc1", "c1([CH3])ccc(Cl)cc1"},
      {"CC(C)", "CCC", "C(C)C"},
      // A ring number written with '%' is the digit's own below 10.
      {"C1CC1", "C%(1)CC1", "C1CC%(1)", "C%12CC%12", "C%(123)CC%(123)"},
  };
  Molecule molecule;
  ReadingScratch scratch;
  for (const auto& group : writings) {
    EXPECT_CASE(group.front(), !read_smiles(group.front(), molecule, scratch).has_value());
    const auto expected = order_free(molecule);
    for (const std::string_view other : group) {
      EXPECT_CASE(other, !read_smiles(other, molecule, scratch).has_value());
      EXPECT_CASE(other, order_free(molecule) == expected);
    }
  }
}

NATIVE_TEST(bonds_carry_the_perceived_types) {
  Molecule molecule;
  ReadingScratch scratch;
  // Azulene: the perimeter is aromatic, the fusion bond (atoms 3 and 7) single.
  EXPECT(!read_smiles("c1ccc2cccc2cc1", molecule, scratch).has_value());
  for (const Bond& bond : molecule.bonds) {
    const bool fusion = (bond.begin == 3 && bond.end == 7) || (bond.begin == 7 && bond.end == 3);
    EXPECT_CASE(std::to_string(bond.begin) + "-" + std::to_string(bond.end),
                bond.type == (fusion ? BondType::single : BondType::aromatic) && bond.in_ring);
  }
  // The over-valent nitrogen donates to the metal; the written arrow points the same way.
  for (const std::string_view text : {"CN(C)(C)[Fe]", "CN(C)(C)->[Fe]", "[Fe]<-N(C)(C)C"}) {
    EXPECT_CASE(text, !read_smiles(text, molecule, scratch).has_value());
    const auto dative = std::find_if(molecule.bonds.begin(), molecule.bonds.end(),
                                     [](const Bond& bond) { return bond.type == BondType::dative; });
    EXPECT_CASE(text, dative != molecule.bonds.end() && molecule.atoms[dative->begin].atomic_number == 7 &&
                          molecule.atoms[dative->end].atomic_number == 26);
  }
  // Non-aromatic input comes back Kekulé.
  EXPECT(!read_smiles("c1ccccccc1", molecule, scratch).has_value());
  EXPECT(std::count_if(molecule.bonds.begin(), molecule.bonds.end(),
                       [](const Bond& bond) { return bond.type == BondType::double_bond; }) == 4);
}

NATIVE_TEST(tetrahedral_centres_list_neighbours_in_written_order) {
  Molecule molecule;
  ReadingScratch scratch;
  EXPECT(!read_smiles("N[C@@H](C)C(=O)O", molecule, scratch).has_value());
  EXPECT(molecule.tetrahedral_centres.size() == 1);
  const TetrahedralCentre expected{1, {0, implicit_hydrogen, 2, 3}, Winding::clockwise};
  if (molecule.tetrahedral_centres.size() == 1) {
    const TetrahedralCentre& centre = molecule.tetrahedral_centres.front();
    EXPECT(centre.atom == expected.atom && centre.neighbours == expected.neighbours &&
           centre.winding == expected.winding);
  }
  // A written [H] that folds becomes the implicit hydrogen in its place.
  EXPECT(!read_smiles("[H][C@](F)(Cl)Br", molecule, scratch).has_value());
  EXPECT(molecule.atoms.size() == 4 && molecule.tetrahedral_centres.size() == 1);
  if (molecule.tetrahedral_centres.size() == 1) {
    const TetrahedralCentre& centre = molecule.tetrahedral_centres.front();
    EXPECT(centre.atom == 0 && centre.winding == Winding::anticlockwise);
    EXPECT((centre.neighbours == std::array<AtomIndex, 4>{implicit_hydrogen, 1, 2, 3}));
  }
}

NATIVE_TEST(errors_give_the_byte_position_and_a_reason) {
  struct ErrorCase {
    std::string_view smiles;
    std::size_t position;
    std::string_view reason;
  };
  constexpr ErrorCase cases[] = {
      {"", 0, "empty"},
      {"C((C))O", 2, "branch"},
      {"CC(", 3, "unclosed branch"},
      {"C1CC", 4, "unclosed ring"},
      {"C=", 1, "bond symbol"},
      {"[N+9999999999]", 3, "charge"},
      {"CC[Xy]", 3, "no element"},
      {"CCN(C)(C)C", 2, "valence"},
      {"CCc", 2, "outside any ring"},
      {"c1cccc1", 0, "kekulise"},
      {"C12CC12", 6, "second bond"},
      {"C1C1", 3, "second bond"},
      {"CC12CC12.C1C1", 7, "second bond"},
      // Closed at an atom before the last one read, and after many closures.
      {"C1C(C)1", 6, "second bond"},
      {"C1C2C3C4C5C6C7C8C9C%10C987654321%10", 32, "second bond"},
      // The third closure at one atom repeats its second.
      {"C1CC23CC123", 10, "second bond"},
      {"C%(5)CC", 7, "unclosed ring"},
  };
  Molecule molecule;
  ReadingScratch scratch;
  for (const ErrorCase& error : cases) {
    const auto failure = read_smiles(error.smiles, molecule, scratch);
    EXPECT_CASE(error.smiles, failure.has_value());
    if (!failure) continue;
    EXPECT_CASE(error.smiles, failure->position == error.position);
    EXPECT_CASE(error.smiles, failure->reason.find(error.reason) != std::string::npos);
    EXPECT_CASE(error.smiles, failure->display().find(std::to_string(error.position)) != std::string::npos);
  }
}

NATIVE_TEST(directional_bonds_give_the_double_bond_configuration) {
  struct Case {
    std::string_view smiles;
    Configuration configuration;
  };
  constexpr Case cases[] = {
      {"F/C=C/F", Configuration::trans},
      {"F/C=C\\F", Configuration::cis},
      {"F\\C=C\\F", Configuration::trans},
      {"C(\\F)=C/F", Configuration::trans},
      {"F/C=C(/Cl)", Configuration::trans},
  };
  Molecule molecule;
  ReadingScratch scratch;
  for (const Case& written : cases) {
    EXPECT_CASE(written.smiles, !read_smiles(written.smiles, molecule, scratch).has_value());
    EXPECT_CASE(written.smiles, molecule.stereo_double_bonds.size() == 1);
    if (molecule.stereo_double_bonds.size() != 1) continue;
    const StereoDoubleBond& stereo = molecule.stereo_double_bonds.front();
    EXPECT_CASE(written.smiles, molecule.bonds[stereo.bond].type == BondType::double_bond);
    EXPECT_CASE(written.smiles, stereo.configuration == written.configuration);
  }
  EXPECT(!read_smiles("F/C=C/c1ccccc1", molecule, scratch).has_value());
  EXPECT(molecule.stereo_double_bonds.size() == 1);
  EXPECT(!read_smiles("FC=CF", molecule, scratch).has_value());
  EXPECT(molecule.stereo_double_bonds.empty());
}

// The scratch keeps every stage's buffers from one text to the next: a text
// must read the same after larger, fused, failing or stereo ones as it does
// with a scratch of its own.
NATIVE_TEST(a_kept_scratch_reads_as_a_fresh_one) {
  constexpr std::string_view texts[] = {
      "c1cc2ccc3cccc4ccc(c1)c2c34",
      "CCO",
      "C12C3C4C1C5C2C3C45",
      "c1ccnc1",
      "F/C=C/[C@@H](Cl)c1ccc2[nH]ccc2c1",
      "[Na+].[O-]c1ccccc1",
      "O=[N+]([O-])c1ccc(cc1)N(=O)=O",
      "c1ccccc1",
      "C1CC1",
  };
  Molecule kept_molecule;
  ReadingScratch kept;
  for (const std::string_view text : texts) {
    const bool kept_reads = !read_smiles(text, kept_molecule, kept).has_value();
    Molecule fresh_molecule;
    ReadingScratch fresh;
    const bool fresh_reads = !read_smiles(text, fresh_molecule, fresh).has_value();
    EXPECT_CASE(text, kept_reads == fresh_reads);
    if (!kept_reads || !fresh_reads) continue;
    EXPECT_CASE(text, order_free(kept_molecule) == order_free(fresh_molecule));
    EXPECT_CASE(text, kept_molecule.tetrahedral_centres.size() == fresh_molecule.tetrahedral_centres.size());
    EXPECT_CASE(text, kept_molecule.stereo_double_bonds.size() == fresh_molecule.stereo_double_bonds.size());
  }
}
