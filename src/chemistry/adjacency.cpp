// Counting sort of the bond ends by atom.
#include "chemistry/adjacency.hpp"

namespace pirovex::chemistry {

void Adjacency::build(const Molecule& molecule) {
  const std::size_t atom_count = molecule.atoms.size();
  starts_.assign(atom_count + 1, 0);
  for (const Bond& bond : molecule.bonds) {
    ++starts_[bond.begin + 1];
    ++starts_[bond.end + 1];
  }
  for (std::size_t atom = 0; atom < atom_count; ++atom) starts_[atom + 1] += starts_[atom];
  incidences_.resize(starts_[atom_count]);
  // Fills each atom's slots from its start, then shifts the starts back.
  for (BondIndex index = 0; index < molecule.bonds.size(); ++index) {
    const Bond& bond = molecule.bonds[index];
    incidences_[starts_[bond.begin]++] = {bond.end, index};
    incidences_[starts_[bond.end]++] = {bond.begin, index};
  }
  for (std::size_t atom = atom_count; atom > 0; --atom) starts_[atom] = starts_[atom - 1];
  starts_[0] = 0;
}

}  // namespace pirovex::chemistry
