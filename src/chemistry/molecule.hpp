// The molecule as the faithful reading leaves it: valences checked, rings,
// aromaticity and a Kekulé structure perceived, so that every writing of one
// molecule (aromatic or Kekulé, any atom order) gives the same record up to
// the order of its atoms and bonds. Plain records; the fingerprints and the
// molecular weight read nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace pirovex::chemistry {

using AtomIndex = std::uint32_t;
using BondIndex = std::uint32_t;

// In a tetrahedral centre's neighbour list: the centre's one hydrogen that
// is not an atom of the record (implicit or written inside the bracket).
inline constexpr AtomIndex implicit_hydrogen = std::numeric_limits<AtomIndex>::max();

// The numbers are the bond invariants the Morgan hash combines.
enum class BondType : std::uint8_t {
  single = 1,
  double_bond = 2,
  triple = 3,
  quadruple = 4,
  aromatic = 12,
  dative = 17,  // from `begin` to `end`; does not count toward begin's valence
};

struct Atom {
  std::uint8_t atomic_number = 0;  // 0: the dummy atom `*`
  std::uint16_t isotope = 0;       // the mass number written, 0 when none is
  std::int8_t formal_charge = 0;
  // Implicit and bracket hydrogens; hydrogens kept as atoms are not counted.
  std::uint8_t hydrogens = 0;
  std::uint8_t radical_electrons = 0;
  bool aromatic = false;
  bool in_ring = false;
};

struct Bond {
  AtomIndex begin = 0;
  AtomIndex end = 0;
  BondType type = BondType::single;
  bool in_ring = false;
};

// `@` looks from neighbours[0] and sees the other three anticlockwise, `@@`
// clockwise. The neighbours are atoms of the record or implicit_hydrogen.
enum class Winding : std::uint8_t { anticlockwise, clockwise };

struct TetrahedralCentre {
  AtomIndex atom = 0;
  std::array<AtomIndex, 4> neighbours{};
  Winding winding = Winding::anticlockwise;
};

// A double bond whose configuration was written with `/` and `\`: the two
// named neighbours, one of each end, lie on the same side (cis) or on
// opposite sides (trans).
enum class Configuration : std::uint8_t { cis, trans };

struct StereoDoubleBond {
  BondIndex bond = 0;
  AtomIndex begin_neighbour = 0;  // a neighbour of the bond's begin atom
  AtomIndex end_neighbour = 0;    // a neighbour of the bond's end atom
  Configuration configuration = Configuration::trans;
};

struct Molecule {
  std::vector<Atom> atoms;
  std::vector<Bond> bonds;
  std::vector<TetrahedralCentre> tetrahedral_centres;
  std::vector<StereoDoubleBond> stereo_double_bonds;

  // Empties the record and keeps its memory, for a caller that reads many texts.
  void clear() {
    atoms.clear();
    bonds.clear();
    tetrahedral_centres.clear();
    stereo_double_bonds.clear();
  }
};

}  // namespace pirovex::chemistry
