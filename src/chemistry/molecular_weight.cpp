// Molecular weight: one pass over the atoms, adding each atom's mass and
// then its hydrogens', in the order the reference toolkit adds them, so that
// the sums agree to the last bit.
#include "chemistry/molecular_weight.hpp"

#include "chemistry/isotopes.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry {

double atom_mass(const Atom& atom) {
  if (atom.atomic_number == 0) return 0.0;
  if (atom.isotope != 0) return isotope_mass(atom.atomic_number, atom.isotope);
  return periodic_table.average_weight(atom.atomic_number);
}

double molecular_weight(const Molecule& molecule) {
  const double hydrogen = periodic_table.average_weight(element::hydrogen);
  double total = 0.0;
  for (const Atom& atom : molecule.atoms) {
    total += atom_mass(atom);
    total += atom.hydrogens * hydrogen;
  }
  return total;
}

}  // namespace pirovex::chemistry
