// The stages of the faithful reading, in the order smiles_reading.cpp runs
// them, and the facts about each atom that the written text gives and the
// record does not keep. Each stage works on the record in place and returns
// an error value when the molecule cannot go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chemistry/molecule.hpp"
#include "chemistry/smiles_reading.hpp"

namespace pirovex::chemistry::reading {

struct WrittenAtom {
  std::size_t position = 0;        // byte offset of the atom in the text
  bool bracket = false;            // written in brackets: its hydrogens are stated, none implicit
  bool written_aromatic = false;   // lower-case symbol
  bool mapped = false;             // carries an atom class
};

// Per atom, the text's facts. The grammar's own buffers ride along so that
// a caller reading many texts keeps their memory.
struct WrittenMolecule {
  std::vector<WrittenAtom> atoms;
  struct Ends {
    std::size_t begin_key;  // where the bond stands among begin's neighbours, in text order
    std::size_t end_key;
    // Written `/` (up) or `\` (down), from begin, the earlier atom of the text.
    enum Direction : std::uint8_t { none, up, down } direction;
  };
  std::vector<Ends> ends;  // per bond
  struct OpenRing {
    std::uint32_t number;
    AtomIndex atom;
    std::size_t key;
    std::uint8_t bond_symbol;
  };
  std::vector<OpenRing> open_rings;
  std::vector<AtomIndex> branches;
  struct Centre {
    AtomIndex atom;
    std::size_t hydrogen_key;  // where the bracket's hydrogen stands among the neighbours
    Winding winding;
  };
  std::vector<Centre> centres;
  std::vector<AtomIndex> renumbered;
  std::vector<AtomIndex> degree;
  std::vector<std::array<std::uint32_t, 3>> pairs;  // a bond's lower atom, higher atom and index

  void clear() {
    atoms.clear();
    ends.clear();
    open_rings.clear();
    branches.clear();
    centres.clear();
  }
};

// The grammar: atoms, bonds as written (an unwritten bond between two
// aromatic atoms is aromatic), hydrogens folded into their neighbour.
std::optional<ReadingError> parse(std::string_view text, Molecule& molecule, WrittenMolecule& written);

// Ring membership of atoms and bonds.
void mark_ring_members(Molecule& molecule, std::vector<std::uint32_t>& work);

// The smallest set of smallest rings, symmetrised, as atom lists in ring
// order, sorted by size and then by their atoms.
struct RingSet {
  std::vector<AtomIndex> atoms;          // every ring's atoms, one after another
  std::vector<std::uint32_t> starts;     // ring r is atoms[starts[r] .. starts[r + 1])
  std::vector<BondIndex> bonds;          // ring r's bonds, in the same slices: bonds[k] joins atoms[k] and the next
  std::size_t size() const { return starts.empty() ? 0 : starts.size() - 1; }
  void clear() {
    atoms.clear();
    starts.clear();
    bonds.clear();
  }
};
void find_rings(const Molecule& molecule, RingSet& rings);

// Bond orders as the valence model counts them, in half units so that an
// aromatic bond is exact.
int half_order(BondType type);

// The valences an atom may take given its charge; empty span and `any`
// for an element that takes any.
struct AllowedValences {
  std::span<const std::uint8_t> listed;
  bool any = false;
  int default_valence() const { return listed.empty() ? -1 : listed.front(); }
};
AllowedValences allowed_valences(std::uint8_t atomic_number, int formal_charge);

// Rewrites the charge-separable groups (nitro, N-oxides, azides,
// perhalates), turns bonds from over-valent non-metals to metals dative,
// gives every unbracketed atom its implicit hydrogens, checks valences and
// counts radicals.
std::optional<ReadingError> assign_valences(Molecule& molecule, const WrittenMolecule& written);

// Replaces the aromatic bonds with single and double ones; fails when no
// alternation fits. The atoms keep their flags.
std::optional<ReadingError> kekulise(Molecule& molecule, const WrittenMolecule& written,
                                     std::vector<std::uint32_t>& work);

// Clears every aromatic flag and perceives aromaticity anew from the Kekulé
// structure.
void perceive_aromaticity(Molecule& molecule, const RingSet& rings, std::vector<int>& work);

}  // namespace pirovex::chemistry::reading
