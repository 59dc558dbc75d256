// Each atom's bonds, in one flat array indexed by atom, built from a
// Molecule's bond list for the passes that walk the graph.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chemistry/molecule.hpp"

namespace pirovex::chemistry {

struct Incidence {
  AtomIndex neighbour;
  BondIndex bond;
};

class Adjacency {
 public:
  // Rebuilds the lists for `molecule`, whose bonds name atoms of its own,
  // reusing the memory of earlier molecules. An atom's bonds keep the order
  // of the bond list.
  void build(const Molecule& molecule);

  std::span<const Incidence> at(AtomIndex atom) const {
    return std::span(incidences_).subspan(starts_[atom], starts_[atom + 1] - starts_[atom]);
  }
  std::size_t degree(AtomIndex atom) const { return starts_[atom + 1] - starts_[atom]; }

 private:
  std::vector<std::uint32_t> starts_;  // one per atom and the end
  std::vector<Incidence> incidences_;
};

}  // namespace pirovex::chemistry
