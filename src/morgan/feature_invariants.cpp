// The six features as graph tests over the record, one function each, in
// the one table at the end. They follow the Gobbi & Poppinger (1998)
// patterns as the reference toolkit adapted them, written here in words:
// "aliphatic" and "aromatic" are the atom's flag, a hydrogen count includes
// hydrogens kept as neighbouring atoms, a valence is the total of the bond
// orders and hydrogens, and "bonded" without an order means by a single or
// an aromatic bond.
#include "morgan/feature_invariants.hpp"

#include <array>

#include "molecule/elements.hpp"

namespace pirovex {

namespace {

using chemistry::AtomIndex;
using chemistry::BondType;
using Incidence = chemistry::reading::Neighbours::Entry;  // the neighbour, then the bond to it

struct Graph {
  const chemistry::Molecule& molecule;
  const chemistry::reading::Neighbours& neighbours;

  const chemistry::Atom& atom(AtomIndex index) const { return molecule.atoms[index]; }
  BondType bond_type(const Incidence& incidence) const { return molecule.bonds[incidence.second].type; }

  bool aliphatic(AtomIndex index, std::uint8_t element) const {
    return atom(index).atomic_number == element && !atom(index).aromatic;
  }
  bool aromatic(AtomIndex index, std::uint8_t element) const {
    return atom(index).atomic_number == element && atom(index).aromatic;
  }
  bool aliphatic_oxygen_or_sulfur(AtomIndex index) const {
    return aliphatic(index, element::oxygen) || aliphatic(index, element::sulfur);
  }

  unsigned hydrogens(AtomIndex index) const {
    unsigned count = atom(index).hydrogens;
    for (const Incidence& incidence : neighbours.of(index)) {
      count += atom(incidence.first).atomic_number == element::hydrogen ? 1 : 0;
    }
    return count;
  }

  // Aromatic bonds count 1.5, rounded; a dative bond counts toward the
  // atom it points to only.
  unsigned valence(AtomIndex index) const {
    unsigned halves = 2u * atom(index).hydrogens;
    for (const Incidence& incidence : neighbours.of(index)) {
      const chemistry::Bond& bond = molecule.bonds[incidence.second];
      switch (bond.type) {
        case BondType::aromatic: halves += 3; break;
        case BondType::dative: halves += bond.end == index ? 2 : 0; break;
        default: halves += 2u * static_cast<unsigned>(bond.type); break;
      }
    }
    return (halves + 1) / 2;
  }

  template <class Test>
  unsigned count_bonded(AtomIndex index, Test test) const {
    unsigned count = 0;
    for (const Incidence& incidence : neighbours.of(index)) {
      const BondType type = bond_type(incidence);
      if ((type == BondType::single || type == BondType::aromatic) && test(incidence.first)) ++count;
    }
    return count;
  }
  template <class Test>
  bool has_bond(AtomIndex index, BondType type, Test test) const {
    for (const Incidence& incidence : neighbours.of(index)) {
      if (bond_type(incidence) == type && test(incidence.first)) return true;
    }
    return false;
  }

  // Double-bonded to an aliphatic O, N, P or S: the centre of a carbonyl,
  // imine, phosphoryl or thiocarbonyl group and their kin.
  bool carries_double_bonded_heteroatom(AtomIndex index) const {
    return has_bond(index, BondType::double_bond, [this](AtomIndex other) {
      return aliphatic(other, element::oxygen) || aliphatic(other, element::nitrogen) ||
             aliphatic(other, element::phosphorus) || aliphatic(other, element::sulfur);
    });
  }
  // Single-bonded to such a centre: a hydroxyl of an acid, an amide N.
  bool next_to_double_bonded_heteroatom(AtomIndex index) const {
    return has_bond(index, BondType::single,
                    [this](AtomIndex other) { return carries_double_bonded_heteroatom(other); });
  }
  bool carbonyl(AtomIndex index) const {
    return has_bond(index, BondType::double_bond, [this](AtomIndex other) { return aliphatic(other, element::oxygen); });
  }
};

// N with hydrogen at valence 3, or at valence 4 with charge +1; neutral
// aliphatic O or S with one hydrogen; neutral aromatic n with one hydrogen.
bool donor(const Graph& graph, AtomIndex index) {
  const chemistry::Atom& atom = graph.atom(index);
  const unsigned hydrogens = graph.hydrogens(index);
  if (graph.aliphatic(index, element::nitrogen)) {
    const unsigned valence = graph.valence(index);
    return hydrogens > 0 && (valence == 3 || (valence == 4 && atom.formal_charge == 1));
  }
  if (graph.aliphatic_oxygen_or_sulfur(index)) return hydrogens == 1 && atom.formal_charge == 0;
  return graph.aromatic(index, element::nitrogen) && hydrogens == 1 && atom.formal_charge == 0;
}

// Aliphatic O or S: with one hydrogen at valence 2, unless next to a
// double-bonded heteroatom's centre; without hydrogen at valence 2; or
// anionic. Aliphatic N at valence 3 unless next to such a centre. Neutral
// aromatic n without hydrogen. Neutral aromatic o or s, unless an aromatic n
// is bonded to it or to an aromatic c bonded to it.
bool acceptor(const Graph& graph, AtomIndex index) {
  const chemistry::Atom& atom = graph.atom(index);
  if (graph.aliphatic_oxygen_or_sulfur(index)) {
    const unsigned hydrogens = graph.hydrogens(index);
    const unsigned valence = graph.valence(index);
    if (hydrogens == 1 && valence == 2 && !graph.next_to_double_bonded_heteroatom(index)) return true;
    return (hydrogens == 0 && valence == 2) || atom.formal_charge == -1;
  }
  if (graph.aliphatic(index, element::nitrogen)) {
    return graph.valence(index) == 3 && !graph.next_to_double_bonded_heteroatom(index);
  }
  if (graph.aromatic(index, element::nitrogen)) return graph.hydrogens(index) == 0 && atom.formal_charge == 0;
  if (graph.aromatic(index, element::oxygen) || graph.aromatic(index, element::sulfur)) {
    if (atom.formal_charge != 0) return false;
    const auto aromatic_nitrogen = [&graph](AtomIndex other) { return graph.aromatic(other, element::nitrogen); };
    if (graph.has_bond(index, BondType::aromatic, aromatic_nitrogen)) return false;
    return !graph.has_bond(index, BondType::aromatic, [&](AtomIndex carbon) {
      return graph.aromatic(carbon, element::carbon) && graph.has_bond(carbon, BondType::aromatic, aromatic_nitrogen);
    });
  }
  return false;
}

bool aromatic(const Graph& graph, AtomIndex index) { return graph.atom(index).aromatic; }

bool halogen(const Graph& graph, AtomIndex index) {
  const std::uint8_t number = graph.atom(index).atomic_number;
  return number == element::fluorine || number == element::chlorine || number == element::bromine ||
         number == element::iodine;
}

// Any N of charge +1. A neutral aliphatic amine N: with two hydrogens and
// bonded to an aliphatic C or an aromatic atom that is not a carbonyl
// centre; with one hydrogen and bonded to two such atoms; without hydrogen
// and bonded to three aliphatic C that are no carbonyl centres.
bool basic(const Graph& graph, AtomIndex index) {
  const chemistry::Atom& atom = graph.atom(index);
  if (atom.atomic_number != element::nitrogen) return false;
  if (atom.formal_charge == 1) return true;
  if (atom.aromatic || atom.formal_charge != 0) return false;
  const unsigned hydrogens = graph.hydrogens(index);
  if (hydrogens == 0) {
    return graph.count_bonded(index, [&graph](AtomIndex other) {
             return graph.aliphatic(other, element::carbon) && !graph.carbonyl(other);
           }) >= 3;
  }
  if (hydrogens > 2) return false;
  const unsigned carbons = graph.count_bonded(index, [&graph](AtomIndex other) {
    return (graph.aliphatic(other, element::carbon) || graph.atom(other).aromatic) && !graph.carbonyl(other);
  });
  return carbons >= 3 - hydrogens;
}

// An aliphatic C or S double-bonded to an aliphatic O, S or P and
// single-bonded to an aliphatic O that has one hydrogen or charge -1.
bool acidic(const Graph& graph, AtomIndex index) {
  if (!graph.aliphatic(index, element::carbon) && !graph.aliphatic(index, element::sulfur)) return false;
  const bool double_bonded = graph.has_bond(index, BondType::double_bond, [&graph](AtomIndex other) {
    return graph.aliphatic_oxygen_or_sulfur(other) || graph.aliphatic(other, element::phosphorus);
  });
  return double_bonded && graph.has_bond(index, BondType::single, [&graph](AtomIndex other) {
           return graph.aliphatic(other, element::oxygen) &&
                  (graph.hydrogens(other) == 1 || graph.atom(other).formal_charge == -1);
         });
}

struct Feature {
  std::uint32_t flag;
  bool (*test)(const Graph&, AtomIndex);
};

constexpr std::array<Feature, 6> features{{
    {feature::donor, donor},
    {feature::acceptor, acceptor},
    {feature::aromatic, aromatic},
    {feature::halogen, halogen},
    {feature::basic, basic},
    {feature::acidic, acidic},
}};

}  // namespace

void feature_invariants(const chemistry::Molecule& molecule, const chemistry::reading::Neighbours& neighbours,
                        std::span<std::uint32_t> masks) {
  const Graph graph{molecule, neighbours};
  for (AtomIndex index = 0; index < molecule.atoms.size(); ++index) {
    std::uint32_t mask = 0;
    for (const Feature& feature : features) mask |= feature.test(graph, index) ? feature.flag : 0;
    masks[index] = mask;
  }
}

}  // namespace pirovex
