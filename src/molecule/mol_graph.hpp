// The molecule graph: atoms and bonds in flat arrays with dense 32-bit
// indices in creation order, plus a compressed per-atom bond list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace pirovex {

using AtomIndex = std::uint32_t;
using BondIndex = std::uint32_t;
// Reserved to mean "no index", so a graph holds at most 2^32 - 2 atoms.
inline constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();

enum class BondOrder : std::uint8_t { Single = 0, Double = 1, Triple = 2, Aromatic = 3 };

struct Atom {
  std::uint8_t atomic_num = 0;  // 0: bracket symbol outside the element table
  bool is_aromatic = false;
  std::int8_t formal_charge = 0;  // no SMILES form sets it
  std::uint8_t num_hs = 0;
  std::uint8_t degree = 0;
  bool in_ring = false;
  std::uint8_t hybridization = 0;  // 1 sp, 2 sp2, 3 sp3
  std::uint8_t chirality = 0;      // 0 none, 1 "@", 2 "@@"
};

struct Bond {
  BondOrder order = BondOrder::Single;
  bool is_aromatic = false;  // always order == Aromatic
};

struct BondEnds {
  AtomIndex first;
  AtomIndex second;
};

// One entry of an atom's bond list: the bond and the atom at its other end
// (the atom itself for a bond to itself).
struct Incidence {
  BondIndex bond;
  AtomIndex neighbour;
};

class MolGraph {
 public:
  std::size_t atom_count() const noexcept { return atoms_.size(); }
  std::size_t bond_count() const noexcept { return bonds_.size(); }

  const Atom& atom(AtomIndex index) const { return atoms_[index]; }
  std::span<const Atom> atoms() const noexcept { return atoms_; }
  const Bond& bond(BondIndex index) const { return bonds_[index]; }
  std::span<const Bond> bonds() const noexcept { return bonds_; }
  const BondEnds& ends(BondIndex index) const { return ends_[index]; }

  // The bonds at an atom: first those in which it is the first endpoint,
  // newest first, then those in which it is the second endpoint, newest
  // first. A bond from the atom to itself is listed once, in the first run.
  // Valid after build_adjacency().
  std::span<const Incidence> bonds_at(AtomIndex index) const {
    return {adjacency_.data() + adjacency_start_[index],
            adjacency_.data() + adjacency_start_[index + 1]};
  }

  // Building, for the reader only. clear() keeps the capacity so that a
  // graph reused across molecules stops allocating once it is large enough.
  void clear() noexcept;
  AtomIndex add_atom(const Atom& atom);
  BondIndex add_bond(AtomIndex first, AtomIndex second, BondOrder order);
  std::span<Atom> atoms_for_update() noexcept { return atoms_; }
  void build_adjacency();

 private:
  std::vector<Atom> atoms_;
  std::vector<Bond> bonds_;
  std::vector<BondEnds> ends_;
  std::vector<std::uint32_t> adjacency_start_;  // atom_count() + 1 entries
  std::vector<Incidence> adjacency_;
  std::vector<std::uint32_t> fill_;  // scratch of build_adjacency, kept for reuse
};

// A parsed molecule together with the text it was read from, byte for byte.
struct ParsedSmiles {
  MolGraph graph;
  std::string smiles;
};

}  // namespace pirovex
