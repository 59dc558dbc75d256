// The descriptor kernel: one molecule's weight, LogP and heavy-atom count.
#include "descriptors/descriptors.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ingest/ingest.hpp"
#include "molecule/elements.hpp"

namespace pirovex {

namespace {

struct ElementTables {
  std::array<float, 256> mass{};
  std::array<float, 256> logp{};
};

// Silicon's mass is ignored here and every element without a mass counts
// twice its atomic number: the molecular weights have always been summed
// this way, unlike the graph arrays' masses, and are kept bit for bit.
// Elements without a LogP contribution add 0.
constexpr ElementTables element_tables = [] {
  ElementTables tables;
  for (std::size_t z = 0; z < tables.mass.size(); ++z) {
    const auto atomic_num = static_cast<std::uint8_t>(z);
    const std::optional<float> mass = periodic_table.mass(atomic_num);
    tables.mass[z] = mass && atomic_num != element::silicon ? *mass : static_cast<float>(2 * z);
    tables.logp[z] = periodic_table.logp_contribution(atomic_num);
  }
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
  const ScratchRelease release(scratch, smiles);
  return sum_descriptors(smiles, scratch);
}

}  // namespace pirovex
