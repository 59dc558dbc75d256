#include "graph_arrays/graph_arrays.hpp"

#include <array>

namespace pirovex {

namespace {

// Masses for the mass_norm column. Unlisted elements fall back to the
// atomic number itself (this table alone has silicon).
constexpr std::array<float, 256> graph_masses = [] {
  std::array<float, 256> masses{};
  for (std::size_t z = 0; z < masses.size(); ++z) masses[z] = static_cast<float>(z);
  masses[1] = 1.008f;
  masses[5] = 10.81f;
  masses[6] = 12.011f;
  masses[7] = 14.007f;
  masses[8] = 15.999f;
  masses[9] = 18.998f;
  masses[14] = 28.085f;
  masses[15] = 30.974f;
  masses[16] = 32.06f;
  masses[17] = 35.45f;
  masses[35] = 79.904f;
  masses[53] = 126.9f;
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
    arrays.edge_feats.row(2 * k)[column] = 1.0f;
    arrays.edge_feats.row(2 * k + 1)[column] = 1.0f;
  }
  return arrays;
}

}  // namespace pirovex
