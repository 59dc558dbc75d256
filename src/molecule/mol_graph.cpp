// The molecule graph's building steps: atoms, bonds and the compressed
// per-atom bond lists.
#include "molecule/mol_graph.hpp"

#include "binding/internal_failure.hpp"

namespace pirovex {

void MolGraph::clear() noexcept {
  atoms_.clear();
  bonds_.clear();
  ends_.clear();
  adjacency_start_.clear();
  adjacency_.clear();
}

AtomIndex MolGraph::add_atom(const Atom& atom) {
  PIROVEX_CHECK(atoms_.size() < no_index);
  atoms_.push_back(atom);
  return static_cast<AtomIndex>(atoms_.size() - 1);
}

BondIndex MolGraph::add_bond(AtomIndex first, AtomIndex second, BondOrder order) {
  PIROVEX_CHECK(first < atoms_.size() && second < atoms_.size());
  PIROVEX_CHECK(bonds_.size() < no_index);
  bonds_.push_back({order, order == BondOrder::Aromatic});
  ends_.push_back({first, second});
  return static_cast<BondIndex>(bonds_.size() - 1);
}

void MolGraph::build_adjacency() {
  const std::size_t atom_total = atoms_.size();
  // Count the entries of each atom: one per bond at the atom, a bond to itself once.
  adjacency_start_.assign(atom_total + 1, 0);
  std::size_t entries = 0;
  for (const BondEnds& e : ends_) {
    ++adjacency_start_[e.first + 1];
    ++entries;
    if (e.second != e.first) {
      ++adjacency_start_[e.second + 1];
      ++entries;
    }
  }
  PIROVEX_CHECK(entries < no_index);
  std::vector<std::uint32_t>& start = adjacency_start_;
  for (std::size_t a = 0; a < atom_total; ++a) start[a + 1] += start[a];
  adjacency_.resize(entries);
  // Two passes over the bonds, newest first: the first places each atom's run
  // as first endpoint and leaves its fill position where the second run begins.
  fill_.assign(start.begin(), start.end() - 1);
  for (std::size_t b = bonds_.size(); b-- > 0;) {
    adjacency_[fill_[ends_[b].first]++] = {static_cast<BondIndex>(b), ends_[b].second};
  }
  for (std::size_t b = bonds_.size(); b-- > 0;) {
    const BondEnds& e = ends_[b];
    if (e.second != e.first) adjacency_[fill_[e.second]++] = {static_cast<BondIndex>(b), e.first};
  }
}

}  // namespace pirovex
