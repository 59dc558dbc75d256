// Counting sort of the bond ends by atom.
#include "chemistry/adjacency.hpp"

namespace pirovex::chemistry {

void Adjacency::build(const Molecule& molecule) {
  const std::size_t atom_count = molecule.atoms.size();
  const Bond* const bonds = molecule.bonds.data();
  const auto bond_count = static_cast<BondIndex>(molecule.bonds.size());
  starts_.assign(atom_count + 1, 0);
  std::uint32_t* const starts = starts_.data();
  for (BondIndex b = 0; b < bond_count; ++b) {
    ++starts[bonds[b].begin];
    ++starts[bonds[b].end];
  }
  // Each atom's start becomes the end of its slots; the slots are then
  // filled from the end backwards, the last bond first, so that each list
  // comes in bond order and the starts end where their lists begin.
  std::uint32_t total = 0;
  for (std::size_t atom = 0; atom < atom_count; ++atom) {
    total += starts[atom];
    starts[atom] = total;
  }
  starts[atom_count] = total;
  incidences_.resize(total);
  Incidence* const incidences = incidences_.data();
  for (BondIndex b = bond_count; b-- > 0;) {
    const Bond bond = bonds[b];
    incidences[--starts[bond.end]] = {bond.begin, b};
    incidences[--starts[bond.begin]] = {bond.end, b};
  }
}

}  // namespace pirovex::chemistry
