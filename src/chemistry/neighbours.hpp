// The neighbours of every atom of a record, as one flat array in atom
// order, so that each stage walks an atom's bonds without scanning them all.
// Kept by the caller and rebuilt per molecule, so that reading many texts
// does not allocate them anew.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "chemistry/molecule.hpp"

namespace pirovex::chemistry::reading {

class Neighbours {
 public:
  using Entry = std::pair<AtomIndex, BondIndex>;  // the neighbour and the bond to it

  // Rebuilds the lists for `molecule` in the memory of the last build.
  void build(const Molecule& molecule) {
    const std::size_t n = molecule.atoms.size();
    starts_.assign(n + 1, 0);
    for (const Bond& bond : molecule.bonds) {
      ++starts_[bond.begin];
      ++starts_[bond.end];
    }
    fill(molecule);
  }

  // Room for the bond counts of up to `atom_count` atoms, for a caller that
  // counts them as it makes the bonds: build_counted() then makes the lists
  // without a pass to count them.
  std::uint32_t* counts(std::size_t atom_count) {
    if (starts_.size() < atom_count + 1) starts_.resize(atom_count + 1);
    return starts_.data();
  }
  void build_counted(const Molecule& molecule) {
    starts_[molecule.atoms.size()] = 0;
    fill(molecule);
  }

  std::span<const Entry> of(AtomIndex atom) const {
    return {entries_.data() + starts_[atom], entries_.data() + starts_[atom + 1]};
  }

 private:
  // From each atom's bond count in starts_: each list is filled from its end
  // backwards, the bonds taken last first, so that the lists come in bond
  // order and no fill pointers are needed. The entries only grow.
  void fill(const Molecule& molecule) {
    const std::size_t n = molecule.atoms.size();
    for (std::size_t a = 1; a <= n; ++a) starts_[a] += starts_[a - 1];
    if (entries_.size() < starts_[n]) entries_.resize(starts_[n]);
    for (auto b = static_cast<BondIndex>(molecule.bonds.size()); b-- > 0;) {
      const Bond& bond = molecule.bonds[b];
      entries_[--starts_[bond.begin]] = {bond.end, b};
      entries_[--starts_[bond.end]] = {bond.begin, b};
    }
  }

  std::vector<std::uint32_t> starts_;
  std::vector<Entry> entries_;
};

}  // namespace pirovex::chemistry::reading
