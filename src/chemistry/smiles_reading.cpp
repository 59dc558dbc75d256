// The faithful reading's entry point: the grammar, ring membership, the
// valence model, kekulisation, the ring set and aromaticity, in the order
// the reference toolkit sanitises a molecule.
#include "chemistry/smiles_reading.hpp"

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

std::optional<ReadingError> read_smiles(std::string_view text, Molecule& molecule, ReadingScratch& scratch) {
  molecule.clear();
  ReadingScratch::Buffers& buffers = scratch.buffers();
  if (std::optional<ReadingError> failure = reading::parse(text, molecule, buffers.written)) return failure;
  reading::mark_ring_members(molecule, buffers.written, buffers.ring_search);
  for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
    if (buffers.written.atoms[a].written_aromatic && !molecule.atoms[a].in_ring) {
      return ReadingError{buffers.written.atoms[a].position, "an aromatic atom outside any ring"};
    }
  }
  // Only a ring bond can be aromatic.
  for (Bond& bond : molecule.bonds) {
    if (bond.type == BondType::aromatic && !bond.in_ring) bond.type = BondType::single;
  }
  if (std::optional<ReadingError> failure = reading::assign_valences(molecule, buffers.written, buffers.valences)) return failure;
  if (std::optional<ReadingError> failure =
          reading::kekulise(molecule, buffers.written, buffers.valences, buffers.kekulisation)) {
    return failure;
  }
  reading::find_rings(molecule, buffers.written.neighbours, buffers.ring_search, buffers.rings);
  reading::perceive_aromaticity(molecule, buffers.rings, buffers.aromaticity);
  // A configuration written on a bond that turned aromatic means nothing.
  std::erase_if(molecule.stereo_double_bonds, [&](const StereoDoubleBond& stereo) {
    return molecule.bonds[stereo.bond].type != BondType::double_bond;
  });
  return std::nullopt;
}

}  // namespace pirovex::chemistry
