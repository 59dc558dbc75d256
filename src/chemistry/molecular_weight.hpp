// The average molecular weight as the reference toolkit computes it (its
// MolWt), and the mass of one atom that it and the Morgan mass term share.
#pragma once

#include "chemistry/molecule.hpp"

namespace pirovex::chemistry {

// The atom alone, without its hydrogens: the exact mass of the isotope when
// one is written, else the element's average weight; the dummy atom `*`
// weighs nothing, labelled or not.
double atom_mass(const Atom& atom);

// The sum over the atoms of their mass and that of their hydrogens, each
// hydrogen at hydrogen's average weight; hydrogens kept as atoms count as
// atoms, at their isotope's mass. 0 for an empty record.
double molecular_weight(const Molecule& molecule);

}  // namespace pirovex::chemistry
