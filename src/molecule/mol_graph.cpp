// The molecule graph's building steps: storage and the compressed per-atom
// bond lists.
#include "molecule/mol_graph.hpp"

namespace pirovex {

void MolGraph::start(std::size_t capacity) {
  atom_total_ = 0;
  bond_total_ = 0;
  atoms_.reserve(capacity);
  bonds_.reserve(capacity);
  ends_.reserve(capacity);
  adjacency_start_.reserve(capacity + 1);
  second_runs_.reserve(capacity);
  capacity_ = capacity;
}

void MolGraph::build_adjacency() {
  // Each atom's list is its run as first endpoint, then its run as second
  // endpoint. Starting from the end of each run and walking the bonds oldest
  // first fills both runs newest first, and leaves in adjacency_start_ the
  // start of every list.
  std::size_t entries = 0;
  for (std::size_t a = 0; a < atom_total_; ++a) {
    const std::size_t first_run = adjacency_start_[a];
    const std::size_t list_length = first_run + second_runs_[a];
    atoms_[a].degree = static_cast<std::uint8_t>(list_length);
    adjacency_start_[a] = static_cast<std::uint32_t>(entries + first_run);
    entries += list_length;
    second_runs_[a] = static_cast<std::uint32_t>(entries);
  }
  PIROVEX_CHECK(entries < no_index);
  adjacency_start_[atom_total_] = static_cast<std::uint32_t>(entries);
  adjacency_.reserve(entries);
  for (std::size_t b = 0; b < bond_total_; ++b) {
    const BondEnds e = ends_[b];
    adjacency_[--adjacency_start_[e.first]] = {static_cast<BondIndex>(b), e.second};
    if (e.second != e.first) adjacency_[--second_runs_[e.second]] = {static_cast<BondIndex>(b), e.first};
  }
}

}  // namespace pirovex
