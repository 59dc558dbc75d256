#include "descriptors/descriptors.hpp"

#include <cstddef>

#include "ingest/ingest.hpp"

namespace pirovex {

namespace {

struct ElementTables {
  std::array<float, 256> mass{};
  std::array<float, 256> logp{};
};

// Masses fall back to twice the atomic number (no silicon entry here);
// LogP contributions to 0.
constexpr ElementTables element_tables = [] {
  ElementTables tables;
  for (std::size_t z = 0; z < tables.mass.size(); ++z) tables.mass[z] = static_cast<float>(2 * z);
  tables.mass[1] = 1.008f;
  tables.mass[5] = 10.81f;
  tables.mass[6] = 12.011f;
  tables.mass[7] = 14.007f;
  tables.mass[8] = 15.999f;
  tables.mass[9] = 18.998f;
  tables.mass[15] = 30.974f;
  tables.mass[16] = 32.06f;
  tables.mass[17] = 35.45f;
  tables.mass[35] = 79.904f;
  tables.mass[53] = 126.9f;
  tables.logp[6] = 0.35f;
  tables.logp[7] = -1.03f;
  tables.logp[8] = -0.74f;
  tables.logp[9] = 0.14f;
  tables.logp[16] = 0.03f;
  tables.logp[17] = 0.6f;
  tables.logp[35] = 0.88f;
  return tables;
}();

struct DescriptorScratch {
  MolGraph graph;
  IngestScratch ingest;
};

DescriptorRow sum_descriptors(std::string_view smiles, DescriptorScratch& scratch) {
  // Only atomic numbers matter here, and the scan alone decides acceptance.
  if (scan_into(smiles, scratch.graph, scratch.ingest)) return {0.0f, 0.0f, 0.0f};
  float molecular_weight = 0.0f;
  float logp = 0.0f;
  for (const Atom& atom : scratch.graph.atoms()) {
    molecular_weight += element_tables.mass[atom.atomic_num];
    logp += element_tables.logp[atom.atomic_num];
  }
  return {molecular_weight, logp, static_cast<float>(scratch.graph.atom_count())};
}

}  // namespace

DescriptorRow descriptor_row(std::string_view smiles) {
  thread_local DescriptorScratch scratch;
  const DescriptorRow row = sum_descriptors(smiles, scratch);
  if (smiles.size() > scratch_release_bytes) scratch = DescriptorScratch{};
  return row;
}

}  // namespace pirovex
