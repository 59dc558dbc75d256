// Node features, edge index and one-hot edge features of one molecule graph.
#include "graph_arrays/graph_arrays.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "molecule/elements.hpp"

namespace pirovex {

namespace {

// Masses for the mass_norm column: every tabulated mass, silicon's
// included, and the atomic number itself for an element without one. The
// column has always been computed so, unlike the descriptors' molecular
// weights, and is kept bit for bit.
constexpr std::array<float, 256> graph_masses = [] {
  std::array<float, 256> masses{};
  for (std::size_t z = 0; z < masses.size(); ++z) {
    masses[z] = periodic_table.mass(static_cast<std::uint8_t>(z)).value_or(static_cast<float>(z));
  }
  return masses;
}();

}  // namespace

GraphArrays graph_arrays(const MolGraph& graph) {
  const std::uint64_t atom_total = graph.atom_count();
  const std::uint64_t entry_total = 2 * std::uint64_t{graph.bond_count()};
  GraphArrays arrays{ResultMatrix<float>(atom_total, node_feature_count),
                     ResultMatrix<std::int64_t>(2, entry_total),
                     ResultMatrix<float>(entry_total, edge_feature_count)};

  for (std::size_t r = 0; r < atom_total; ++r) {
    const Atom& atom = graph.atom(static_cast<AtomIndex>(r));
    float* row = arrays.node_feats.row(r).data();
    row[0] = atom.atomic_num;
    row[1] = atom.is_aromatic ? 1.0f : 0.0f;
    row[2] = atom.formal_charge;
    row[3] = atom.num_hs;
    row[4] = atom.degree;
    row[5] = atom.in_ring ? 1.0f : 0.0f;
    row[6] = atom.hybridization;
    row[7] = atom.chirality;
    row[8] = graph_masses[atom.atomic_num] / 100.0f;  // a true float32 division
  }

  std::int64_t* sources = arrays.edge_index.row(0).data();
  std::int64_t* targets = arrays.edge_index.row(1).data();
  for (std::size_t k = 0; k < graph.bond_count(); ++k) {
    const auto bond = static_cast<BondIndex>(k);
    const BondEnds& ends = graph.ends(bond);
    // Both directions of a bond side by side: (a, b) then (b, a).
    sources[2 * k] = ends.first;
    targets[2 * k] = ends.second;
    sources[2 * k + 1] = ends.second;
    targets[2 * k + 1] = ends.first;
    const auto column = static_cast<std::size_t>(graph.bond(bond).order);
    for (const std::size_t entry : {2 * k, 2 * k + 1}) {
      const std::span<float> one_hot = arrays.edge_feats.row(entry);
      std::ranges::fill(one_hot, 0.0f);
      one_hot[column] = 1.0f;
    }
  }
  return arrays;
}

}  // namespace pirovex
