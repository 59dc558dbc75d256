// Kekulisation: every aromatic bond becomes single or double so that each
// atom that needs one more bond gets exactly one double bond. A perfect
// matching of the needy atoms over the aromatic bonds, found by a search
// that always extends the atom with the fewest choices, within a work
// budget so that large fused systems cannot stall the reading.
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chemistry/reading_stages.hpp"
#include "molecule/elements.hpp"

namespace pirovex::chemistry::reading {

namespace {

enum Need : std::uint8_t { not_involved, needs_double, may_take_double };

// An aromatic bond's new type, by whether it is matched.
constexpr std::array<BondType, 2> kekule_type{BondType::single, BondType::double_bond};

// Atoms scanned for one connected part; past it the search gives up as a failure.
constexpr std::size_t work_budget = 50'000'000;

// The valence an atom takes: its default, or the smallest listed one that
// holds its bonds, hydrogens and radicals (`sbo`) when the default does not.
int taken_valence(const AllowedValences& allowed, int sbo) {
  int valence = allowed.default_valence();
  if (sbo > valence) {
    for (const std::uint8_t candidate : allowed.listed) {
      if (candidate >= sbo) return candidate;
    }
  }
  return valence;
}

bool one_short(const AllowedValences& allowed, int sbo) {
  return !allowed.any && taken_valence(allowed, sbo) == sbo + 1;
}

// Per element and tabled charge, bit `sbo` for each sum below 32 that
// leaves the atom one bond short, so that the common atom needs no walk
// over its valences.
constexpr int tabled_sum = 32;
using ShortTable = std::array<std::array<std::uint32_t, 2 * tabled_charge + 1>, element_count + 1>;
const ShortTable one_short_table = [] {
  ShortTable rows{};
  for (std::size_t z = 0; z < rows.size(); ++z) {
    for (int charge = -tabled_charge; charge <= tabled_charge; ++charge) {
      const AllowedValences allowed = valences_under_charge(static_cast<std::uint8_t>(z), charge);
      std::uint32_t sums = 0;
      for (int sbo = 0; sbo < tabled_sum; ++sbo) sums |= std::uint32_t{one_short(allowed, sbo)} << sbo;
      rows[z][static_cast<std::size_t>(charge + tabled_charge)] = sums;
    }
  }
  return rows;
}();

class Matching {
 public:
  Matching(Molecule& molecule, const Neighbours& neighbours, const ValenceWork& valences, KekulisationWork& work)
      : molecule_(molecule),
        neighbours_(neighbours),
        valences_(valences),
        need_(work.need),
        partner_bond_(work.partner_bond),
        work_(work) {}

  // Matches the needy atoms of every connected part on its own, each
  // searched from its first needy atom. Finding a part also lists, per
  // place in it, the places and bonds of its partners, for the walk.
  bool solve() {
    std::vector<std::uint32_t>& place = work_.place;
    std::vector<AtomIndex>& part = work_.part;
    // At least the most any part can have, two links per aromatic bond, and
    // one more, as the search below writes one past the end; grown only, as
    // every place is written before it is read.
    std::vector<KekulisationWork::Link>& links = work_.links;
    const std::size_t most_links = 2 * valences_.aromatic_bond_count + 1;
    if (links.size() < most_links) links.resize(most_links);
    std::vector<std::uint32_t>& link_starts = work_.link_starts;
    const std::size_t most_places = valences_.aromatic_atom_count + 1;
    if (link_starts.size() < most_places) link_starts.resize(most_places);
    if (part.size() < most_places) part.resize(most_places);
    std::vector<std::uint64_t>& partner_sets = work_.partner_sets;
    if (partner_sets.size() < most_places) partner_sets.resize(most_places);
    for (std::size_t k = 0; k < work_.needy_count; ++k) {
      const AtomIndex start = work_.needy[k];
      if (place[start] != 0) continue;
      part[0] = start;
      place[start] = 1;
      std::uint32_t size = 1;
      std::uint32_t link_count = 0;
      // A lone ring or chain of needy atoms, the common part, has no place
      // of more than two partners nor an optional one; its ends have one.
      std::uint32_t crowded = 0;
      std::uint64_t ends = 0;
      // Without a branch on whether a neighbour takes part or was found
      // already, which mispredict in rings: every neighbour is written at
      // the end of the part and of the links, and kept only if it is new
      // or usable. An atom that does not take part keeps the place it had.
      // The partner sets mean something only in a part of at most 64.
      for (std::uint32_t head = 0; head < size; ++head) {
        link_starts[head] = link_count;
        std::uint64_t partners = 0;
        for (const auto& [next, bond] : neighbours_.of(part[head])) {
          const bool linked = usable(next, bond);
          const std::uint32_t found = place[next];
          const bool fresh = linked & (found == 0);
          part[size] = next;
          size += fresh;
          const std::uint32_t at = found | (size & (0U - fresh));  // a new one was not found before
          place[next] = at;
          links[link_count] = {at - 1, bond};
          link_count += linked;
          partners |= std::uint64_t{linked} << ((at - 1) & 63);
        }
        partner_sets[head] = partners;
        const std::uint32_t links_here = link_count - link_starts[head];
        crowded |= static_cast<std::uint32_t>(links_here > 2);
        crowded |= static_cast<std::uint32_t>(need_[part[head]] != needs_double);
        ends |= std::uint64_t{links_here == 1} << (head & 63);
      }
      link_starts[size] = link_count;
      const std::span<const AtomIndex> found_part(part.data(), size);
      if (size <= 64 && (crowded == 0 ? alternate(size, ends) : walk(found_part))) continue;
      for (const AtomIndex a : found_part) partner_bond_[a] = UINT32_MAX;
      if (!solve_part(found_part)) return false;
    }
    return true;
  }

  // The search below as long as it never has to step back: the same atom
  // taken at each step (the first in part order with at most one free
  // partner, else the first with the fewest) found from bit sets of part
  // places and free-partner counts kept as atoms are matched, instead of a
  // scan of the part per step. False at the first dead end, where the
  // search would step back; it then runs on the part from the start.
  //
  // The counts are kept in three bit planes, place by place, so that a
  // matched atom's partners all lose one at once, without a loop or a
  // branch per partner; a place of more than seven partners is left to
  // the search. A matched place's count is never read again, so it may go
  // on counting down. The grammar admits no second bond between two atoms,
  // so a place's partners are as many as its links.
  bool walk(std::span<const AtomIndex> part) {
    const std::vector<KekulisationWork::Link>& links = work_.links;
    const std::vector<std::uint32_t>& starts = work_.link_starts;
    const std::vector<std::uint64_t>& partner_sets = work_.partner_sets;
    std::uint64_t ones = 0, twos = 0, fours = 0;  // per place: free partners, bit by bit
    std::uint64_t taken = 0;                      // matched places
    std::uint64_t open = 0;                       // needy free places
    for (std::size_t p = 0; p < part.size(); ++p) {
      const std::uint64_t links_here = starts[p + 1] - starts[p];
      if (links_here > 7) return false;
      ones |= (links_here & 1) << p;
      twos |= ((links_here >> 1) & 1) << p;
      fours |= (links_here >> 2) << p;
      open |= static_cast<std::uint64_t>(need_[part[p]] == needs_double) << p;
    }
    const auto lose_partner = [&](std::uint64_t places) {
      const std::uint64_t borrow_one = places & ~ones;
      ones ^= places;
      const std::uint64_t borrow_two = borrow_one & ~twos;
      twos ^= borrow_one;
      fours ^= borrow_two;
    };
    while (open != 0) {
      const std::uint64_t few = open & ~(twos | fours);          // at most one free partner
      const std::uint64_t two = open & twos & ~(ones | fours);  // two
      std::size_t p = 0;
      if (few != 0) p = static_cast<std::size_t>(std::countr_zero(few));
      else if (two != 0) p = static_cast<std::size_t>(std::countr_zero(two));
      else {
        std::uint64_t fewest = UINT64_MAX;
        for (std::uint64_t rest = open; rest != 0; rest &= rest - 1) {
          const auto q = static_cast<std::size_t>(std::countr_zero(rest));
          const std::uint64_t count = ((ones >> q) & 1) | (((twos >> q) & 1) << 1) | (((fours >> q) & 1) << 2);
          if (count < fewest) {
            fewest = count;
            p = q;
          }
        }
      }
      if ((partner_sets[p] & ~taken) == 0) return false;
      // A needy free partner first, else the first free optional one.
      std::uint32_t chosen = UINT32_MAX;
      for (std::uint32_t k = starts[p]; k < starts[p + 1]; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << links[k].place;
        if ((open & bit) != 0) {
          chosen = k;
          break;
        }
        if (chosen == UINT32_MAX && (taken & bit) == 0) chosen = k;
      }
      const std::size_t q = links[chosen].place;
      partner_bond_[part[p]] = partner_bond_[part[q]] = links[chosen].bond;
      const std::uint64_t pair = (std::uint64_t{1} << p) | (std::uint64_t{1} << q);
      taken |= pair;
      open &= ~pair;
      lose_partner(partner_sets[p]);
      lose_partner(partner_sets[q]);
    }
    return true;
  }

  // The walk's matching of a ring or chain of needy places, each with one or
  // two partners: from the first end of a chain, else from place 0 towards
  // its first partner, which is where the walk starts, every other bond;
  // none in an odd part, where the walk fails too.
  bool alternate(std::size_t size, std::uint64_t ends) {
    if (size % 2 != 0) return false;
    const std::vector<KekulisationWork::Link>& links = work_.links;
    const std::vector<std::uint32_t>& starts = work_.link_starts;
    const std::vector<AtomIndex>& part = work_.part;
    // Past a place met from `from`: its link that leads elsewhere.
    const auto onward = [&](std::uint32_t place, std::uint32_t from) {
      return starts[place] + (links[starts[place]].place == from);
    };
    std::uint32_t here = ends != 0 ? static_cast<std::uint32_t>(std::countr_zero(ends)) : 0;
    std::uint32_t link = starts[here];
    std::size_t pairs = size / 2;
    while (true) {
      const std::uint32_t there = links[link].place;
      partner_bond_[part[here]] = partner_bond_[part[there]] = links[link].bond;
      if (--pairs == 0) return true;
      const std::uint32_t next = links[onward(there, here)].place;
      link = onward(next, there);
      here = next;
    }
  }

  // Depth first over the needy atom with the fewest free partners, needy
  // partners before optional ones; an explicit stack, so that a long
  // chain of rings cannot exhaust the thread's stack.
  bool solve_part(std::span<const AtomIndex> part) {
    std::vector<KekulisationWork::Frame>& stack = work_.stack;
    stack.clear();
    std::size_t work = 0;
    bool descend = true;
    while (true) {
      if (descend) {
        AtomIndex best = UINT32_MAX;
        std::size_t best_choices = SIZE_MAX;
        for (std::size_t p = 0; p < part.size() && best_choices > 1; ++p) {
          const AtomIndex a = part[p];
          if (need_[a] != needs_double || !free(a)) continue;
          const std::size_t count = choices(a);
          if (count < best_choices) {
            best = a;
            best_choices = count;
          }
        }
        work += part.size();
        if (work > work_budget) return false;
        if (best == UINT32_MAX) return true;
        if (best_choices > 0) stack.push_back({best, 0, 0, UINT32_MAX});
        else if (stack.empty()) return false;
      }
      KekulisationWork::Frame& frame = stack.back();
      if (frame.chosen != UINT32_MAX) {
        const Bond& bond = molecule_.bonds[frame.chosen];
        partner_bond_[bond.begin] = partner_bond_[bond.end] = UINT32_MAX;
        frame.chosen = UINT32_MAX;
      }
      const auto entries = neighbours_.of(frame.atom);
      for (; frame.pass < 2 && frame.chosen == UINT32_MAX; ++frame.pass) {
        const Need wanted = frame.pass == 0 ? needs_double : may_take_double;
        while (frame.next < entries.size()) {
          const auto [other, bond] = entries[frame.next++];
          if (!usable(other, bond) || !free(other) || need_[other] != wanted) continue;
          partner_bond_[frame.atom] = partner_bond_[other] = bond;
          frame.chosen = bond;
          break;
        }
        if (frame.chosen == UINT32_MAX) frame.next = 0;
        else break;
      }
      descend = frame.chosen != UINT32_MAX;
      if (!descend) {
        stack.pop_back();
        if (stack.empty()) return false;
      }
    }
  }

  // A matched bond is the partner of both its atoms.
  void apply() {
    for (std::size_t k = 0; k < valences_.aromatic_bond_count; ++k) {
      const BondIndex b = valences_.aromatic_bonds[k];
      Bond& bond = molecule_.bonds[b];
      // Single or double by a lookup, where a branch mispredicts.
      bond.type = kekule_type[partner_bond_[bond.begin] == b];
    }
  }

 private:
  // An aromatic bond to an atom that takes part; the atom it is walked
  // from always does. Both tested, without a branch between them.
  bool usable(AtomIndex other, BondIndex bond) const {
    const bool aromatic = molecule_.bonds[bond].type == BondType::aromatic;
    const bool involved = need_[other] != not_involved;
    return aromatic & involved;
  }

  bool free(AtomIndex a) const { return partner_bond_[a] == UINT32_MAX; }

  std::size_t choices(AtomIndex a) const {
    std::size_t count = 0;
    for (const auto& [other, bond] : neighbours_.of(a)) count += usable(other, bond) && free(other);
    return count;
  }

  Molecule& molecule_;
  const Neighbours& neighbours_;
  const ValenceWork& valences_;
  std::vector<std::uint8_t>& need_;
  std::vector<BondIndex>& partner_bond_;
  KekulisationWork& work_;
};

}  // namespace

std::optional<ReadingError> kekulise(Molecule& molecule, const WrittenMolecule& written, const ValenceWork& valences,
                                     KekulisationWork& work) {
  // Most molecules without an aromatic bond leave here.
  if (valences.aromatic_bond_count == 0) return std::nullopt;
  const std::size_t n = molecule.atoms.size();
  if (work.need.size() < n) {
    work.need.resize(n);
    work.partner_bond.resize(n);
    work.place.resize(n);
  }
  std::uint8_t* const need = work.need.data();
  BondIndex* const partner_bond = work.partner_bond.data();
  std::uint32_t* const place = work.place.data();
  const std::size_t aromatic_count = valences.aromatic_atom_count;
  if (work.needy.size() < aromatic_count) work.needy.resize(aromatic_count);
  AtomIndex* const needy = work.needy.data();
  std::size_t needy_count = 0;
  // Only the atoms with an aromatic bond are read below, so only theirs are
  // written. An atom needs a double bond when its valence leaves it one bond
  // short; without a branch on that, which mispredicts from atom to atom.
  for (std::size_t k = 0; k < aromatic_count; ++k) {
    const AtomIndex a = valences.aromatic_atoms[k];
    place[a] = 0;
    partner_bond[a] = UINT32_MAX;
    const Atom& atom = molecule.atoms[a];
    if (atom.atomic_number == 0) {
      need[a] = may_take_double;
      continue;
    }
    const int sbo = valences.bonds[a].counted + atom.hydrogens + atom.radical_electrons;
    const auto charge_slot = static_cast<unsigned>(atom.formal_charge + tabled_charge);
    const bool tabled = atom.atomic_number <= element_count && charge_slot <= 2 * tabled_charge && sbo < tabled_sum;
    const bool short_of_valence =
        tabled ? ((one_short_table[atom.atomic_number][charge_slot] >> sbo) & 1) != 0
               : one_short(allowed_valences(atom.atomic_number, atom.formal_charge), sbo);
    // One short of sbo + 1 with a bond left to raise.
    const bool short_of_one =
        short_of_valence & (static_cast<int>(written.neighbours.of(a).size()) + atom.hydrogens <= sbo);
    need[a] = short_of_one ? needs_double : not_involved;
    needy[needy_count] = a;
    needy_count += short_of_one;
  }
  work.needy_count = needy_count;
  Matching matching(molecule, written.neighbours, valences, work);
  if (!matching.solve()) {
    return ReadingError{written.atoms[needy[0]].position,
                        "cannot kekulise: the aromatic atoms take no alternation of single and double bonds"};
  }
  matching.apply();
  return std::nullopt;
}

}  // namespace pirovex::chemistry::reading
