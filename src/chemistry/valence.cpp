// The valence model of the faithful reading: the valences each element may
// take (a charged non-metal takes those of the element its charge makes it
// isoelectronic with), the charge-separated writing of nitro-like groups,
// dative bonds to metals, implicit hydrogens and radicals.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// What a bond adds to the counts of its ends: its order in half units at
// each end (a dative bond counts at its end only), its order as
// kekulisation counts it at both and whether it is aromatic; by BondType's
// value.
struct BondCount {
  int at_begin = 0;
  int at_end = 0;
  int counted = 0;
  bool aromatic = false;
};
constexpr std::array<BondCount, 32> bond_counts = [] {
  std::array<BondCount, 32> counts{};
  for (const BondType type : {BondType::single, BondType::double_bond, BondType::triple, BondType::quadruple}) {
    counts[static_cast<std::size_t>(type)] = {half_order(type), half_order(type), half_order(type) / 2, false};
  }
  counts[static_cast<std::size_t>(BondType::aromatic)] = {half_order(BondType::aromatic),
                                                          half_order(BondType::aromatic), 1, true};
  counts[static_cast<std::size_t>(BondType::dative)] = {0, 2, 1, false};
  return counts;
}();

// The elements the rewrites below look at.
enum ElementClass : std::uint8_t { other, nitrogen, oxygen, halogen, metal };
constexpr std::array<ElementClass, 256> element_class = [] {
  std::array<ElementClass, 256> classes{};
  for (const ElementRecord& record : periodic_table.records()) {
    if (record.metal) classes[record.atomic_num] = metal;
  }
  classes[element::nitrogen] = nitrogen;
  classes[element::oxygen] = oxygen;
  for (const std::uint8_t z : {element::chlorine, element::bromine, element::iodine}) classes[z] = halogen;
  return classes;
}();

// Whether a bond may let separate_charges() or make_dative_bonds() change
// anything: N=O, N#N and halogen=O are the bonds they rewrite, and only a
// bond to a metal turns dative. A table by BondType's value and the
// classes of the two ends, read once per bond.
constexpr bool may_be_rewritten(BondType type, ElementClass begin, ElementClass end) {
  if (begin == metal || end == metal) return true;
  const auto pair = [&](ElementClass x, ElementClass y) { return (begin == x && end == y) || (begin == y && end == x); };
  if (type == BondType::double_bond) return pair(nitrogen, oxygen) || pair(halogen, oxygen);
  return type == BondType::triple && pair(nitrogen, nitrogen);
}
constexpr std::size_t class_count = metal + 1;
using RewriteTable = std::array<std::array<std::array<bool, class_count>, class_count>, bond_counts.size()>;
constexpr RewriteTable rewritable = [] {
  RewriteTable table{};
  for (std::size_t type = 0; type < table.size(); ++type) {
    for (std::size_t begin = 0; begin < class_count; ++begin) {
      for (std::size_t end = 0; end < class_count; ++end) {
        table[type][begin][end] = may_be_rewritten(static_cast<BondType>(type), static_cast<ElementClass>(begin),
                                                   static_cast<ElementClass>(end));
      }
    }
  }
  return table;
}();

// Per atom, its bonds' orders and whether one is aromatic; the stages
// below keep them up to date as they change bonds. The aromatic bonds are
// listed without a branch on the type, which mispredicts in rings. Returns
// whether any bond may be rewritten.
bool count_bonds(const Molecule& molecule, ValenceWork& work) {
  std::vector<Bonds>& bonds = work.bonds;
  // Grown only and cleared as bytes, where assign() would store field by
  // field; never through the null pointer of a buffer not grown yet.
  const std::size_t n = molecule.atoms.size();
  if (bonds.size() < n) bonds.resize(n);
  if (n != 0) std::memset(bonds.data(), 0, n * sizeof(Bonds));
  if (work.aromatic_bonds.size() < molecule.bonds.size()) work.aromatic_bonds.resize(molecule.bonds.size());
  BondIndex* const aromatic = work.aromatic_bonds.data();
  std::size_t aromatic_count = 0;
  bool rewrites = false;
  for (BondIndex b = 0; b < molecule.bonds.size(); ++b) {
    // Read once: the stores below could alias the record as far as the
    // compiler knows, which would load them again.
    const auto type = static_cast<std::size_t>(molecule.bonds[b].type);
    const AtomIndex begin = molecule.bonds[b].begin;
    const AtomIndex end = molecule.bonds[b].end;
    rewrites |= rewritable[type][element_class[molecule.atoms[begin].atomic_number]]
                          [element_class[molecule.atoms[end].atomic_number]];
    const BondCount& count = bond_counts[type];
    bonds[begin].half += count.at_begin;
    bonds[begin].counted += count.counted;
    bonds[begin].aromatic |= count.aromatic;
    bonds[end].half += count.at_end;
    bonds[end].counted += count.counted;
    bonds[end].aromatic |= count.aromatic;
    aromatic[aromatic_count] = b;
    aromatic_count += count.aromatic;
  }
  work.aromatic_bond_count = aromatic_count;
  return rewrites;
}

// Bonds and stated hydrogens, in half units.
int half_valence(const Molecule& molecule, const std::vector<Bonds>& bonds, AtomIndex a) {
  return 2 * molecule.atoms[a].hydrogens + bonds[a].half;
}

// `bond` becomes `type`, one order lower, at both of its ends' counts.
void lower(Bond& bond, BondType type, std::vector<Bonds>& bonds) {
  bonds[bond.begin].half -= 2;
  bonds[bond.end].half -= 2;
  --bonds[bond.begin].counted;
  --bonds[bond.end].counted;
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

namespace {

// What the valence model makes of one atom from its element, charge, bonds
// and stated hydrogens (`half`, in half units): the hydrogens it adds, the
// radicals it sets, or the valence it exceeds.
struct Settled {
  int implicit_hydrogens = 0;
  int radicals = -1;  // -1: left as they are
  int exceeded = -1;  // the whole valence that is more than allowed; -1: none
};

Settled settle(std::uint8_t atomic_number, int formal_charge, int half, bool aromatic_bond, bool written_aromatic,
               bool bracket) {
  Settled settled;
  if (atomic_number == 0) return settled;
  const AllowedValences allowed = allowed_valences(atomic_number, formal_charge);
  const bool aromatic = aromatic_bond || written_aromatic;
  if (aromatic_bond && whole(half) > allowed.default_valence()) {
    // An aromatic atom's half-integer total snaps down to a valence it may take.
    for (auto it = allowed.listed.rbegin(); it != allowed.listed.rend(); ++it) {
      const int candidate = 2 * *it;
      if (candidate > half) continue;
      if (half - candidate <= 3) half = candidate;
      break;
    }
  }
  const int total = whole(half);
  if (allowed.any) return settled;
  if (total > largest(allowed)) {
    settled.exceeded = total;
    return settled;
  }
  if (bracket) {
    for (const std::uint8_t candidate : allowed.listed) {
      if (candidate < total) continue;
      settled.radicals = candidate - total;
      break;
    }
    return settled;
  }
  if (aromatic) {
    settled.implicit_hydrogens = std::max(allowed.default_valence() - total, 0);
  } else {
    for (const std::uint8_t candidate : allowed.listed) {
      if (candidate < total) continue;
      settled.implicit_hydrogens = candidate - total;
      break;
    }
  }
  return settled;
}

// Most atoms are written outside brackets, uncharged, with few bonds: their
// implicit hydrogens come from a table of settle()'s answers by element,
// half valence and the two aromatic flags. `general` sends the atom to
// settle() itself: an excess, a total past the table, or an atom of the
// last slot, which stands for every other element, charge or bracket.
constexpr std::uint8_t general = 0xff;
constexpr std::array<std::uint8_t, 11> unbracketed_elements{
    0,  element::boron,  element::carbon,   element::nitrogen, element::oxygen, element::fluorine,
    element::phosphorus, element::sulfur, element::chlorine, element::bromine, element::iodine,
};
constexpr std::size_t other_slot = unbracketed_elements.size();
constexpr std::size_t slot_count = other_slot + 1;
constexpr int last_half = 63;  // totals from here on are all `general`

constexpr std::array<std::uint8_t, 256> unbracketed_slot = [] {
  std::array<std::uint8_t, 256> slots{};
  slots.fill(other_slot);
  for (std::size_t slot = 0; slot < unbracketed_elements.size(); ++slot) {
    slots[unbracketed_elements[slot]] = static_cast<std::uint8_t>(slot);
  }
  return slots;
}();

constexpr std::size_t tabled_index(std::size_t slot, int half, bool aromatic_bond, bool written_aromatic) {
  return ((slot * (last_half + 1) + static_cast<std::size_t>(half)) * 2 + aromatic_bond) * 2 + written_aromatic;
}

using HydrogenTable = std::array<std::uint8_t, slot_count * (last_half + 1) * 4>;
const HydrogenTable unbracketed_hydrogens = [] {
  HydrogenTable table;
  table.fill(general);
  for (std::size_t slot = 0; slot < unbracketed_elements.size(); ++slot) {
    for (int half = 0; half < last_half; ++half) {
      for (const bool aromatic_bond : {false, true}) {
        for (const bool written_aromatic : {false, true}) {
          const Settled settled = settle(unbracketed_elements[slot], 0, half, aromatic_bond, written_aromatic, false);
          if (settled.exceeded >= 0) continue;
          table[tabled_index(slot, half, aromatic_bond, written_aromatic)] =
              static_cast<std::uint8_t>(settled.implicit_hydrogens);
        }
      }
    }
  }
  return table;
}();

}  // namespace

std::optional<ReadingError> assign_valences(Molecule& molecule, const WrittenMolecule& written, ValenceWork& work) {
  const Neighbours& neighbours = written.neighbours;
  std::vector<Bonds>& bonds = work.bonds;
  if (count_bonds(molecule, work)) {
    separate_charges(molecule, neighbours, bonds);
    make_dative_bonds(molecule, neighbours, bonds);
  }
  if (work.aromatic_atoms.size() < molecule.atoms.size()) work.aromatic_atoms.resize(molecule.atoms.size());
  AtomIndex* const aromatic_atoms = work.aromatic_atoms.data();
  std::size_t aromatic_atom_count = 0;
  for (AtomIndex a = 0; a < molecule.atoms.size(); ++a) {
    Atom& atom = molecule.atoms[a];
    const int half = half_valence(molecule, bonds, a);
    const bool aromatic_bond = bonds[a].aromatic;
    aromatic_atoms[aromatic_atom_count] = a;
    aromatic_atom_count += aromatic_bond;
    const WrittenAtom& facts = written.atoms[a];
    const bool plain = (atom.formal_charge == 0) & !facts.bracket;
    const std::size_t slot = plain ? unbracketed_slot[atom.atomic_number] : other_slot;
    const std::uint8_t implicit =
        unbracketed_hydrogens[tabled_index(slot, std::min(half, last_half), aromatic_bond, facts.written_aromatic)];
    if (implicit != general) {
      atom.hydrogens = static_cast<std::uint8_t>(atom.hydrogens + implicit);
      continue;
    }
    const Settled settled =
        settle(atom.atomic_number, atom.formal_charge, half, aromatic_bond, facts.written_aromatic, facts.bracket);
    if (settled.exceeded >= 0) return valence_error(molecule, written, a, settled.exceeded);
    if (settled.radicals >= 0) atom.radical_electrons = static_cast<std::uint8_t>(settled.radicals);
    atom.hydrogens = static_cast<std::uint8_t>(atom.hydrogens + settled.implicit_hydrogens);
  }
  work.aromatic_atom_count = aromatic_atom_count;
  return std::nullopt;
}

}  // namespace pirovex::chemistry::reading
