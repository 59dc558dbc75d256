// Aromaticity perception of the faithful reading, the reference toolkit's
// default model: which atoms may take part and how many pi electrons each
// gives, then a Hueckel test of each ring and of fused ring subsets, on the
// outer edge of the subset.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "chemistry/reading_stages.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

namespace {

constexpr int selenium = 34;
constexpr int tellurium = 52;
constexpr std::size_t largest_fused_ring = 24;
constexpr std::size_t largest_subset = 6;
constexpr std::size_t subset_budget = 20000;
constexpr std::size_t large_ring = 9;

using Electrons = AromaticityWork::Electrons;
constexpr Electrons not_asked{-2, -2, false};

// An atom's bonds as the model counts them.
struct AtomView {
  int valence = 0;  // bond orders
  int multiple_bonds = 0;
  bool ring_multiple = false;
  bool exocyclic_multiple = false;
  bool exocyclic_to_stronger = false;  // exocyclic double bond to a more electronegative atom
  bool only_single = true;
};

// Orders elements as the model compares the ends of an exocyclic double
// bond: more outer electrons first, then the lighter element; 0 outside
// the periodic table, whose atoms are never the stronger.
constexpr std::array<std::uint16_t, 256> electronegativity_rank = [] {
  std::array<std::uint16_t, 256> ranks{};
  for (std::size_t z = 1; z <= element_count; ++z) {
    const ElementRecord& record = *periodic_table.element(static_cast<std::uint8_t>(z));
    ranks[z] = static_cast<std::uint16_t>(256 * (record.outer_electrons + 1) - record.atomic_num);
  }
  return ranks;
}();

// An atom's bonds are counted a byte per count in one word, each bond
// adding the row of a table by its type, ring and end, so that counting
// takes no branch: an atom asked has at most three bonds, so no count
// passes its byte.
enum BondCount : unsigned {
  valence_count,  // bond orders
  multiple_count,  // double or triple bonds
  ring_multiple_count,
  exocyclic_multiple_count,
  not_single_count,
  exocyclic_double_count,
};
constexpr int count_in(std::uint64_t counts, BondCount count) {
  return static_cast<int>((counts >> (8 * count)) & 0xff);
}

using BondRows = std::array<std::array<std::array<std::uint64_t, 2>, 2>, 18>;  // by type, in a ring, at its end
constexpr BondRows bond_rows = [] {
  BondRows rows{};
  for (const BondType type : {BondType::single, BondType::double_bond, BondType::triple, BondType::quadruple,
                              BondType::aromatic, BondType::dative}) {
    for (const bool ring : {false, true}) {
      for (const bool end : {false, true}) {
        const bool multiple = type == BondType::double_bond || type == BondType::triple;
        // A dative bond counts toward its end's valence only.
        const int valence = type == BondType::dative ? end : half_order(type) / 2;
        const auto add = [](BondCount count, int value) { return std::uint64_t(value) << (8 * count); };
        rows[static_cast<std::size_t>(type)][ring][end] =
            add(valence_count, valence) | add(multiple_count, multiple) | add(ring_multiple_count, multiple && ring) |
            add(exocyclic_multiple_count, multiple && !ring) | add(not_single_count, type != BondType::single) |
            add(exocyclic_double_count, type == BondType::double_bond && !ring);
      }
    }
  }
  return rows;
}();

// The one table of the model: electrons by the atom's count e and its bonds.
int contribution(int e, const AtomView& view, int charge) {
  if (e == 0) {
    if (view.ring_multiple) return 1;
    return view.exocyclic_multiple ? 0 : -1;
  }
  if (e == 1) {
    if (view.exocyclic_to_stronger) return 0;
    if (view.multiple_bonds > 0) return 1;
    return charge == 1 ? 0 : -1;
  }
  // An atom with a ring double bond gives that bond's electron; an even
  // count there comes from a dative bond's lone pair, which stays with the metal.
  if (view.ring_multiple) return 1;
  const int counted = view.exocyclic_to_stronger ? e - 1 : e;
  return counted % 2 == 1 ? 1 : 2;
}

// What the model asks of an atom's element and charge alone, in one lookup
// for the common charges.
struct ElementFacts {
  std::int8_t default_valence = -1;  // the element's; -1: its atoms never take part
  std::int8_t charged_valence = -1;  // the default valence its charge gives, -1 for none
  std::int8_t lone_electrons = 0;    // outer electrons beyond the default valence, less the charge
};

ElementFacts facts_under_charge(std::uint8_t atomic_number, int formal_charge) {
  const ElementRecord* record = periodic_table.element(atomic_number);
  if (record == nullptr || record->metal) return {};
  if (atomic_number > 18 && atomic_number != selenium && atomic_number != tellurium) return {};
  if (record->valences.any || record->valences.count == 0) return {};
  const int default_valence = record->valences.values[0];
  if (default_valence <= 1) return {};
  return {static_cast<std::int8_t>(default_valence),
          static_cast<std::int8_t>(valences_under_charge(atomic_number, formal_charge).default_valence()),
          static_cast<std::int8_t>(std::max(record->outer_electrons - default_valence - formal_charge, 0))};
}

// Made from valences_under_charge, not from valence_table: the order in
// which two files' tables are made at load time is not fixed.
const std::array<std::array<ElementFacts, 2 * tabled_charge + 1>, element_count + 1> element_facts = [] {
  std::array<std::array<ElementFacts, 2 * tabled_charge + 1>, element_count + 1> rows{};
  for (std::size_t z = 0; z < rows.size(); ++z) {
    for (int charge = -tabled_charge; charge <= tabled_charge; ++charge) {
      rows[z][static_cast<std::size_t>(charge + tabled_charge)] =
          facts_under_charge(static_cast<std::uint8_t>(z), charge);
    }
  }
  return rows;
}();

Electrons electrons_of(const Molecule& molecule, const Neighbours& neighbours, AtomIndex a) {
  const Atom& atom = molecule.atoms[a];
  if (atom.atomic_number == 0) return {0, 2, false};
  const std::span<const Neighbours::Entry> bonds = neighbours.of(a);
  const int connections = static_cast<int>(bonds.size()) + atom.hydrogens;
  if (connections > 3) return {};
  const bool tabled = atom.atomic_number <= element_count && atom.formal_charge >= -tabled_charge &&
                      atom.formal_charge <= tabled_charge;
  const ElementFacts facts =
      tabled ? element_facts[atom.atomic_number][static_cast<std::size_t>(atom.formal_charge + tabled_charge)]
             : facts_under_charge(atom.atomic_number, atom.formal_charge);
  if (facts.default_valence < 0) return {};
  // A ring atom has two ring bonds and here at most one more: the rows of
  // all three are added without a branch on their count, the last masked
  // off when there are two.
  const auto row_of = [&](const Neighbours::Entry& entry) {
    const Bond& bond = molecule.bonds[entry.second];
    return bond_rows[static_cast<std::size_t>(bond.type)][bond.in_ring][bond.end == a];
  };
  const std::uint64_t third = bonds.size() == 3 ? ~std::uint64_t{0} : 0;
  const std::uint64_t counts = row_of(bonds[0]) + row_of(bonds[1]) + (row_of(bonds.back()) & third);
  AtomView view;
  view.valence = count_in(counts, valence_count);
  view.multiple_bonds = count_in(counts, multiple_count);
  view.ring_multiple = count_in(counts, ring_multiple_count) != 0;
  view.exocyclic_multiple = count_in(counts, exocyclic_multiple_count) != 0;
  view.only_single = count_in(counts, not_single_count) == 0;
  if (view.valence + atom.hydrogens > facts.charged_valence) return {};
  if (atom.radical_electrons > 0 && !(atom.atomic_number == element::carbon && atom.formal_charge == 0)) return {};
  if (view.multiple_bonds > 1) return {};
  const int e = facts.default_valence - connections + facts.lone_electrons - atom.radical_electrons;
  if (e < 0) return {};
  // Only an exocyclic double bond asks which of its ends is the stronger.
  if (count_in(counts, exocyclic_double_count) != 0) {
    const int rank = electronegativity_rank[atom.atomic_number];
    for (const auto& [other, b] : bonds) {
      const Bond& bond = molecule.bonds[b];
      view.exocyclic_to_stronger |= bond.type == BondType::double_bond && !bond.in_ring && rank != 0 &&
                                    electronegativity_rank[molecule.atoms[other].atomic_number] > rank;
    }
  }
  const int given = contribution(e, view, atom.formal_charge);
  if (given < 0) return {};
  // Uncharged O or S with two single bonds, which a large ring or subset leaves out.
  const bool quiet = (atom.atomic_number == element::oxygen || atom.atomic_number == element::sulfur) &&
                     atom.formal_charge == 0 && bonds.size() == 2 && view.only_single;
  return {given, given, quiet};
}

bool huckel(int low, int high) {
  if (high == 2 && low <= 2) return true;
  for (int count = 6; count <= high; count += 4) {
    if (count >= low) return true;
  }
  return false;
}

}  // namespace

void perceive_aromaticity(Molecule& molecule, const Neighbours& neighbours, const RingSet& rings,
                          AromaticityWork& buffers) {
  const std::size_t n = molecule.atoms.size();
  // With no ring there is no candidate, and no atom is asked below.
  if (rings.size() == 0) {
    for (Atom& atom : molecule.atoms) atom.aromatic = false;
    return;
  }
  // An atom's electrons are asked when a ring reaches it, once: a ring is
  // left at its first atom that cannot take part, so that saturated rings
  // cost an atom each. Only the atoms of the candidates are read later.
  // They are marked unasked in the pass that clears the flags.
  std::vector<Electrons>& electrons = buffers.electrons;
  if (electrons.size() < n) electrons.resize(n);
  for (std::size_t a = 0; a < n; ++a) {
    molecule.atoms[a].aromatic = false;
    electrons[a] = not_asked;
  }

  // Rings whose atoms all take part, with at most one dummy atom; and the
  // Hueckel test of each alone, in the same pass: alone, each of its atoms
  // is on the edge and in a small ring when the ring is small.
  std::vector<std::uint32_t>& candidates = buffers.candidates;
  candidates.clear();
  Flags& aromatic_alone = buffers.aromatic_alone;
  aromatic_alone.clear();
  bool every_alone = true;  // every candidate passes alone
  for (std::uint32_t r = 0; r < rings.size(); ++r) {
    const bool small = rings.starts[r + 1] - rings.starts[r] < large_ring;
    bool usable = true;
    int dummies = 0;
    int low = 0, high = 0;
    for (std::uint32_t k = rings.starts[r]; k < rings.starts[r + 1]; ++k) {
      const AtomIndex a = rings.atoms[k];
      Electrons& given = electrons[a];
      if (given.low == not_asked.low) given = electrons_of(molecule, neighbours, a);
      if (given.low < 0) {
        usable = false;
        break;
      }
      dummies += given.low != given.high;  // only the dummy atom's range is wide
      if (given.quiet && !small) continue;
      low += given.low;
      high += given.high;
    }
    if (!usable || dummies > 1) continue;
    candidates.push_back(r);
    aromatic_alone.push_back(huckel(low, high));
    every_alone = every_alone && aromatic_alone.back();
  }
  if (candidates.empty()) return;
  auto ring_size = [&](std::uint32_t r) { return static_cast<std::size_t>(rings.starts[r + 1] - rings.starts[r]); };
  // A ring's atoms are the ends of its bonds.
  const auto make_ring_aromatic = [&](std::uint32_t r) {
    for (std::uint32_t k = rings.starts[r]; k < rings.starts[r + 1]; ++k) {
      molecule.bonds[rings.bonds[k]].type = BondType::aromatic;
      molecule.atoms[rings.atoms[k]].aromatic = true;
    }
  };
  // Nothing below reads the bond types, so that a bond found aromatic turns at once.
  const auto make_aromatic = [&](BondIndex b) {
    Bond& bond = molecule.bonds[b];
    bond.type = BondType::aromatic;
    molecule.atoms[bond.begin].aromatic = true;
    molecule.atoms[bond.end].aromatic = true;
  };

  const std::size_t m = candidates.size();
  // The subsets of a system are tried smallest first, so that a system
  // whose rings each pass alone is all turned by its rings alone (within
  // the budget of tests), and systems need not be found.
  if (every_alone && m <= subset_budget) {
    for (const std::uint32_t r : candidates) make_ring_aromatic(r);
    return;
  }

  // Fused systems: rings sharing a bond, the very large ones alone.
  std::vector<std::uint32_t>& system = buffers.system;
  system.resize(m);
  std::iota(system.begin(), system.end(), 0u);
  auto root = [&](std::uint32_t x) {
    while (system[x] != x) x = system[x] = system[system[x]];
    return x;
  };
  bool apart = true;  // no two rings share a bond and none is very large
  {
    std::vector<std::uint32_t>& ring_at_bond = buffers.ring_at_bond;  // the last small ring seen there
    ring_at_bond.assign(molecule.bonds.size(), UINT32_MAX);
    for (std::uint32_t x = 0; x < m; ++x) {
      const std::uint32_t r = candidates[x];
      if (ring_size(r) > largest_fused_ring) {
        apart = false;
        continue;
      }
      for (std::uint32_t k = rings.starts[r]; k < rings.starts[r + 1]; ++k) {
        std::uint32_t& seen = ring_at_bond[rings.bonds[k]];
        if (seen != UINT32_MAX) {
          system[root(x)] = root(seen);
          apart = false;
        }
        seen = x;
      }
    }
  }
  // Then every ring is a system of its own, whose bonds no other ring can
  // have made aromatic: each is tested alone, once.
  if (apart) {
    for (std::uint32_t x = 0; x < m; ++x) {
      if (aromatic_alone[x]) make_ring_aromatic(candidates[x]);
    }
    return;
  }

  // Subsets of a system are tested on bit sets of bonds and atoms: each
  // candidate's bonds and atoms, the atoms by the electrons they give, the
  // bonds turned so far. A subset's edge is then a few word operations per
  // ring, which keeps the many subsets of large systems cheap.
  const std::size_t bond_words = (molecule.bonds.size() + 63) / 64;
  const std::size_t atom_words = (n + 63) / 64;
  const std::size_t ring_words = bond_words + atom_words;
  std::vector<std::uint64_t>& bits = buffers.bits;
  bits.assign(m * ring_words + 4 * bond_words + 6 * atom_words, 0);
  std::uint64_t* const done = bits.data() + m * ring_words;  // bonds made aromatic
  std::uint64_t* const system_bonds = done + bond_words;   // of the system being tested
  std::uint64_t* const once = system_bonds + bond_words;   // of the subset: bonds in one of its rings
  std::uint64_t* const twice = once + bond_words;          // and in more
  std::uint64_t* const one = twice + bond_words;           // atoms giving one electron
  std::uint64_t* const two = one + atom_words;             // two
  std::uint64_t* const dummy = two + atom_words;           // none or two
  std::uint64_t* const quiet = dummy + atom_words;         // O or S with two single bonds, uncharged
  std::uint64_t* const in_small = quiet + atom_words;      // of the subset: atoms in one of its small rings
  std::uint64_t* const edge = in_small + atom_words;       // and on its outer edge
  const auto set = [](std::uint64_t* words, std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); };
  const auto ring_bonds = [&](std::uint32_t x) { return bits.data() + x * ring_words; };
  const auto ring_atoms = [&](std::uint32_t x) { return bits.data() + x * ring_words + bond_words; };
  for (std::uint32_t x = 0; x < m; ++x) {
    const std::uint32_t r = candidates[x];
    for (std::uint32_t k = rings.starts[r]; k < rings.starts[r + 1]; ++k) {
      const AtomIndex a = rings.atoms[k];
      set(ring_bonds(x), rings.bonds[k]);
      set(ring_atoms(x), a);
      const Electrons given = electrons[a];
      if (given.low != given.high) set(dummy, a);
      else if (given.low == 1) set(one, a);
      else if (given.low == 2) set(two, a);
      if (given.quiet) set(quiet, a);
    }
  }
  // Turns the bonds of `bonds` that are not aromatic yet.
  const auto turn = [&](const std::uint64_t* bonds) {
    for (std::size_t w = 0; w < bond_words; ++w) {
      for (std::uint64_t word = bonds[w] & ~done[w]; word != 0; word &= word - 1) {
        make_aromatic(static_cast<BondIndex>(64 * w + static_cast<std::size_t>(std::countr_zero(word))));
      }
      done[w] |= bonds[w];
    }
  };
  auto fused = [&](std::uint32_t x, std::uint32_t y) {
    if (ring_size(candidates[x]) > largest_fused_ring || ring_size(candidates[y]) > largest_fused_ring) return false;
    for (std::size_t w = 0; w < bond_words; ++w) {
      if ((ring_bonds(x)[w] & ring_bonds(y)[w]) != 0) return true;
    }
    return false;
  };
  // A candidate ring tested alone, as found above.
  auto test_ring = [&](std::uint32_t x) {
    if (aromatic_alone[x]) turn(ring_bonds(x));
  };

  auto test = [&](const std::vector<std::uint32_t>& subset) {
    std::fill(once, once + 2 * bond_words, 0);
    std::fill(in_small, in_small + 2 * atom_words, 0);
    for (const std::uint32_t x : subset) {
      const std::uint64_t* bonds = ring_bonds(x);
      for (std::size_t w = 0; w < bond_words; ++w) {
        twice[w] |= once[w] & bonds[w];
        once[w] = (once[w] ^ bonds[w]) & ~twice[w];
      }
      if (ring_size(candidates[x]) < large_ring) {
        for (std::size_t w = 0; w < atom_words; ++w) in_small[w] |= ring_atoms(x)[w];
      }
    }
    // A subset whose edge is aromatic already can turn nothing.
    bool turns = false;
    for (std::size_t w = 0; w < bond_words; ++w) turns |= (once[w] & ~done[w]) != 0;
    if (!turns) return;
    // On the outer edge: the atoms of the bonds in one ring of the subset only.
    for (std::size_t w = 0; w < bond_words; ++w) {
      for (std::uint64_t word = once[w]; word != 0; word &= word - 1) {
        const Bond& bond = molecule.bonds[64 * w + static_cast<std::size_t>(std::countr_zero(word))];
        set(edge, bond.begin);
        set(edge, bond.end);
      }
    }
    int low = 0, high = 0;
    for (std::size_t w = 0; w < atom_words; ++w) {
      const std::uint64_t counted = edge[w] & ~(quiet[w] & ~in_small[w]);
      low += std::popcount(counted & one[w]) + 2 * std::popcount(counted & two[w]);
      high += std::popcount(counted & one[w]) + 2 * std::popcount(counted & (two[w] | dummy[w]));
    }
    if (huckel(low, high)) turn(once);
  };

  // The members of each system, in ring order.
  std::vector<std::uint32_t>& by_system = buffers.by_system;
  by_system.resize(m);
  std::iota(by_system.begin(), by_system.end(), 0u);
  // Ties by index, as a stable sort would leave them, without its buffer.
  std::sort(by_system.begin(), by_system.end(), [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t rx = root(x), ry = root(y);
    return rx != ry ? rx < ry : x < y;
  });
  std::vector<std::uint32_t>& members = buffers.members;
  std::vector<std::uint32_t>& subset = buffers.subset;
  for (std::size_t first = 0; first < m;) {
    std::size_t last = first;
    while (last < m && root(by_system[last]) == root(by_system[first])) ++last;
    members.assign(by_system.begin() + static_cast<std::ptrdiff_t>(first),
                   by_system.begin() + static_cast<std::ptrdiff_t>(last));
    first = last;
    std::fill(system_bonds, system_bonds + bond_words, 0);
    for (const std::uint32_t x : members) {
      for (std::size_t w = 0; w < bond_words; ++w) system_bonds[w] |= ring_bonds(x)[w];
    }
    auto all_done = [&] {
      for (std::size_t w = 0; w < bond_words; ++w) {
        if ((system_bonds[w] & ~done[w]) != 0) return false;
      }
      return true;
    };
    std::size_t tested = 0;
    const std::size_t largest = std::min(members.size(), largest_subset);
    for (std::size_t size = 1; size <= largest && !all_done() && tested < subset_budget; ++size) {
      // Combinations of `size` members in order; only connected ones are tested.
      std::vector<std::size_t>& pick = buffers.pick;
      pick.resize(size);
      std::iota(pick.begin(), pick.end(), std::size_t{0});
      while (tested < subset_budget) {
        subset.clear();
        for (const std::size_t p : pick) subset.push_back(members[p]);
        bool connected = true;
        if (size > 1) {
          Flags& reached = buffers.reached;
          reached.assign(size, false);
          reached[0] = true;
          for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t i = 0; i < size; ++i) {
              if (reached[i]) continue;
              for (std::size_t j = 0; j < size; ++j) {
                if (reached[j] && fused(subset[i], subset[j])) {
                  reached[i] = grew = true;
                  break;
                }
              }
            }
          }
          connected = std::all_of(reached.begin(), reached.end(), [](bool r) { return r; });
        }
        if (connected) {
          if (size == 1) test_ring(subset[0]);
          else test(subset);
          ++tested;
          if (all_done()) break;
        }
        std::size_t i = size;
        while (i > 0 && pick[i - 1] == members.size() - size + i - 1) --i;
        if (i == 0) break;
        ++pick[i - 1];
        for (std::size_t j = i; j < size; ++j) pick[j] = pick[j - 1] + 1;
      }
    }
  }
}

}  // namespace pirovex::chemistry::reading
