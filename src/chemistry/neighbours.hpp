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
    starts_.assign(molecule.atoms.size() + 1, 0);
    for (const Bond& bond : molecule.bonds) {
      ++starts_[bond.begin + 1];
      ++starts_[bond.end + 1];
    }
    for (std::size_t a = 0; a < molecule.atoms.size(); ++a) starts_[a + 1] += starts_[a];
    entries_.resize(starts_.back());
    filled_.assign(starts_.begin(), starts_.end() - 1);
    for (BondIndex b = 0; b < molecule.bonds.size(); ++b) {
      const Bond& bond = molecule.bonds[b];
      entries_[filled_[bond.begin]++] = {bond.end, b};
      entries_[filled_[bond.end]++] = {bond.begin, b};
    }
  }

  std::span<const Entry> of(AtomIndex atom) const {
    return {entries_.data() + starts_[atom], entries_.data() + starts_[atom + 1]};
  }

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> filled_;
};

}  // namespace pirovex::chemistry::reading
