// Morgan fingerprints: atom invariants, refinement layers with removal of
// environments whose bond set was seen before, and folding into a row.
//
// The arithmetic is the reference generator's, in uint32: combine(seed, v)
// is seed ^ (v + 0x9e3779b9 + (seed << 6) + (seed >> 2)); a vector hashes as
// combine over its values from seed 0. Layer 0 gives every atom's invariant.
// Layer L + 1 gives, for each live atom with bonds, the combine of L, its
// invariant and the hashes of its (bond invariant, neighbour invariant)
// pairs in ascending order; its environment is the set of bonds reached. The
// records of a layer are ordered by (bond set, invariant, atom): the first of
// a bond set not seen in this or an earlier layer is kept, every other one
// dies, as do atoms without bonds after layer 0. A dead atom is not refined
// again; its bond set stays as it was and, from the layer after its death
// on, its neighbours see it as invariant 0.
//
// Chirality, our own scheme (it need not equal the reference toolkit's):
// stereo elements are ranked by a refinement of the same invariants in
// which no atom dies, so that the ranks depend on the molecule alone and not
// on the order of its atoms. A tetrahedral centre is marked at the first
// layer whose ranks of its four neighbours all differ (the centre's
// hydrogen that is no atom ranks below every atom): the mark is 1 when,
// looking from the lowest-ranked neighbour, the other three in ascending
// rank turn anticlockwise, 2 when clockwise, and every later identifier of
// the centre combines it after its neighbour pairs. A stereo double bond is
// marked at the first layer where each end has one neighbour besides the
// other end, or two of different ranks: cis (1) or trans (2) of the
// highest-ranked neighbour of each end; from then on its bond invariant is
// 100 + 10 * type + mark. A mirror image swaps the marks of its centres, so
// its bits differ once the neighbours are told apart; layer 0 never depends
// on stereo.
#include "morgan/morgan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "chemistry/molecular_weight.hpp"
#include "chemistry/neighbours.hpp"
#include "molecule/elements.hpp"
#include "morgan/bond_sets.hpp"
#include "morgan/feature_invariants.hpp"
#include "runtime/parallel.hpp"

namespace pirovex {

namespace {

using chemistry::AtomIndex;
using chemistry::BondIndex;
using chemistry::reading::Neighbours;
using detail::Incidence;

constexpr std::uint32_t combine(std::uint32_t seed, std::uint32_t value) {
  return seed ^ (value + 0x9e3779b9u + (seed << 6) + (seed >> 2));
}

// A bond invariant is its bond's type, or 100 + 10 * type + mark (1 or 2)
// for a marked stereo double bond: every one is below this.
constexpr std::size_t bond_invariant_count = 100 + 10 * 256;

// combine(combine(0, bond), neighbour) is seed ^ (neighbour + mixing) with
// seed and mixing of the bond invariant alone, looked up here.
struct PairSeed {
  std::uint32_t seed;
  std::uint32_t mixing;
};
constexpr auto pair_seeds = [] {
  std::array<PairSeed, bond_invariant_count> seeds{};
  for (std::uint32_t bond = 0; bond < seeds.size(); ++bond) {
    const std::uint32_t seed = combine(0, bond);
    seeds[bond] = {seed, 0x9e3779b9u + (seed << 6) + (seed >> 2)};
  }
  return seeds;
}();

constexpr std::uint32_t pair_hash(std::uint32_t bond, std::uint32_t neighbour) {
  const PairSeed& seed = pair_seeds[bond];
  return seed.seed ^ (neighbour + seed.mixing);
}
static_assert(pair_hash(12, 77) == combine(combine(0, 12), 77));

constexpr std::uint32_t saturated_count = 255;

// One environment of a layer; `key` is its bond set's (bond_sets.hpp).
struct Record {
  std::uint64_t key;
  std::uint32_t invariant;
  AtomIndex atom;
};

enum class Life : std::uint8_t { live, dead };

// The first record so far of one bond set in a layer, whose identifier is
// at `position`. A slot belongs to the layer of its stamp: slots of older
// layers count as free, so that no layer pays for clearing the table.
struct SetSlot {
  std::uint64_t key;
  std::uint32_t stamp;
  AtomIndex atom;
  std::uint32_t position;
};

// Constitution invariants by the fields they hash, for atoms of fewer than
// 256 bonds: most atoms of a batch are of a few kinds, and a lookup costs
// less than the chain of combines.
class InvariantCache {
 public:
  InvariantCache() { keys_.fill(no_key); }

  template <class Compute>
  std::uint32_t get(std::uint64_t key, Compute compute) {
    const std::size_t slot = (key * 0x9e3779b97f4a7c15u) >> (64 - slot_bits);
    if (keys_[slot] != key) {
      keys_[slot] = key;
      values_[slot] = compute();
    }
    return values_[slot];
  }

 private:
  static constexpr int slot_bits = 8;
  static constexpr std::uint64_t no_key = ~std::uint64_t{0};  // above every key
  std::array<std::uint64_t, std::size_t{1} << slot_bits> keys_;
  std::array<std::uint32_t, std::size_t{1} << slot_bits> values_;
};

}  // namespace

// Buffers kept per thread, grown to the largest molecule seen.
struct MorganScratch {
  Neighbours neighbours;  // of records given without theirs
  InvariantCache invariant_cache;
  std::vector<std::uint32_t> invariants;
  std::vector<std::uint32_t> next_invariants;
  std::vector<std::uint64_t> bond_keys;  // the bonds' invariants, as bond_key() places them
  std::vector<Life> life;
  // By the molecule's bonds: up to 64, up to 256, more.
  detail::DenseBondSets<1> word_sets;
  detail::DenseBondSets<4> quad_word_sets;
  detail::ListBondSets list_sets;
  std::vector<std::uint64_t> pairs;  // of one atom, a slot per bond of the molecule
  std::vector<Record> records;
  std::vector<AtomIndex> grouped_atoms;  // by their bond count, a slot per atom for each count
  std::vector<SetSlot> set_slots;
  std::uint32_t set_stamp = 0;  // of the last layer that filed records; slots start at 0
  std::vector<std::uint32_t> identifiers;  // the first ones of a molecule, a slot per atom of a layer after them
  // Chirality only.
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint32_t> next_ranks;
  std::vector<std::uint8_t> atom_marks;  // 0: none yet
  std::vector<std::uint8_t> bond_marks;  // per stereo double bond, 0: none yet
};

namespace {

// Gives `buffer` room for `size` elements. Buffers keep their size from one
// molecule to the next, so that a molecule seldom pays for a resizing call.
template <class T>
void make_room(std::vector<T>& buffer, std::size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

// A molecule this large leaves its buffers behind only once: they are given
// back after it.
constexpr std::size_t scratch_release_atoms = std::size_t{1} << 16;
constexpr std::size_t scratch_release_bonds = std::size_t{1} << 20;  // in the bond lists

std::optional<MalformedMolecule> check_record(const chemistry::Molecule& molecule) {
  const std::size_t atom_count = molecule.atoms.size();
  for (const chemistry::Bond& bond : molecule.bonds) {
    if (std::max(bond.begin, bond.end) >= atom_count) return MalformedMolecule{"a bond names no atom"};
    if (bond.begin == bond.end) return MalformedMolecule{"a bond joins an atom to itself"};
  }
  for (const chemistry::TetrahedralCentre& centre : molecule.tetrahedral_centres) {
    if (centre.atom >= atom_count) return MalformedMolecule{"a tetrahedral centre names no atom"};
    for (AtomIndex neighbour : centre.neighbours) {
      if (neighbour >= atom_count && neighbour != chemistry::implicit_hydrogen) {
        return MalformedMolecule{"a tetrahedral centre's neighbour names no atom"};
      }
    }
  }
  for (const chemistry::StereoDoubleBond& stereo : molecule.stereo_double_bonds) {
    if (stereo.bond >= molecule.bonds.size()) return MalformedMolecule{"a stereo double bond names no bond"};
    if (stereo.begin_neighbour >= atom_count || stereo.end_neighbour >= atom_count) {
      return MalformedMolecule{"a stereo double bond's neighbour names no atom"};
    }
  }
  return std::nullopt;
}

// [Z, degree with hydrogens, hydrogens with those kept as neighbouring
// atoms, charge, int(mass - average weight), 1 if in a ring (left out
// otherwise)] of atoms[index], whose bonds are `incident`; hydrogen
// neighbours are looked for only when `hydrogen_atoms`.
[[gnu::always_inline]] inline std::uint32_t constitution_invariant(std::span<const chemistry::Atom> atoms,
                                                                   AtomIndex index,
                                                                   std::span<const Incidence> incident,
                                                                   bool hydrogen_atoms, InvariantCache& cache) {
  const chemistry::Atom& atom = atoms[index];
  std::uint32_t hydrogen_neighbours = 0;
  if (hydrogen_atoms) {
    for (const Incidence& incidence : incident) {
      hydrogen_neighbours += atoms[incidence.first].atomic_number == element::hydrogen ? 1 : 0;
    }
  }
  const std::size_t degree = incident.size();
  const auto hash_of = [&] {
    // Truncated toward zero, as the reference does: 13C counts 0, 2H 1. An
    // atom without a mass number weighs its element's average: 0.
    const auto mass_difference =
        atom.isotope == 0 ? 0
                          : static_cast<std::int32_t>(chemistry::atom_mass(atom) -
                                                      periodic_table.average_weight(atom.atomic_number));
    std::uint32_t hash = combine(0, atom.atomic_number);
    hash = combine(hash, static_cast<std::uint32_t>(degree) + atom.hydrogens);
    hash = combine(hash, atom.hydrogens + hydrogen_neighbours);
    hash = combine(hash, static_cast<std::uint32_t>(static_cast<std::int32_t>(atom.formal_charge)));
    hash = combine(hash, static_cast<std::uint32_t>(mass_difference));
    if (atom.in_ring) hash = combine(hash, 1);
    return hash;
  };
  if (degree >= 256) return hash_of();
  // The mass number stands for the mass term. It lies beside the charge
  // and the hydrogens, so that the three are read as one word.
  static_assert(offsetof(chemistry::Atom, formal_charge) == offsetof(chemistry::Atom, isotope) + 2 &&
                offsetof(chemistry::Atom, hydrogens) == offsetof(chemistry::Atom, isotope) + 3);
  std::uint32_t beside;
  std::memcpy(&beside, reinterpret_cast<const std::byte*>(&atom) + offsetof(chemistry::Atom, isotope), sizeof beside);
  const std::uint64_t key = std::uint64_t{atom.atomic_number} | std::uint64_t{beside} << 8 |
                            std::uint64_t{atom.in_ring} << 40 | std::uint64_t{degree} << 48 |
                            std::uint64_t{hydrogen_neighbours} << 56;
  return cache.get(key, hash_of);
}

void constitution_invariants(const chemistry::Molecule& molecule, const Neighbours& neighbours,
                             InvariantCache& cache, std::span<std::uint32_t> invariants) {
  // A span of its own, which the stores into `invariants` do not make the loop reload.
  const std::span<const chemistry::Atom> atoms = molecule.atoms;
  // Hydrogens are seldom atoms: the invariants are found as if none were,
  // and found again, counting hydrogen neighbours, when that pass met one.
  const auto find = [&](bool hydrogen_atoms) {
    bool hydrogen_met = false;
    for (AtomIndex index = 0; index < atoms.size(); ++index) {
      hydrogen_met |= atoms[index].atomic_number == element::hydrogen;
      invariants[index] = constitution_invariant(atoms, index, neighbours.of(index), hydrogen_atoms, cache);
    }
    return hydrogen_met;
  };
  if (find(false)) find(true);
}

// A (bond invariant, neighbour invariant) pair as one integer, which sorts
// as the pairs do: the bond's part is kept ready, shifted to its place.
constexpr std::uint64_t bond_key(std::uint32_t bond) { return std::uint64_t{bond} << 32; }

// Orders pairs[i] and pairs[j], without a branch: by a mask, as the
// compiler makes a branch of std::min, which the random order of the pairs
// mispredicts half the time.
inline void order(std::uint64_t* pairs, std::size_t i, std::size_t j) {
  const std::uint64_t first = pairs[i];
  const std::uint64_t second = pairs[j];
  const std::uint64_t exchange = (first ^ second) & (std::uint64_t{0} - std::uint64_t{second < first});
  pairs[i] = first ^ exchange;
  pairs[j] = second ^ exchange;
}

// `hash` combined with the hashes of the neighbour pairs of `incident`, in
// ascending order, sorted in `buffer` (a slot per bond at least). One to
// four bonds, nearly every atom, come with a fixed extent: their pairs are
// made and ordered by exchanges in code of their own, which has no branch
// that the number of bonds could mispredict beyond the choice of that code,
// in an array of their own that can stay in registers.
template <std::size_t count>
[[gnu::always_inline]] inline std::uint32_t combine_pairs(std::uint32_t hash,
                                                          std::span<const Incidence, count> incident,
                                                          const std::uint32_t* invariants,
                                                          const std::uint64_t* bond_keys, std::uint64_t* buffer) {
  std::array<std::uint64_t, count == std::dynamic_extent ? 1 : count> fixed;
  std::uint64_t* const pairs = count == std::dynamic_extent ? buffer : fixed.data();
  for (std::size_t i = 0; i < incident.size(); ++i) {
    pairs[i] = bond_keys[incident[i].second] | invariants[incident[i].first];
  }
  if constexpr (count == 2) {
    order(pairs, 0, 1);
  } else if constexpr (count == 3) {
    order(pairs, 0, 1);
    order(pairs, 1, 2);
    order(pairs, 0, 1);
  } else if constexpr (count == 4) {
    order(pairs, 0, 1);
    order(pairs, 2, 3);
    order(pairs, 0, 2);
    order(pairs, 1, 3);
    order(pairs, 1, 2);
  } else if constexpr (count == std::dynamic_extent) {
    std::sort(pairs, pairs + incident.size());
  }
  for (std::size_t i = 0; i < incident.size(); ++i) {
    hash = combine(hash, pair_hash(static_cast<std::uint32_t>(pairs[i] >> 32), static_cast<std::uint32_t>(pairs[i])));
  }
  return hash;
}

// Calls `step` with `incident`, of a fixed extent when it has one to four
// bonds. Inlined into the loop over atoms of the ranks.
template <class Step>
[[gnu::always_inline]] inline auto by_bond_count(std::span<const Incidence> incident, Step step) {
  switch (incident.size()) {
    case 1:
      return step(incident.first<1>());
    case 2:
      return step(incident.first<2>());
    case 3:
      return step(incident.first<3>());
    case 4:
      return step(incident.first<4>());
    default:
      return step(incident);
  }
}

// The identifier of `atom` at `layer`: its invariant, then its neighbour
// pairs in ascending order, sorted in `pairs` (a slot per bond of the atom
// at least).
template <std::size_t count>
[[gnu::always_inline]] inline std::uint32_t refine(std::uint32_t layer, AtomIndex atom,
                                                   std::span<const Incidence, count> incident,
                                                   const std::uint32_t* invariants,
                                                   const std::uint64_t* bond_keys, std::uint64_t* pairs) {
  return combine_pairs(combine(layer, invariants[atom]), incident, invariants, bond_keys, pairs);
}

// Parity of the permutation that sorts four distinct keys.
bool odd_permutation(const std::array<std::uint64_t, 4>& keys) {
  unsigned inversions = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) inversions += keys[i] > keys[j] ? 1 : 0;
  }
  return inversions % 2 == 1;
}

// The mark of a centre under the current ranks; 0 while two neighbours
// rank alike.
std::uint8_t centre_mark(const chemistry::TetrahedralCentre& centre, std::span<const std::uint32_t> ranks) {
  std::array<std::uint64_t, 4> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const AtomIndex neighbour = centre.neighbours[i];
    keys[i] = neighbour == chemistry::implicit_hydrogen ? 0 : (std::uint64_t{1} << 32) | ranks[neighbour];
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return 0;
    }
  }
  const bool clockwise = (centre.winding == chemistry::Winding::clockwise) != odd_permutation(keys);
  return clockwise ? 2 : 1;
}

// Whether the named neighbour of one end is that end's highest-ranked one
// besides the other end: 1 yes, 0 no, -1 not known under these ranks (or
// never, for an end without such neighbours or with more than two).
int names_highest(const Neighbours& neighbours, AtomIndex end, AtomIndex other_end, AtomIndex named,
                  std::span<const std::uint32_t> ranks) {
  std::array<AtomIndex, 2> others{};
  std::size_t count = 0;
  bool named_found = false;
  for (const Incidence& incidence : neighbours.of(end)) {
    if (incidence.first == other_end) continue;
    if (count == others.size()) return -1;
    others[count++] = incidence.first;
    named_found = named_found || incidence.first == named;
  }
  if (count == 0 || !named_found) return -1;
  if (count == 1) return 1;
  if (ranks[others[0]] == ranks[others[1]]) return -1;
  const AtomIndex highest = ranks[others[0]] > ranks[others[1]] ? others[0] : others[1];
  return highest == named ? 1 : 0;
}

std::uint8_t double_bond_mark(const chemistry::Molecule& molecule, const Neighbours& neighbours,
                              const chemistry::StereoDoubleBond& stereo, std::span<const std::uint32_t> ranks) {
  const chemistry::Bond& bond = molecule.bonds[stereo.bond];
  const int begin = names_highest(neighbours, bond.begin, bond.end, stereo.begin_neighbour, ranks);
  const int end = names_highest(neighbours, bond.end, bond.begin, stereo.end_neighbour, ranks);
  if (begin < 0 || end < 0) return 0;
  const bool cis = (stereo.configuration == chemistry::Configuration::cis) == (begin == end);
  return cis ? 1 : 2;
}

template <class BondSets>
class Fingerprinter {
 public:
  Fingerprinter(const chemistry::Molecule& molecule, const Neighbours& neighbours, const MorganOptions& options,
                MorganScratch& scratch, BondSets& sets)
      : molecule_(molecule),
        neighbours_(neighbours),
        options_(options),
        s_(scratch),
        sets_(sets),
        atom_count_(molecule.atoms.size()),
        stereo_(options.chirality &&
                (!molecule.tetrahedral_centres.empty() || !molecule.stereo_double_bonds.empty())) {}

  // The identifiers of every kept environment, layer 0 first.
  std::span<const std::uint32_t> run() {
    start_layer_zero();
    for (std::uint32_t layer = 0; layer < options_.radius; ++layer) {
      // A huge molecule's layers take long: a stopped map leaves the row unfinished.
      if (map_stopped()) break;
      if (stereo_) mark_stereo();
      const bool last = layer + 1 == options_.radius;
      if (!refine_layer(layer, last)) break;
      // The ranks after the last layer would mark nothing.
      if (stereo_ && !last) refine_ranks(layer);
    }
    return std::span(s_.identifiers).first(identifier_count_);
  }

 private:
  void start_layer_zero() {
    make_room(s_.invariants, atom_count_);
    const std::span<std::uint32_t> invariants = std::span(s_.invariants).first(atom_count_);
    if (options_.features) {
      feature_invariants(molecule_, neighbours_, invariants);
    } else {
      constitution_invariants(molecule_, neighbours_, s_.invariant_cache, invariants);
    }
    make_room(s_.identifiers, 2 * atom_count_);
    std::ranges::copy(invariants, s_.identifiers.begin());
    identifier_count_ = atom_count_;
    make_room(s_.bond_keys, molecule_.bonds.size());
    for (std::size_t b = 0; b < molecule_.bonds.size(); ++b) {
      s_.bond_keys[b] = bond_key(static_cast<std::uint32_t>(molecule_.bonds[b].type));
    }
    // No atom has more bonds than the molecule.
    make_room(s_.pairs, molecule_.bonds.size());
    sets_.start(atom_count_);
    group_atoms();
    make_room(s_.next_invariants, atom_count_);
    if (stereo_) {
      s_.ranks.assign(invariants.begin(), invariants.end());
      s_.atom_marks.assign(atom_count_, 0);
      s_.bond_marks.assign(molecule_.stereo_double_bonds.size(), 0);
    }
  }

  void mark_stereo() {
    for (const chemistry::TetrahedralCentre& centre : molecule_.tetrahedral_centres) {
      std::uint8_t& mark = s_.atom_marks[centre.atom];
      if (mark == 0) mark = centre_mark(centre, s_.ranks);
    }
    for (std::size_t i = 0; i < molecule_.stereo_double_bonds.size(); ++i) {
      if (s_.bond_marks[i] != 0) continue;
      const chemistry::StereoDoubleBond& stereo = molecule_.stereo_double_bonds[i];
      s_.bond_marks[i] = double_bond_mark(molecule_, neighbours_, stereo, s_.ranks);
      if (s_.bond_marks[i] != 0) {
        const auto type = static_cast<std::uint32_t>(molecule_.bonds[stereo.bond].type);
        s_.bond_keys[stereo.bond] = bond_key(100 + 10 * type + s_.bond_marks[i]);
      }
    }
  }

  // What a live atom's bond set at `layer` comes to, decided by looking at
  // its bonds alone where that suffices.
  enum class Fate : std::uint8_t {
    kept,      // no other set of this or an earlier layer is the same
    dies,      // a set of an earlier layer is the same
    compared,  // to be compared with the sets of this layer (and of earlier ones from layer 2 on)
  };

  // `incident` is the atom's bonds, of a fixed extent for one to four; the
  // atom has reached its next set.
  template <std::uint32_t layer, std::size_t count>
  Fate fate_of(AtomIndex atom, std::span<const Incidence, count> incident) const {
    if constexpr (layer == 0) {
      // The set is the atom's bonds. Another atom has the same only when
      // every bond joins the two and neither has any other.
      const AtomIndex other = sole_neighbour(atom, incident);
      return other != atom && neighbours_.of(other).size() == incident.size() ? Fate::compared : Fate::kept;
    } else if constexpr (layer == 1) {
      // The set is the bonds of the atom and of its neighbours; the sets of
      // layer 0 are single atoms' bonds, every one of them kept. It is the
      // neighbour's when all bonds lead to one neighbour, the atom's own when
      // no neighbour has a bond elsewhere, and no single atom's otherwise:
      // as it holds both, it is one of them when it is no larger.
      const bool earlier =
          sets_.reaches_no_further(atom, atom) || sets_.reaches_no_further(atom, incident.front().first);
      return earlier ? Fate::dies : Fate::compared;
    } else {
      return Fate::compared;
    }
  }

  // The atom every bond of `atom` joins it to, or `atom` when they reach two or more.
  template <std::size_t count>
  static AtomIndex sole_neighbour(AtomIndex atom, std::span<const Incidence, count> incident) {
    const AtomIndex first = incident.front().first;
    for (std::size_t i = 1; i < incident.size(); ++i) {
      if (incident[i].first != first) return atom;
    }
    return first;
  }

  // One layer; false once no atom is left to refine. The last layer hands
  // nothing on, so an atom known to die there is not refined. Layers 0, 1
  // and the later ones, last or not, have loops of their own, which keep
  // fewer values live than one loop asking each time.
  bool refine_layer(std::uint32_t layer, bool last) {
    if (layer == 0) return last ? refine_atoms<0, true>(layer) : refine_atoms<0, false>(layer);
    if (layer == 1) return last ? refine_atoms<1, true>(layer) : refine_atoms<1, false>(layer);
    return last ? refine_atoms<2, true>(layer) : refine_atoms<2, false>(layer);
  }

  // `atom`'s bonds, `count` of them unless std::dynamic_extent.
  template <std::size_t count>
  std::span<const Incidence, count> bonds_of(AtomIndex atom) const {
    if constexpr (count == std::dynamic_extent) {
      return neighbours_.of(atom);
    } else {
      return neighbours_.of(atom).template first<count>();
    }
  }

  // The atoms with bonds by their count: one, two, three, four and more,
  // each group refined in code of its own count, so that no branch on the
  // count can be mispredicted. Group g is grouped_atoms[g * atom_count_ ...].
  // They start live; no other atom's life is read.
  void group_atoms() {
    make_room(s_.grouped_atoms, group_count * atom_count_);
    make_room(s_.life, atom_count_);
    AtomIndex* const grouped = s_.grouped_atoms.data();
    Life* const life = s_.life.data();
    std::array<std::size_t, group_count> sizes{};
    for (AtomIndex atom = 0; atom < atom_count_; ++atom) {
      const std::size_t bonds = neighbours_.of(atom).size();
      if (bonds == 0) continue;
      const std::size_t group = std::min(bonds, group_count) - 1;
      grouped[group * atom_count_ + sizes[group]++] = atom;
      life[atom] = Life::live;
    }
    group_sizes_ = sizes;
  }

  // `kind` is the layer, or 2 for any later one.
  template <std::uint32_t kind, bool last>
  bool refine_atoms(std::uint32_t layer) {
    sets_.begin_layer(kind == 0, last);
    // The loop writes by index into buffers of one slot per atom and grows
    // no vector, so that it keeps its pointers in registers instead of
    // reloading them after every store that might move them. Records kept
    // outright give their identifier at once; in layers 0 and 1 those to
    // compare with others are filed by their set as they come, in later
    // layers they go to `compared`.
    SetTable table{};
    if constexpr (kind < 2) {
      table = start_filing();
    } else {
      make_room(s_.records, atom_count_);
    }
    Record* const compared = s_.records.data();
    std::size_t compared_count = 0;
    make_room(s_.identifiers, identifier_count_ + atom_count_);
    std::uint32_t* const identifiers = s_.identifiers.data();
    std::size_t identifier_count = identifier_count_;
    // Only layers from 2 on look sets up among those of earlier layers.
    const bool remembered = !last && options_.radius > 2;
    bool reached = false;
    Life* const life = s_.life.data();
    std::uint32_t* const next_invariants = s_.next_invariants.data();
    const std::uint32_t* const invariants = s_.invariants.data();
    const std::uint64_t* const bond_keys = s_.bond_keys.data();
    std::uint64_t* const pairs = s_.pairs.data();
    const AtomIndex* const grouped = s_.grouped_atoms.data();
    // The atoms of `count` bonds (std::dynamic_extent: of more than four).
    const auto refine_group = [&](auto extent) {
      constexpr std::size_t count = decltype(extent)::value;
      constexpr std::size_t group = count == std::dynamic_extent ? group_count - 1 : count - 1;
      // Their sets are their neighbours' of layer 0: they die, and a last
      // layer has nothing to hand on.
      if constexpr (kind == 1 && last && count == 1) return;
      for (const AtomIndex atom : std::span(grouped + group * atom_count_, group_sizes_[group])) {
        // Layer 0 finds every atom live.
        if (kind != 0 && life[atom] == Life::dead) {
          // Dead atoms keep no identifier: their neighbours see 0 from the next layer on.
          if (!last) next_invariants[atom] = 0;
          continue;
        }
        reached = true;
        const std::span<const Incidence, count> bonds = bonds_of<count>(atom);
        const std::uint64_t key = sets_.template reach<kind == 0>(atom, bonds);
        const Fate fate = fate_of<kind>(atom, bonds);
        if (last && fate == Fate::dies) {
          life[atom] = Life::dead;
          continue;
        }
        std::uint32_t hash = refine(layer, atom, bonds, invariants, bond_keys, pairs);
        if (stereo_ && s_.atom_marks[atom] != 0) hash = combine(hash, s_.atom_marks[atom]);
        if (!last) next_invariants[atom] = hash;
        if (fate == Fate::kept) {
          identifiers[identifier_count++] = hash;
          if (remembered) sets_.remember(key, atom);
        } else if (fate == Fate::dies) {
          life[atom] = Life::dead;
        } else if constexpr (kind == 2) {
          compared[compared_count++] = {key, hash, atom};
        } else {
          identifier_count += file_record(table, {key, hash, atom}, identifiers, identifier_count, remembered) ? 1 : 0;
        }
      }
    };
    refine_group(std::integral_constant<std::size_t, 1>{});
    refine_group(std::integral_constant<std::size_t, 2>{});
    refine_group(std::integral_constant<std::size_t, 3>{});
    refine_group(std::integral_constant<std::size_t, 4>{});
    refine_group(std::integral_constant<std::size_t, std::dynamic_extent>{});
    if (!reached) return false;
    identifier_count_ = identifier_count;
    if constexpr (kind == 2) settle(std::span(compared, compared_count), remembered);
    if constexpr (!last) {
      s_.invariants.swap(s_.next_invariants);
      sets_.end_layer();
    }
    return true;
  }

  void keep(const Record& record, bool remembered) {
    s_.identifiers[identifier_count_++] = record.invariant;
    if (remembered) sets_.remember(record.key, record.atom);
  }

  // A layer's table of sets, for file_record(), held in a value of the
  // layer's loop so that its stores do not make it reload these. The sets
  // of a layer seldom meet, so a sparse table by key, where a record nearly
  // always finds its slot free at once, is cheaper than ordering the records.
  struct SetTable {
    SetSlot* slots;
    std::uint32_t stamp;
    int shift;  // a key's first slot is its hash shifted by this
    std::size_t mask;
  };
  SetTable start_filing() {
    const auto bits = static_cast<int>(std::max<std::size_t>(8, std::bit_width(4 * atom_count_)));
    make_room(s_.set_slots, std::size_t{1} << bits);
    if (++s_.set_stamp == 0) {
      for (SetSlot& slot : s_.set_slots) slot.stamp = 0;
      s_.set_stamp = 1;
    }
    return {s_.set_slots.data(), s_.set_stamp, 64 - bits, (std::size_t{1} << bits) - 1};
  }

  // Of the records of each bond set, keeps the first, every other one dies;
  // for sets that no earlier layer can have. `record` takes the place
  // identifiers[count] when it is the first of its set so far, and says
  // so; a record it comes before gives it that one's place and dies.
  [[gnu::always_inline]] bool file_record(const SetTable& table, const Record& record, std::uint32_t* identifiers,
                                          std::size_t count, bool remembered) {
    for (std::size_t slot = (record.key * 0x9e3779b97f4a7c15u) >> table.shift;; slot = (slot + 1) & table.mask) {
      SetSlot& held = table.slots[slot];
      if (held.stamp != table.stamp) [[likely]] {
        held = {record.key, table.stamp, record.atom, static_cast<std::uint32_t>(count)};
        identifiers[count] = record.invariant;
        if (remembered) sets_.remember(record.key, record.atom);
        return true;
      }
      if (held.key == record.key && sets_.compare(held.atom, record.atom) == 0) {
        if (precedes(record, {held.key, identifiers[held.position], held.atom})) {
          s_.life[held.atom] = Life::dead;
          identifiers[held.position] = record.invariant;
          held.atom = record.atom;
        } else {
          s_.life[record.atom] = Life::dead;
        }
        return false;
      }
    }
  }

  // Of the records of each bond set, keeps the first unless an earlier
  // layer had the set; every other one dies.
  void settle(std::span<Record> records, bool remembered) {
    if (records.empty()) return;
    // By bond set alone: a set's records are few, and the one kept among
    // them is found by a scan, which is cheaper than ordering every record
    // by invariant and atom too.
    std::sort(records.begin(), records.end(), [this](const Record& a, const Record& b) {
      if (a.key != b.key) return a.key < b.key;
      return sets_.compare(a.atom, b.atom) < 0;
    });
    sets_.sort_seen();
    const std::size_t seen_before = sets_.seen_count();
    Life* const life = s_.life.data();
    for (std::size_t first = 0; first < records.size();) {
      std::size_t kept = first;
      std::size_t end = first + 1;
      for (; end < records.size() && same_set(records[first], records[end]); ++end) {
        if (precedes(records[end], records[kept])) kept = end;
      }
      for (std::size_t r = first; r < end; ++r) {
        if (r != kept) life[records[r].atom] = Life::dead;
      }
      const Record& record = records[kept];
      if (sets_.seen_earlier(record.key, record.atom, seen_before)) {
        life[record.atom] = Life::dead;
      } else {
        keep(record, remembered);
      }
      first = end;
    }
  }

  // Of two records of one bond set, the one kept: the lower invariant, then the lower atom.
  static bool precedes(const Record& a, const Record& b) {
    return a.invariant != b.invariant ? a.invariant < b.invariant : a.atom < b.atom;
  }

  bool same_set(const Record& a, const Record& b) const {
    return a.key == b.key && sets_.compare(a.atom, b.atom) == 0;
  }

  // The ranks after `layer`: the same refinement for every atom with bonds,
  // none dying.
  void refine_ranks(std::uint32_t layer) {
    s_.next_ranks.resize(atom_count_);
    for (AtomIndex atom = 0; atom < atom_count_; ++atom) {
      const std::span<const Incidence> incident = neighbours_.of(atom);
      s_.next_ranks[atom] = incident.empty() ? s_.ranks[atom] : by_bond_count(incident, [&](auto bonds) {
        return refine(layer, atom, bonds, s_.ranks.data(), s_.bond_keys.data(), s_.pairs.data());
      });
    }
    s_.ranks.swap(s_.next_ranks);
  }

  const chemistry::Molecule& molecule_;
  const Neighbours& neighbours_;
  const MorganOptions& options_;
  MorganScratch& s_;
  BondSets& sets_;
  std::size_t atom_count_;
  bool stereo_;
  std::size_t identifier_count_ = 0;  // of s_.identifiers, which has room beyond them
  static constexpr std::size_t group_count = 5;
  std::array<std::size_t, group_count> group_sizes_{};
};

// A width of a power of two, the usual one, folds by a mask instead of a division.
template <bool power_of_two>
void fold_into(std::span<const std::uint32_t> identifiers, bool counts, std::span<std::uint8_t> row) {
  const std::size_t width = row.size();
  for (std::uint32_t identifier : identifiers) {
    std::uint8_t& position = row[power_of_two ? identifier & (width - 1) : identifier % width];
    if (!counts) {
      position = 1;
    } else if (position < saturated_count) {
      ++position;
    }
  }
}

void fold(std::span<const std::uint32_t> identifiers, bool counts, std::span<std::uint8_t> row) {
  std::ranges::fill(row, std::uint8_t{0});
  if ((row.size() & (row.size() - 1)) == 0) {
    fold_into<true>(identifiers, counts, row);
  } else {
    fold_into<false>(identifiers, counts, row);
  }
}

template <bool power_of_two>
void fold_into_words(std::span<const std::uint32_t> identifiers, std::uint64_t nbits, std::uint64_t* words) {
  for (std::uint32_t identifier : identifiers) {
    const std::uint64_t position = power_of_two ? identifier & (nbits - 1) : identifier % nbits;
    words[position / 64] |= std::uint64_t{1} << (position % 64);
  }
}

void fold_packed(std::span<const std::uint32_t> identifiers, std::uint64_t nbits, std::span<std::uint64_t> words) {
  std::ranges::fill(words, std::uint64_t{0});
  if ((nbits & (nbits - 1)) == 0) {
    fold_into_words<true>(identifiers, nbits, words.data());
  } else {
    fold_into_words<false>(identifiers, nbits, words.data());
  }
}

// Whether a writer on this thread holds the thread's buffers.
thread_local bool thread_scratch_taken = false;

}  // namespace

MorganWriter::MorganWriter() {
  thread_local MorganScratch thread_scratch;
  if (thread_scratch_taken) {
    own_ = std::make_unique<MorganScratch>();
    scratch_ = own_.get();
  } else {
    thread_scratch_taken = true;
    scratch_ = &thread_scratch;
  }
}

MorganWriter::~MorganWriter() {
  if (!own_) thread_scratch_taken = false;
}

std::optional<MalformedMolecule> MorganWriter::write_row(const chemistry::Molecule& molecule,
                                                         const MorganOptions& options, std::span<std::uint8_t> row) {
  if (row.empty()) return std::nullopt;
  if (auto malformed = check_record(molecule)) return malformed;
  scratch_->neighbours.build(molecule);
  fold_identifiers(molecule, scratch_->neighbours, options,
                   [&](std::span<const std::uint32_t> identifiers) { fold(identifiers, options.counts, row); });
  return std::nullopt;
}

std::optional<MalformedMolecule> MorganWriter::write_row(const chemistry::Molecule& molecule,
                                                         const chemistry::reading::Neighbours& neighbours,
                                                         const MorganOptions& options, std::span<std::uint8_t> row) {
  if (row.empty()) return std::nullopt;
  if (auto malformed = check_record(molecule)) return malformed;
  fold_identifiers(molecule, neighbours, options,
                   [&](std::span<const std::uint32_t> identifiers) { fold(identifiers, options.counts, row); });
  return std::nullopt;
}

std::optional<MalformedMolecule> MorganWriter::write_packed_row(const chemistry::Molecule& molecule,
                                                                const chemistry::reading::Neighbours& neighbours,
                                                                const MorganOptions& options, std::uint64_t nbits,
                                                                std::span<std::uint64_t> words) {
  if (nbits == 0) return std::nullopt;
  if (auto malformed = check_record(molecule)) return malformed;
  fold_identifiers(molecule, neighbours, options,
                   [&](std::span<const std::uint32_t> identifiers) { fold_packed(identifiers, nbits, words); });
  return std::nullopt;
}

template <class Fold>
void MorganWriter::fold_identifiers(const chemistry::Molecule& molecule,
                                    const chemistry::reading::Neighbours& neighbours, const MorganOptions& options,
                                    Fold fold) {
  // Given back however the row ends, a throw included, after a huge molecule.
  struct Release {
    MorganScratch& scratch;
    ~Release() {
      if (scratch.invariants.capacity() > scratch_release_atoms ||
          scratch.list_sets.held_bonds() > scratch_release_bonds) {
        scratch = MorganScratch{};
      }
    }
  } release{*scratch_};
  const std::size_t bonds = molecule.bonds.size();
  if (bonds <= decltype(scratch_->word_sets)::max_bonds) {
    fold(Fingerprinter(molecule, neighbours, options, *scratch_, scratch_->word_sets).run());
  } else if (bonds <= decltype(scratch_->quad_word_sets)::max_bonds) {
    fold(Fingerprinter(molecule, neighbours, options, *scratch_, scratch_->quad_word_sets).run());
  } else {
    fold(Fingerprinter(molecule, neighbours, options, *scratch_, scratch_->list_sets).run());
  }
}

}  // namespace pirovex
