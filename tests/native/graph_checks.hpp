// Checks of a parsed molecule graph shared by the reader's tests and its
// fuzzer: graph equality and ring membership computed exactly as defined.
#pragma once

#include <deque>
#include <vector>

#include "molecule/mol_graph.hpp"

namespace graph_checks {

using namespace pirovex;

inline bool same_atom(const Atom& left, const Atom& right) {
  return left.atomic_num == right.atomic_num && left.is_aromatic == right.is_aromatic &&
         left.formal_charge == right.formal_charge && left.num_hs == right.num_hs &&
         left.degree == right.degree && left.in_ring == right.in_ring &&
         left.hybridization == right.hybridization && left.chirality == right.chirality;
}

// The fields the scan sets, which scan_into must give as ingest_into does.
inline bool same_scanned_atom(const Atom& left, const Atom& right) {
  return left.atomic_num == right.atomic_num && left.is_aromatic == right.is_aromatic &&
         left.formal_charge == right.formal_charge && left.chirality == right.chirality;
}

// Same atoms (all fields, or those the scan sets) and the same bonds.
inline bool same_graph(const MolGraph& left, const MolGraph& right, bool scanned_fields_only) {
  if (left.atom_count() != right.atom_count() || left.bond_count() != right.bond_count()) {
    return false;
  }
  for (AtomIndex index = 0; index < left.atom_count(); ++index) {
    const bool same = scanned_fields_only ? same_scanned_atom(left.atom(index), right.atom(index))
                                          : same_atom(left.atom(index), right.atom(index));
    if (!same) return false;
  }
  for (BondIndex index = 0; index < left.bond_count(); ++index) {
    if (left.ends(index).first != right.ends(index).first ||
        left.ends(index).second != right.ends(index).second ||
        left.bond(index).order != right.bond(index).order ||
        left.bond(index).is_aromatic != right.bond(index).is_aromatic) {
      return false;
    }
  }
  return true;
}

// Ring atoms exactly as defined: one breadth-first search per bond, from the
// first end, over every bond but that one, succeeding when a bond leads to
// the second end.
inline std::vector<bool> ring_atoms_by_search(const MolGraph& graph) {
  const std::size_t atom_total = graph.atom_count();
  std::vector<bool> ring(atom_total, false);
  for (BondIndex bond = 0; bond < graph.bond_count(); ++bond) {
    const AtomIndex start = graph.ends(bond).first;
    const AtomIndex target = graph.ends(bond).second;
    std::vector<bool> visited(atom_total, false);
    std::deque<AtomIndex> queue{start};
    visited[start] = true;
    bool found = false;
    while (!queue.empty() && !found) {
      const AtomIndex atom = queue.front();
      queue.pop_front();
      for (const Incidence& incidence : graph.bonds_at(atom)) {
        if (incidence.bond == bond) continue;
        if (incidence.neighbour == target) {
          found = true;
          break;
        }
        if (!visited[incidence.neighbour]) {
          visited[incidence.neighbour] = true;
          queue.push_back(incidence.neighbour);
        }
      }
    }
    if (found) ring[start] = ring[target] = true;
  }
  return ring;
}

}  // namespace graph_checks
