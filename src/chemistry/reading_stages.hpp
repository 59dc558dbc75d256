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
#include <utility>
#include <vector>

#include "chemistry/molecule.hpp"
#include "chemistry/neighbours.hpp"
#include "chemistry/smiles_reading.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

// Per atom or per bond yes-or-no, a byte each: the stages test and set
// these in their inner loops, where a packed bit costs a shift and a mask.
using Flags = std::vector<std::uint8_t>;

struct WrittenAtom {
  std::size_t position = 0;        // byte offset of the atom in the text
  bool bracket = false;            // written in brackets: its hydrogens are stated, none implicit
  bool written_aromatic = false;   // lower-case symbol
  bool mapped = false;             // carries an atom class
};

// Per atom, the text's facts. The grammar's own buffers ride along so that
// a caller reading many texts keeps their memory.
struct WrittenMolecule {
  // Per atom and per bond of the record, in their first places: the grammar
  // writes them in place, as it does the drafts below, so that they too only
  // grow and are never copied.
  std::vector<WrittenAtom> atoms;
  struct Ends {
    std::size_t begin_key;  // where the bond stands among begin's neighbours, in text order
    std::size_t end_key;
    // Written `/` (up) or `\` (down), from begin, the earlier atom of the text.
    enum Direction : std::uint8_t { none, up, down } direction;
    // Written as a ring closure. The other bonds join each atom but the
    // first of each part to the atom it follows: a spanning forest, in which
    // each closure closes one cycle unless it joins two parts.
    bool closure;
  };
  std::vector<Ends> ends;
  struct OpenRing {
    std::uint32_t number;
    AtomIndex atom;
    std::size_t key;
    std::uint8_t bond_symbol;
  };
  std::vector<OpenRing> open_rings;  // those numbered from 10; the grammar keeps 0-9 by their digit
  std::vector<AtomIndex> branches;
  struct Centre {
    AtomIndex atom;
    std::size_t hydrogen_key;  // where the bracket's hydrogen stands among the neighbours
    Winding winding;
  };
  std::vector<Centre> centres;
  std::vector<AtomIndex> renumbered;
  std::vector<AtomIndex> degree;
  // The grammar writes each text's atoms and bonds here through pointers,
  // then copies them to the record: these grow to the longest text read so
  // far and are never cleared, so that no text grows or initialises a
  // vector per atom.
  std::vector<Atom> draft_atoms;
  std::vector<Bond> draft_bonds;
  // The neighbours of the record as the grammar leaves it. The later stages
  // change bond types and the direction of dative bonds, never which atoms
  // a bond joins, so they all walk these lists.
  Neighbours neighbours;
  // Some atom written lower-case or some bond written `:`: without either,
  // the record has nothing aromatic for the checks after ring membership.
  bool aromatic_written = false;

  void clear() {
    open_rings.clear();
    branches.clear();
    centres.clear();
  }
};

// The grammar: atoms, bonds as written (an unwritten bond between two
// aromatic atoms is aromatic), hydrogens folded into their neighbour.
std::optional<ReadingError> parse(std::string_view text, Molecule& molecule, WrittenMolecule& written);

// The buffers of ring membership and of the ring set, kept from one
// molecule to the next so that neither allocates once they have grown.
struct RingSearch {
  struct Frame {
    AtomIndex atom;
    BondIndex via;
    std::uint32_t next;
  };
  std::vector<std::uint32_t> order_and_low;  // per atom, the low-link search's visit order, then its low link
  std::vector<Frame> stack;
  std::vector<BondIndex> tree_bond;  // per atom: the forest's bond to its parent
  std::vector<BondIndex> closures;
  // Per atom: the highest atom of the forest joined to it by ring bonds,
  // through a chain of such atoms that ends at its ring system's
  // representative. Per representative: the system's independent rings.
  std::vector<AtomIndex> system;
  std::vector<std::uint32_t> needed;
  std::vector<AtomIndex> systems;  // the representatives
  // Per closure, the bonds its walk marked; per representative, the sum of
  // its closures' (a single ring's size). Not kept by the low-link search.
  std::vector<std::uint32_t> closure_marks;
  std::vector<std::uint32_t> ring_size;
  bool single_rings = false;  // each system one closure, found by the walks
  std::vector<std::uint64_t> single_keys;  // per system: size, then representative
  std::vector<std::uint8_t> ring_degree;  // ring bonds per atom, saturating
  // Per atom, two slots of its ring bonds as (neighbour, bond), read only
  // for atoms of two ring bonds.
  std::vector<Neighbours::Entry> ring_links;
  std::size_t ring_bonds = 0;

  struct Candidate {
    std::vector<AtomIndex> atoms;  // in ring order
    std::vector<BondIndex> bonds;
    std::vector<AtomIndex> sorted_atoms;  // when `sorted`
    std::vector<BondIndex> sorted_bonds;
    AtomIndex lowest = 0;
    AtomIndex system = 0;  // the ring system's representative atom
    bool sorted = false;
  };
  // candidates[0 .. candidate_count) are this molecule's; the others only
  // keep their memory.
  std::vector<Candidate> candidates;
  std::size_t candidate_count = 0;
  std::vector<std::uint32_t> distance;
  std::vector<AtomIndex> queue;
  std::vector<AtomIndex> path;
  std::vector<BondIndex> path_bonds;
  std::vector<std::size_t> tried;
  Flags covered;  // per bond: its shortest cycles are among the candidates already
  Flags live_bond;  // per bond: not yet peeled off
  std::vector<AtomIndex> seeds;
  std::vector<std::uint8_t> live_degree;
  Flags walked;
  std::vector<std::uint32_t> rings_at_bond;
  Flags found_rings;
  std::vector<std::uint32_t> bit_of;
  std::vector<std::uint64_t> row;
  std::vector<std::uint64_t> smaller;    // basis rows, one after another
  std::vector<std::uint64_t> same_size;
  std::vector<Candidate*> ordered;
  // The rings of the set, keyed by size and then lowest atom.
  struct Chosen {
    std::uint64_t key;
    Candidate* candidate;
  };
  std::vector<Chosen> chosen;

  // A cleared candidate at the end of this molecule's.
  Candidate& next_candidate() {
    if (candidate_count == candidates.size()) candidates.emplace_back();
    Candidate& candidate = candidates[candidate_count++];
    candidate.atoms.clear();
    candidate.bonds.clear();
    candidate.sorted = false;
    return candidate;
  }
};

// Ring membership of atoms and bonds, the ring systems and their ring counts,
// on the record as the grammar leaves it, nothing marked in a ring.
void mark_ring_members(Molecule& molecule, const WrittenMolecule& written, RingSearch& search);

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
void find_rings(const Molecule& molecule, const Neighbours& neighbours, RingSearch& search, RingSet& rings);

// Bond orders as the valence model counts them, in half units so that an
// aromatic bond is exact.
constexpr int half_order(BondType type) {
  switch (type) {
    case BondType::single: return 2;
    case BondType::double_bond: return 4;
    case BondType::triple: return 6;
    case BondType::quadruple: return 8;
    case BondType::aromatic: return 3;
    case BondType::dative: return 0;
  }
  return 0;
}

// The valences an atom may take given its charge; empty span and `any`
// for an element that takes any.
struct AllowedValences {
  std::span<const std::uint8_t> listed;
  bool any = false;
  int default_valence() const { return listed.empty() ? -1 : listed.front(); }
};
AllowedValences valences_under_charge(std::uint8_t atomic_number, int formal_charge);

// Every stage asks for the atoms' valences, mostly of a few charges: those
// are looked up in a table made at load time.
inline constexpr int tabled_charge = 4;
using ValenceTable = std::array<std::array<AllowedValences, 2 * tabled_charge + 1>, element_count + 1>;
extern const ValenceTable valence_table;

inline AllowedValences allowed_valences(std::uint8_t atomic_number, int formal_charge) {
  if (atomic_number > element_count || formal_charge < -tabled_charge || formal_charge > tabled_charge) {
    return valences_under_charge(atomic_number, formal_charge);
  }
  return valence_table[atomic_number][static_cast<std::size_t>(formal_charge + tabled_charge)];
}

// The buffer of the valence model, kept from one molecule to the next: per
// atom its bonds' orders in half units and whether one of them is aromatic.
// What kekulisation asks of the bonds is counted here too, so that it does
// not pass over them again.
struct ValenceWork {
  // Without member initialisers, so that the buffer may be cleared as bytes.
  struct Bonds {
    int half;
    int counted;  // whole orders as kekulisation counts them: aromatic one, dative one at both ends
    bool aromatic;
  };
  std::vector<Bonds> bonds;
  // The aromatic bonds and the atoms with one, in order, in the first
  // aromatic_bond_count and aromatic_atom_count places; grown only.
  std::vector<BondIndex> aromatic_bonds;
  std::size_t aromatic_bond_count = 0;
  std::vector<AtomIndex> aromatic_atoms;
  std::size_t aromatic_atom_count = 0;
};

// Rewrites the charge-separable groups (nitro, N-oxides, azides,
// perhalates), turns bonds from over-valent non-metals to metals dative,
// gives every unbracketed atom its implicit hydrogens, checks valences and
// counts radicals.
std::optional<ReadingError> assign_valences(Molecule& molecule, const WrittenMolecule& written, ValenceWork& work);

// Replaces the aromatic bonds with single and double ones; fails when no
// alternation fits. The atoms keep their flags.
// The buffers of kekulisation, kept from one molecule to the next. The
// per-atom ones only grow and are written for the atoms with an aromatic
// bond only, the only ones whose values are used.
struct KekulisationWork {
  std::vector<std::uint8_t> need;
  std::vector<AtomIndex> needy;       // the atoms that need a double bond, in order, in the first needy_count places
  std::size_t needy_count = 0;
  std::vector<BondIndex> partner_bond;
  std::vector<std::uint32_t> place;   // per atom: 0 before its part is found, then its place there plus one
  std::vector<AtomIndex> part;       // grown only: a part is found in its first places
  // Per place in the part, from link_starts[place]: the place of each atom
  // it may share a double bond with, and the bond.
  struct Link {
    std::uint32_t place;
    BondIndex bond;
  };
  std::vector<Link> links;
  std::vector<std::uint32_t> link_starts;
  std::vector<std::uint64_t> partner_sets;  // per place of a part of at most 64: its partners' places, as bits
  struct Frame {
    AtomIndex atom;
    std::uint32_t next;  // the next neighbour to try
    std::uint8_t pass;   // 0: needy partners, 1: optional ones
    BondIndex chosen;
  };
  std::vector<Frame> stack;
};
std::optional<ReadingError> kekulise(Molecule& molecule, const WrittenMolecule& written, const ValenceWork& valences,
                                     KekulisationWork& work);

// The buffers of aromaticity perception, kept from one molecule to the next.
struct AromaticityWork {
  // Pi electrons an atom may give: a range, wide only for the dummy atom.
  struct Electrons {
    int low = -1;  // -1: not a candidate
    int high = -1;
    bool quiet = false;  // uncharged O or S with two single bonds
  };
  std::vector<Electrons> electrons;
  std::vector<std::uint32_t> candidates;
  Flags aromatic_alone;  // per candidate ring: its own electrons pass the Hueckel test
  std::vector<std::uint32_t> system;
  std::vector<std::uint32_t> ring_at_bond;
  std::vector<std::uint64_t> bits;  // the bit sets of fused systems' tests
  std::vector<std::uint32_t> by_system;
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> subset;
  std::vector<std::size_t> pick;
  Flags reached;
};

// Clears every aromatic flag and perceives aromaticity anew from the Kekulé
// structure; `neighbours` are the record's, as the grammar built them.
void perceive_aromaticity(Molecule& molecule, const Neighbours& neighbours, const RingSet& rings,
                          AromaticityWork& work);

}  // namespace pirovex::chemistry::reading
