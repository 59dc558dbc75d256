// libFuzzer target for the faithful reading: any bytes, valid UTF-8 or not,
// must give an error value inside the text, in ASCII, or a record that keeps
// every invariant, and a second reading with fresh buffers must give the same.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "chemistry/smiles_reading.hpp"

namespace {

using namespace pirovex::chemistry;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

void check_molecule(const Molecule& molecule) {
  const std::size_t n = molecule.atoms.size();
  require(n >= 1);
  std::vector<bool> on_ring_bond(n, false);
  for (const Bond& bond : molecule.bonds) {
    require(bond.begin < n && bond.end < n && bond.begin != bond.end);
    if (bond.type == BondType::aromatic) {
      require(bond.in_ring && molecule.atoms[bond.begin].aromatic && molecule.atoms[bond.end].aromatic);
    }
    if (bond.in_ring) on_ring_bond[bond.begin] = on_ring_bond[bond.end] = true;
  }
  for (std::size_t a = 0; a < n; ++a) {
    const Atom& atom = molecule.atoms[a];
    require(atom.in_ring == on_ring_bond[a]);
    require(!atom.aromatic || atom.in_ring);
  }
  for (const TetrahedralCentre& centre : molecule.tetrahedral_centres) {
    require(centre.atom < n);
    for (const AtomIndex neighbour : centre.neighbours) require(neighbour == implicit_hydrogen || neighbour < n);
  }
}

bool same(const Molecule& x, const Molecule& y) {
  if (x.atoms.size() != y.atoms.size() || x.bonds.size() != y.bonds.size()) return false;
  for (std::size_t a = 0; a < x.atoms.size(); ++a) {
    const Atom &p = x.atoms[a], &q = y.atoms[a];
    if (p.atomic_number != q.atomic_number || p.hydrogens != q.hydrogens || p.aromatic != q.aromatic ||
        p.formal_charge != q.formal_charge || p.radical_electrons != q.radical_electrons) {
      return false;
    }
  }
  for (std::size_t b = 0; b < x.bonds.size(); ++b) {
    const Bond &p = x.bonds[b], &q = y.bonds[b];
    if (p.begin != q.begin || p.end != q.end || p.type != q.type) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view smiles(reinterpret_cast<const char*>(data), size);
  static Molecule molecule;
  static Molecule again;
  static ReadingScratch scratch;
  const auto error = read_smiles(smiles, molecule, scratch);
  if (error) {
    require(error->position <= size && !error->reason.empty());
    // ASCII, so that the message is valid UTF-8 whatever the input.
    for (const char c : error->reason) require(static_cast<unsigned char>(c) < 0x80);
  } else {
    check_molecule(molecule);
  }
  ReadingScratch fresh;
  const auto second = read_smiles(smiles, again, fresh);
  require(error.has_value() == second.has_value());
  if (error) {
    require(error->position == second->position && error->reason == second->reason);
  } else {
    require(same(molecule, again));
  }
  return 0;
}
