// The faithful reading's entry point: the grammar, ring membership, the
// valence model, kekulisation, the ring set and aromaticity, in the order
// the reference toolkit sanitises a molecule.
#include "chemistry/smiles_reading.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chemistry/reading_stages.hpp"

namespace pirovex::chemistry {

struct ReadingScratch::Buffers {
  reading::WrittenMolecule written;
  reading::RingSearch ring_search;
  reading::RingSet rings;
  reading::ValenceWork valences;
  reading::KekulisationWork kekulisation;
  reading::AromaticityWork aromaticity;
};

ReadingScratch::ReadingScratch() : buffers_(std::make_unique<Buffers>()) {}
ReadingScratch::~ReadingScratch() = default;
ReadingScratch::ReadingScratch(ReadingScratch&&) noexcept = default;
ReadingScratch& ReadingScratch::operator=(ReadingScratch&&) noexcept = default;
const reading::Neighbours& ReadingScratch::neighbours() const { return buffers_->written.neighbours; }

std::string ReadingError::display() const { return reason + " at position " + std::to_string(position); }

namespace {

ReadingError stray_aromatic_atom(const Molecule& molecule, const reading::WrittenMolecule& written) {
  AtomIndex a = 0;
  while (!written.atoms[a].written_aromatic || molecule.atoms[a].in_ring) ++a;
  return ReadingError{written.atoms[a].position, "an aromatic atom outside any ring"};
}

}  // namespace

std::optional<ReadingError> read_smiles(std::string_view text, Molecule& molecule, ReadingScratch& scratch) {
  // The atoms and bonds are left for the grammar to overwrite: copied over
  // the last text's, they are moved as bytes, where places a cleared vector
  // does not hold yet are filled one record at a time.
  molecule.tetrahedral_centres.clear();
  molecule.stereo_double_bonds.clear();
  ReadingScratch::Buffers& buffers = scratch.buffers();
  if (std::optional<ReadingError> failure = reading::parse(text, molecule, buffers.written)) {
    molecule.clear();
    return failure;
  }
  reading::mark_ring_members(molecule, buffers.written, buffers.ring_search);
  if (buffers.written.aromatic_written) {
    // Both passes without a branch per atom or bond, whose ring membership
    // follows no pattern the predictor could learn.
    bool stray = false;
    for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
      const bool outside = !molecule.atoms[a].in_ring;
      stray |= buffers.written.atoms[a].written_aromatic & outside;
    }
    if (stray) return stray_aromatic_atom(molecule, buffers.written);
    // Only a ring bond can be aromatic. By arithmetic: a select here is
    // compiled into a store under a branch.
    constexpr auto aromatic = static_cast<std::uint8_t>(BondType::aromatic);
    constexpr auto single = static_cast<std::uint8_t>(BondType::single);
    for (Bond& bond : molecule.bonds) {
      const auto type = static_cast<std::uint8_t>(bond.type);
      const int lowered = (type == aromatic) & !bond.in_ring;
      bond.type = static_cast<BondType>(type - lowered * (aromatic - single));
    }
  }
  if (std::optional<ReadingError> failure = reading::assign_valences(molecule, buffers.written, buffers.valences)) return failure;
  if (std::optional<ReadingError> failure =
          reading::kekulise(molecule, buffers.written, buffers.valences, buffers.kekulisation)) {
    return failure;
  }
  reading::find_rings(molecule, buffers.written.neighbours, buffers.ring_search, buffers.rings);
  reading::perceive_aromaticity(molecule, buffers.written.neighbours, buffers.rings, buffers.aromaticity);
  // A configuration written on a bond that turned aromatic means nothing.
  std::erase_if(molecule.stereo_double_bonds, [&](const StereoDoubleBond& stereo) {
    return molecule.bonds[stereo.bond].type != BondType::double_bond;
  });
  return std::nullopt;
}

}  // namespace pirovex::chemistry
