// The molecule graph: atoms and bonds in flat arrays with dense 32-bit
// indices in creation order, plus a compressed per-atom bond list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "runtime/internal_failure.hpp"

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

// Records in one allocation that only ever grows; the graph writes each
// record before anything reads it.
template <class Record>
class RecordStore {
 public:
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    records_ = std::make_unique_for_overwrite<Record[]>(capacity);
    capacity_ = capacity;
  }
  Record* data() const noexcept { return records_.get(); }
  Record& operator[](std::size_t index) const noexcept { return records_[index]; }

 private:
  std::unique_ptr<Record[]> records_;
  std::size_t capacity_ = 0;
};

class MolGraph {
 public:
  std::size_t atom_count() const noexcept { return atom_total_; }
  std::size_t bond_count() const noexcept { return bond_total_; }

  const Atom& atom(AtomIndex index) const { return atoms_[index]; }
  std::span<const Atom> atoms() const noexcept { return {atoms_.data(), atom_total_}; }
  const Bond& bond(BondIndex index) const { return bonds_[index]; }
  std::span<const Bond> bonds() const noexcept { return {bonds_.data(), bond_total_}; }
  const BondEnds& ends(BondIndex index) const { return ends_[index]; }

  // The bonds at an atom: first those in which it is the first endpoint,
  // newest first, then those in which it is the second endpoint, newest
  // first. A bond from the atom to itself is listed once, in the first run.
  // Valid after build_adjacency().
  std::span<const Incidence> bonds_at(AtomIndex index) const {
    return {adjacency_.data() + adjacency_start_[index],
            adjacency_.data() + adjacency_start_[index + 1]};
  }

  // Building, for the reader only. start() empties the graph and makes room
  // for `capacity` atoms and as many bonds, keeping larger storage from
  // earlier molecules, so that a graph reused across molecules stops
  // allocating once it is large enough.
  void start(std::size_t capacity);

  // The one check per record keeps the graph within its storage and below
  // the reserved index.
  AtomIndex add_atom(const Atom& atom) {
    PIROVEX_CHECK(atom_total_ < capacity_);
    const auto index = static_cast<AtomIndex>(atom_total_++);
    atoms_[index] = atom;
    // The runs of the atom's bond list, counted as the bonds come.
    adjacency_start_[index] = 0;
    second_runs_[index] = 0;
    return index;
  }

  // Both ends are atoms of the graph.
  BondIndex add_bond(AtomIndex first, AtomIndex second, BondOrder order) {
    PIROVEX_CHECK(bond_total_ < capacity_);
    const auto index = static_cast<BondIndex>(bond_total_++);
    bonds_[index] = {order, order == BondOrder::Aromatic};
    ends_[index] = {first, second};
    ++adjacency_start_[first];
    second_runs_[second] += second != first ? 1 : 0;
    return index;
  }

  Atom& atom_for_update(AtomIndex index) noexcept { return atoms_[index]; }
  std::span<Atom> atoms_for_update() noexcept { return {atoms_.data(), atom_total_}; }
  // Lays out the bond lists and sets every atom's degree.
  void build_adjacency();

 private:
  std::size_t atom_total_ = 0;
  std::size_t bond_total_ = 0;
  std::size_t capacity_ = 0;  // of atoms and of bonds
  RecordStore<Atom> atoms_;
  RecordStore<Bond> bonds_;
  RecordStore<BondEnds> ends_;
  // atom_count() + 1 entries; while building, each atom's number of bonds as first endpoint.
  RecordStore<std::uint32_t> adjacency_start_;
  // Each atom's number of bonds as second endpoint (bonds to itself left
  // out) while building, then a fill position of build_adjacency.
  RecordStore<std::uint32_t> second_runs_;
  RecordStore<Incidence> adjacency_;
};

// A parsed molecule together with the text it was read from, byte for byte.
struct ParsedSmiles {
  MolGraph graph;
  std::string smiles;
};

}  // namespace pirovex
