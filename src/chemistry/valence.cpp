// The valence model of the faithful reading: the valences each element may
// take (a charged non-metal takes those of the element its charge makes it
// isoelectronic with), the charge-separated writing of nitro-like groups,
// dative bonds to metals, implicit hydrogens and radicals.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chemistry/neighbours.hpp"
#include "chemistry/reading_stages.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

namespace {

constexpr std::array<std::uint8_t, 1> no_bonds{0};
// A hydride may bridge two atoms.
constexpr std::array<std::uint8_t, 3> bridging_hydride{0, 1, 2};

// A negative atom of the third period or below takes the valences of the
// fifth-period element of its isoelectronic element's group, hypervalent
// ones included (S- as I: up to five bonds; S-2 as Xe; Al- as Sn).
int hypervalent_partner(int isoelectronic) {
  if (isoelectronic >= element::aluminium && isoelectronic <= element::argon) return isoelectronic + 36;
  if (isoelectronic >= 31 && isoelectronic <= element::krypton) return isoelectronic + 18;
  return isoelectronic;
}

bool is_halogen(int z) { return z == element::chlorine || z == element::bromine || z == element::iodine; }

using Bonds = ValenceWork::Bonds;

// Per atom, its bonds' orders in half units (a dative bond counts at its end
// only) and whether one is aromatic; the stages below keep them up to date
// as they change bonds.
void count_bonds(const Molecule& molecule, std::vector<Bonds>& bonds) {
  bonds.assign(molecule.atoms.size(), {});
  for (const Bond& bond : molecule.bonds) {
    if (bond.type == BondType::dative) {
      bonds[bond.end].half += 2;
      continue;
    }
    const bool aromatic = bond.type == BondType::aromatic;
    for (const AtomIndex a : {bond.begin, bond.end}) {
      bonds[a].half += half_order(bond.type);
      bonds[a].aromatic |= aromatic;
    }
  }
}

// Bonds and stated hydrogens, in half units.
int half_valence(const Molecule& molecule, const std::vector<Bonds>& bonds, AtomIndex a) {
  return 2 * molecule.atoms[a].hydrogens + bonds[a].half;
}

// `bond` becomes `type`, one order lower, at both of its ends' counts.
void lower(Bond& bond, BondType type, std::vector<Bonds>& bonds) {
  bonds[bond.begin].half -= 2;
  bonds[bond.end].half -= 2;
  bond.type = type;
}

// Half units to the whole valence the toolkit rounds to: x.5 goes up.
int whole(int half) { return (half + 1) / 2; }

int largest(const AllowedValences& allowed) { return allowed.listed.empty() ? 0 : allowed.listed.back(); }

// The writings the toolkit turns into charge-separated ones before it
// checks valences: five-valent N with =O (nitro, N-oxides) or #N (azides),
// and a halogen's double bonds to O (perhalates).
void separate_charges(Molecule& molecule, const Neighbours& neighbours, std::vector<Bonds>& bonds) {
  for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
    Atom& atom = molecule.atoms[a];
    if (atom.formal_charge != 0) continue;
    if (atom.atomic_number == element::nitrogen) {
      if (whole(half_valence(molecule, bonds, a)) != 5) continue;
      for (const auto& [neighbour, b] : neighbours.of(a)) {
        Bond& bond = molecule.bonds[b];
        Atom& other = molecule.atoms[neighbour];
        if (other.formal_charge != 0) continue;
        const bool oxide = bond.type == BondType::double_bond && other.atomic_number == element::oxygen;
        const bool azide = bond.type == BondType::triple && other.atomic_number == element::nitrogen;
        if (!oxide && !azide) continue;
        lower(bond, oxide ? BondType::single : BondType::double_bond, bonds);
        atom.formal_charge = 1;
        other.formal_charge = -1;
        break;
      }
    } else if (is_halogen(atom.atomic_number)) {
      bool only_oxygen = true;
      int doubles = 0;
      for (const auto& [neighbour, b] : neighbours.of(a)) {
        only_oxygen &= molecule.atoms[neighbour].atomic_number == element::oxygen;
        doubles += molecule.bonds[b].type == BondType::double_bond;
      }
      if (!only_oxygen || doubles == 0 || whole(half_valence(molecule, bonds, a)) != 7) continue;
      for (const auto& [neighbour, b] : neighbours.of(a)) {
        Bond& bond = molecule.bonds[b];
        if (bond.type != BondType::double_bond) continue;
        lower(bond, BondType::single, bonds);
        molecule.atoms[neighbour].formal_charge = -1;
        ++atom.formal_charge;
      }
    }
  }
}

bool is_metal(std::uint8_t z) {
  const ElementRecord* record = periodic_table.element(z);
  return record != nullptr && record->metal;
}

// One single bond from a non-metal over its largest valence to a metal is a
// dative bond that does not count toward the non-metal's valence, when that
// one bond is the whole excess and the atom keeps some valence; fluorine
// never donates.
void make_dative_bonds(Molecule& molecule, const Neighbours& neighbours, std::vector<Bonds>& bonds) {
  // Most molecules hold no metal, and then no bond can turn.
  if (std::none_of(molecule.atoms.begin(), molecule.atoms.end(),
                   [](const Atom& atom) { return is_metal(atom.atomic_number); })) {
    return;
  }
  for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
    const Atom& atom = molecule.atoms[a];
    if (is_metal(atom.atomic_number) || atom.atomic_number == 0 || atom.atomic_number == element::fluorine) continue;
    const AllowedValences allowed = allowed_valences(atom.atomic_number, atom.formal_charge);
    if (allowed.any) continue;
    const int remaining = whole(half_valence(molecule, bonds, a)) - 1;
    if (remaining + 1 <= largest(allowed) || remaining > largest(allowed) || remaining < 1) continue;
    for (const auto& [other, b] : neighbours.of(a)) {
      Bond& bond = molecule.bonds[b];
      if (bond.type != BondType::single || !is_metal(molecule.atoms[other].atomic_number)) continue;
      bond = {a, other, BondType::dative, bond.in_ring};
      bonds[a].half -= 2;  // the single bond counted at both ends, the dative one at the metal only
      break;
    }
  }
}

ReadingError valence_error(const Molecule& molecule, const WrittenMolecule& written, AtomIndex a, int valence) {
  const ElementRecord* record = periodic_table.element(molecule.atoms[a].atomic_number);
  return {written.atoms[a].position, "explicit valence " + std::to_string(valence) + " of " +
                                         std::string(record->symbol) + " is more than it allows"};
}

}  // namespace

AllowedValences valences_under_charge(std::uint8_t atomic_number, int formal_charge) {
  const ElementRecord* record = periodic_table.element(atomic_number);
  if (record == nullptr) return {{}, true};
  if (record->valences.any) return {record->valences.listed(), true};
  int shifted = atomic_number - formal_charge;
  if (shifted < 1 || shifted > element_count) return {no_bonds, false};
  if (atomic_number == element::hydrogen && formal_charge == -1) return {bridging_hydride, false};
  // Chloride and bromide stay as their noble gas; iodide does not.
  const bool light_halide = atomic_number == element::chlorine || atomic_number == element::bromine;
  if (formal_charge < 0 && atomic_number >= element::aluminium && !light_halide) {
    shifted = hypervalent_partner(shifted);
  }
  const ElementRecord* isoelectronic = periodic_table.element(static_cast<std::uint8_t>(shifted));
  return {isoelectronic->valences.listed(), isoelectronic->valences.any};
}

const ValenceTable valence_table = [] {
  ValenceTable rows{};
  for (std::size_t z = 0; z < rows.size(); ++z) {
    for (int charge = -tabled_charge; charge <= tabled_charge; ++charge) {
      rows[z][static_cast<std::size_t>(charge + tabled_charge)] =
          valences_under_charge(static_cast<std::uint8_t>(z), charge);
    }
  }
  return rows;
}();

std::optional<ReadingError> assign_valences(Molecule& molecule, const WrittenMolecule& written, ValenceWork& work) {
  const Neighbours& neighbours = written.neighbours;
  std::vector<Bonds>& bonds = work.bonds;
  count_bonds(molecule, bonds);
  separate_charges(molecule, neighbours, bonds);
  make_dative_bonds(molecule, neighbours, bonds);
  for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
    Atom& atom = molecule.atoms[a];
    if (atom.atomic_number == 0) continue;
    const AllowedValences allowed = allowed_valences(atom.atomic_number, atom.formal_charge);
    int half = half_valence(molecule, bonds, a);
    const bool aromatic = bonds[a].aromatic || written.atoms[a].written_aromatic;
    if (bonds[a].aromatic && whole(half) > allowed.default_valence()) {
      // An aromatic atom's half-integer total snaps down to a valence it may take.
      for (auto it = allowed.listed.rbegin(); it != allowed.listed.rend(); ++it) {
        const int candidate = 2 * *it;
        if (candidate > half) continue;
        if (half - candidate <= 3) half = candidate;
        break;
      }
    }
    const int total = whole(half);
    if (!allowed.any && total > largest(allowed)) return valence_error(molecule, written, a, total);
    if (allowed.any) continue;
    if (written.atoms[a].bracket) {
      for (const std::uint8_t candidate : allowed.listed) {
        if (candidate < total) continue;
        atom.radical_electrons = static_cast<std::uint8_t>(candidate - total);
        break;
      }
      continue;
    }
    int implicit = 0;
    if (aromatic) {
      implicit = std::max(allowed.default_valence() - total, 0);
    } else {
      for (const std::uint8_t candidate : allowed.listed) {
        if (candidate < total) continue;
        implicit = candidate - total;
        break;
      }
    }
    atom.hydrogens = static_cast<std::uint8_t>(atom.hydrogens + implicit);
  }
  return std::nullopt;
}

}  // namespace pirovex::chemistry::reading
