// Tests of kekulisation alone: which bonds of aromatic input become double.
// The search takes one alternation of many, and aromaticity perception later
// reads it (rings it finds not aromatic keep it), so the one taken is fixed:
// single rings, a charged one, chains of needy atoms searched from their
// middle, fused systems, dummy atoms that may take a double bond,
// systems where taking the atom with the fewest free partners leads into a
// dead end and the search steps back, a prism whose atoms all have three
// partners, so that no atom has the fewest, a system of more than 64
// atoms, an N-oxide whose bond the valence model lowered when it separated
// the charges, and an atom that gives a dative bond, which counts at both
// ends here.
#include <string>
#include <string_view>

#include "chemistry/reading_stages.hpp"
#include "native_test.hpp"

using namespace pirovex::chemistry;

namespace {

struct KekuleCase {
  std::string_view smiles;
  std::string_view bonds;  // per bond in text order: 1 single, 2 double, a aromatic, A dative
};

// Seventeen linearly fused benzene rings: 70 atoms in one system.
constexpr std::string_view acene =
    "c1ccc2cc3cc4cc5cc6cc7cc8cc9cc%10cc%11cc%12cc%13cc%14cc%15cc%16cc%17ccccc%17cc%16cc%15cc%14cc%13cc%"
    "12cc%11cc%10cc9cc8cc7cc6cc5cc4cc3cc2c1";

constexpr KekuleCase kekule_cases[] = {
    {"c1ccccc1", "212121"},
    {"c1ccc2ccccc2c1", "21212121121"},
    {"c1cc[nH]c1", "12112"},
    {"c1ccc:*:c1", "212121"},
    {"c1cc:*:cc1-c1ccccc1", "2121211212121"},
    {"O=c1cccc[nH]1", "2121211"},
    {"CCn1c(=O)c2c3cc(O)ccc3oc2c2ccc(O)cc21", "1112112112121112121211211"},
    {"c1cc2c3c(c4cccc(c1)c24)c1c2cccc4cccc(c1c1c5cccc6cccc(c31)c56)c24", "211212121211211121212121121112121212112121211"},
    {"CC(C)c1c2[nH]c3ccccc3c2c(C(C)C)c2[nH]c3ccccc3c12", "111211212121112111111212121112"},
    {"c12c3c4c5c6c1c1c2c3c4c5c61", "212121121112111211"},
    {"O=n1ccccc1", "1212121"},
    {"c1ccc[c]1->[Cu]", "21211A"},
    {"c1cc[n+](C)cc1", "2121121"},
    {"c1cocc1", "21121"},
    {"[nH]1cccc1-c1cccs1", "12121121211"},
    {acene, "21212121212121212121212121212121212121121121121121121121121121121121121121121121121121"},
};

std::string bond_types(const Molecule& molecule) {
  std::string text;
  for (const Bond& bond : molecule.bonds) {
    text += bond.type == BondType::aromatic ? 'a' : static_cast<char>('0' + static_cast<int>(bond.type));
  }
  return text;
}

}  // namespace

NATIVE_TEST(kekulisation_takes_the_same_alternation) {
  Molecule molecule;
  reading::WrittenMolecule written;
  reading::RingSearch search;
  reading::ValenceWork valences;
  reading::KekulisationWork work;
  for (const KekuleCase& kekule_case : kekule_cases) {
    molecule.clear();
    written.clear();
    EXPECT_CASE(kekule_case.smiles, !reading::parse(kekule_case.smiles, molecule, written).has_value());
    reading::mark_ring_members(molecule, written, search);
    EXPECT_CASE(kekule_case.smiles, !reading::assign_valences(molecule, written, valences).has_value());
    EXPECT_CASE(kekule_case.smiles, !reading::kekulise(molecule, written, valences, work).has_value());
    EXPECT_CASE(kekule_case.smiles, bond_types(molecule) == kekule_case.bonds);
  }
}
